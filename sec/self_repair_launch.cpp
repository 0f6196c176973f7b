// Kept apart from the exchange so that the exchange can be driven without
// a privileged launch.
#include <stdio.h>

#include "sec/self_repair_relay.hpp"
#include "unix/keyboard_interrupts.hpp"

namespace tolvan {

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
  if (status != noErr) return status;
  return RelayThroughPrivilegedCopy(input, output, link);
}

}  // namespace tolvan
