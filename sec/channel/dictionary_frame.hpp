// The two halves of reading a request frame, for a reader that must not
// parse what it read before the caller has been granted a right: the
// bounded read of the bytes, and the parse of those bytes.
// CopyDictionaryFromDescriptor (sec/dictionary_channel.h) is the two in a
// row, with its statuses.
#ifndef TOLVAN_SEC_DICTIONARY_FRAME_HPP
#define TOLVAN_SEC_DICTIONARY_FRAME_HPP

#include <cstdint>

#include "platform/base/heap_buffer.hpp"
#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_dictionary.h"

namespace tolvan {

// Reads one frame's bytes, bounded, none of them looked at: 0, the
// transfer's errno, or the status that refuses a length before anything is
// allocated for it (-50 for 0, -108 when negative or above
// kDictionaryFrameMaxLength).
[[nodiscard]] OSStatus ReadFrame(int fd, HeapBuffer *payload) noexcept;

// Parses a payload read by ReadFrame into a dictionary the caller
// owns.
[[nodiscard]] OSStatus ParseFramePayload(const HeapBuffer &payload,
                                         CFDictionaryRef *dictionary) noexcept;

}  // namespace tolvan

#endif
