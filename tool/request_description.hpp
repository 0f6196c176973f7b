// What the person asked to approve a request, polkit's rules and the log
// are told it does (platform/auth/change_summary.hpp), made from the one
// reading of the request (preference_request.hpp) in the privileged
// process: the pairs a write sets and the keys it removes; the key whose
// history is read; the values a revert will write back, read from its
// record before anyone is asked.
#ifndef TOLVAN_TOOL_REQUEST_DESCRIPTION_HPP
#define TOLVAN_TOOL_REQUEST_DESCRIPTION_HPP

#include "platform/auth/change_summary.hpp"
#include "platform/base/sha256.hpp"
#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_string.h"
#include "sec/tool_side/request_grammar.hpp"
#include "tool/preference_request.hpp"

namespace tolvan::tool {

// A key as the question and the log name it: its first kSummaryKeyBytes
// of UTF-8 (a key may be as long as the request), and whether it was cut.
[[nodiscard]] auth::SummaryPair DescribeKey(CFStringRef key);

// The summary of request, whose bytes had digest. A revert's record is
// read as root, under the store's lock: 5381 when there is no such record,
// or the read's status. -108.
[[nodiscard]] OSStatus DescribeRequest(const PreferenceRequest &request,
                                       const Sha256Digest &digest,
                                       auth::ChangeSummary *summary) noexcept;

// The grammar the tool's main names (sec/tool_side/request_grammar.hpp).
extern const RequestGrammar kPreferenceRequestGrammar;

}  // namespace tolvan::tool

#endif
