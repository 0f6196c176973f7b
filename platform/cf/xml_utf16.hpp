// XML documents in UTF-16. XML 1.0 requires a reader to accept them; they
// start with a byte-order mark, which tells the byte order. The reader
// parses UTF-8 in place, so a UTF-16 document is transcoded once, into a
// buffer from the caller's allocator, and parsed there.
#ifndef TOLVAN_PLATFORM_CF_XML_UTF16_HPP
#define TOLVAN_PLATFORM_CF_XML_UTF16_HPP

#include <cstddef>
#include <cstdint>

#include "platform/cf/allocator_vector.hpp"

namespace tolvan {

enum class Utf16Order : uint8_t { kNotUtf16, kBigEndian, kLittleEndian };

// The byte order a UTF-16 byte-order mark at the start announces.
Utf16Order FindUtf16ByteOrderMark(const uint8_t *bytes, size_t length);

enum class Utf16Transcoding : uint8_t { kDone, kMalformed, kOutOfMemory };

// The UTF-8 form of the text after the mark, in out (emptied first). An odd
// byte count or a surrogate without its partner is malformed; whether
// every character is one XML allows is left to the reader.
[[nodiscard]] Utf16Transcoding TranscodeUtf16ToUtf8(const uint8_t *bytes, size_t length,
                                                    Utf16Order order, AllocatorVector<char> *out);

}  // namespace tolvan

#endif
