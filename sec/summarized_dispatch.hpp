// The dispatch step for a right (ReadAndDispatchCommandForRight) with the
// summary child's work named, so that a child that lies, fails or hangs can
// be put in its place.
#ifndef TOLVAN_SEC_SUMMARIZED_DISPATCH_HPP
#define TOLVAN_SEC_SUMMARIZED_DISPATCH_HPP

#include "sec/command_procedure.h"
#include "sec/summary_child.hpp"

namespace tolvan {

// Whether a request for right_name is read by the summary child before
// the grant: when there is a right to ask for and it is judged (root's is
// granted unjudged, and nothing would read its summary).
[[nodiscard]] bool RequestIsSummarized(const char *right_name) noexcept;

[[nodiscard]] OSStatus ReadAndDispatchSummarized(int input, int output,
                                                 AuthorizationRef authorization,
                                                 const char *right_name, CommandProcedure command,
                                                 const SummaryWork &summarize) noexcept;

// The same with the summary child given, started already (or to be started
// when the request is in).
[[nodiscard]] OSStatus ReadAndDispatchWithSummaryChild(int input, int output,
                                                       AuthorizationRef authorization,
                                                       const char *right_name,
                                                       CommandProcedure command,
                                                       SummaryChild *summarizer) noexcept;

}  // namespace tolvan

#endif
