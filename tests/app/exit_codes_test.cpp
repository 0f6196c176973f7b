// Scripts tell a refusal from a cancel from a fault by the exit code alone,
// whichever way the refusal came about and whether the tool replied.
#include "app/exit_codes.hpp"

#include <gtest/gtest.h>

namespace tolvan::app {
namespace {

TEST(ExitCodes, EveryRefusalIsDeniedEveryCancelIsCancelledTheRestAFailure) {
  const struct {
    OSStatus status;
    ExitCode code;
  } cases[] = {
      {noErr, kExitSuccess},
      {errAuthorizationDenied, kExitDenied},
      {errAuthorizationInteractionNotAllowed, kExitDenied},
      {kAuthenticationFailedErr, kExitDenied},
      {kHelperToolDeniedErr, kExitDenied},
      {errAuthorizationCanceled, kExitCancelled},
      {kHelperToolCancelledErr, kExitCancelled},
      {errAuthorizationInternal, kExitFailure},
      {kHelperToolInternalErr, kExitFailure},
      {kHelperToolParamErr, kExitFailure},
      {kPreferencesChangedSinceErr, kExitChangedSince},
      {kPreferencesNoSuchRecordErr, kExitFailure},
      {paramErr, kExitFailure},
  };
  for (const auto &c : cases) EXPECT_EQ(ExitCodeForStatus(c.status), c.code) << c.status;
}

}  // namespace
}  // namespace tolvan::app
