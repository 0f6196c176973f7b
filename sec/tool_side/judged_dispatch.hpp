// The dispatch step for a right (ReadAndDispatchCommandForRight) with the
// request reading child's work named, so that a child that lies, fails or
// hangs can be put in its place.
#ifndef TOLVAN_SEC_JUDGED_DISPATCH_HPP
#define TOLVAN_SEC_JUDGED_DISPATCH_HPP

#include "sec/command_procedure.h"
#include "sec/tool_side/request_reading_child.hpp"

namespace tolvan {

// Whether a request for right_name is read by the request reading child:
// when there is a right to ask for and it is judged. Root's is granted
// unjudged, and root's own request is parsed in the tool.
[[nodiscard]] bool RequestIsReadInChild(const char *right_name) noexcept;

[[nodiscard]] OSStatus ReadAndDispatchWithWork(int input, int output,
                                               AuthorizationRef authorization,
                                               const char *right_name, CommandProcedure command,
                                               const RequestWork &work) noexcept;

// The same with the child given, started already (or to be started when
// the request is in).
[[nodiscard]] OSStatus ReadAndDispatchWithRequestChild(int input, int output,
                                                       AuthorizationRef authorization,
                                                       const char *right_name,
                                                       CommandProcedure command,
                                                       RequestReadingChild *child) noexcept;

}  // namespace tolvan

#endif
