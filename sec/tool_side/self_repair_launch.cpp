// Kept apart from the exchange so that the exchange can be driven without
// a privileged launch.
#include <stdio.h>

#include "platform/base/heap_buffer.hpp"
#include "sec/channel/dictionary_frame.hpp"
#include "sec/tool_side/self_repair_relay.hpp"
#include "sec/channel/status_reply.hpp"
#include "unix/keyboard_interrupts.hpp"

namespace tolvan {
namespace {

// No one could be asked (no terminal, no agent): the exit status has no
// code of its own for that, and would tell it as a denial. A reply does, as
// a repaired copy's does. The request is read first, never parsed, so that
// the caller's write of it cannot fail before it reads the reply; a request
// that cannot be read gets the exit status alone. Denials and cancels keep
// their exit statuses and no reply.
bool ReplyRefusedLaunch(int input, int output, OSStatus refused) noexcept {
  HeapBuffer request;
  return ReadFrame(input, &request) == noErr && WriteStatusReply(output, refused) == noErr;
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
  if (status != noErr) {
    // A copy that replied exits 0, as a repaired copy does: its reply
    // carries the verdict.
    return status == errAuthorizationInteractionNotAllowed &&
                   ReplyRefusedLaunch(input, output, status)
               ? noErr
               : status;
  }
  return RelayThroughPrivilegedCopy(input, output, link);
}

}  // namespace tolvan
