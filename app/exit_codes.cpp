/*
 * Turns a request's status into an exit code: four statuses mean denied (2), two mean cancelled
 * (3), one means changed since (6), and any other failure gives 4.
 */
#include "app/exit_codes.hpp"

namespace tolvan::app {

ExitCode ExitCodeForStatus(OSStatus status) {
  switch (status) {
    case noErr: return kExitSuccess;
    case errAuthorizationDenied:
    case errAuthorizationInteractionNotAllowed:
    case kAuthenticationFailedErr:
    case kHelperToolDeniedErr: return kExitDenied;
    case errAuthorizationCanceled:
    case kHelperToolCancelledErr: return kExitCancelled;
    case kPreferencesChangedSinceErr: return kExitChangedSince;
    default: return kExitFailure;
  }
}

}  // namespace tolvan::app
