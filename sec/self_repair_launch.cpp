// Kept apart from the exchange so that the exchange can be driven without
// a privileged launch.
#include <stdio.h>

#include "platform/base/heap_buffer.hpp"
#include "sec/dictionary_frame.hpp"
#include "sec/self_repair_relay.hpp"
#include "sec/status_reply.hpp"
#include "unix/keyboard_interrupts.hpp"

namespace tolvan {
namespace {

// The exit status folds every refused right into "denied"; the reply tells
// "no one could be asked" from a denial or a failed authentication. The
// request is read first, never parsed, so that the caller's write of it
// cannot fail before it reads the reply.
bool IsRefusedRight(OSStatus status) {
  return status == errAuthorizationDenied || status == errAuthorizationInteractionNotAllowed ||
         status == kAuthenticationFailedErr;
}

void ReplyRefusedLaunch(int input, int output, OSStatus refused) noexcept {
  int32_t length = 0;
  if (ReadFrameLength(input, &length) != noErr || CheckFrameLength(length) != noErr) return;
  HeapBuffer request;
  if (ReadFramePayload(input, length, &request) != noErr) return;
  (void)WriteStatusReply(output, refused);
}

}  // namespace

OSStatus ExecuteSelfInPrivilegedSelfRepairMode(int input, int output,
                                               AuthorizationRef authorization,
                                               const char *executablePath) noexcept {
  static constexpr const char *kSelfRepairArguments[] = {"--self-repair", nullptr};
  FILE *link = nullptr;
  OSStatus status;
  {
    // The trampoline may ask for a password on this terminal: a ^C there
    // comes back as its cancel, which this relay must live to pass on.
    KeyboardInterruptsLeftToOthers keyboard;
    // The launch only reads the argument strings.
    status = AuthorizationExecuteWithPrivileges(authorization, executablePath,
                                                kAuthorizationFlagDefaults,
                                                const_cast<char *const *>(kSelfRepairArguments),
                                                &link);
  }
  if (IsRefusedRight(status)) ReplyRefusedLaunch(input, output, status);
  if (status != noErr) return status;
  return RelayThroughPrivilegedCopy(input, output, link);
}

}  // namespace tolvan
