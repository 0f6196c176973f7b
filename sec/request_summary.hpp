// The summary of a request to the helper tool (platform/auth/
// change_summary.hpp): made by the summary child from the request's bytes
// before anyone is asked, and made again by the privileged process from the
// request it parsed after the grant, which must come out the same.
#ifndef TOLVAN_SEC_REQUEST_SUMMARY_HPP
#define TOLVAN_SEC_REQUEST_SUMMARY_HPP

#include <string>

#include "platform/auth/change_summary.hpp"
#include "platform/base/heap_buffer.hpp"
#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_dictionary.h"

namespace tolvan {

// The summary of a parsed request whose bytes have the digest given. -50
// for a request that names no preference it could change: a key that is
// not a string, or kKeysToRemoveKey holding anything but an array of at
// most kMostKeysToRemove strings none of which the request also writes.
[[nodiscard]] OSStatus SummarizeRequest(CFDictionaryRef request, const Sha256Digest &digest,
                                        auth::ChangeSummary *summary) noexcept;

// What the summary child does: parses the payload of a request frame (as
// ParseFramePayload) and answers the summary's wire form.
[[nodiscard]] OSStatus SummarizeRequestPayload(const HeapBuffer &payload,
                                               std::string *wire) noexcept;

}  // namespace tolvan

#endif
