#include "sec/helper_tool_result.h"

namespace {

constexpr int kHelperToolErrorBase = 5360;

// Every way the right is refused is "denied" to whoever only sees the exit
// status; the reply, when there is one, keeps which.
bool IsRefusedRight(OSStatus status) {
  return status == errAuthorizationDenied || status == errAuthorizationInteractionNotAllowed ||
         status == kAuthenticationFailedErr;
}

}  // namespace

extern "C" int TolvanSecErrorToHelperToolResult(OSStatus status) {
  if (IsRefusedRight(status)) return kToolStatusDenied;
  if (status == noErr) return kToolStatusSuccess;
  if (status == errAuthorizationCanceled) return kToolStatusCancelled;
  if (status >= kHelperToolParamErr && status <= kHelperToolInternalErr) {
    return status - kHelperToolErrorBase;
  }
  return kToolStatusInternal;
}

extern "C" OSStatus TolvanSecHelperToolResultToError(int tool_result) {
  if (tool_result == kToolStatusSuccess) return noErr;
  if (tool_result >= kToolStatusParam && tool_result <= kToolStatusInternal) {
    return kHelperToolErrorBase + tool_result;
  }
  return kHelperToolInternalErr;
}
