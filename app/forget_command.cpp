#include "app/forget_command.hpp"

#include <cstdio>
#include <string>

#include "app/helper_tool_place.hpp"
#include "app/output.hpp"
#include "platform/auth/polkit/session_revocation.hpp"
#include "sec/app_side/execute_request.hpp"
#include "sec/app_side/helper_service.hpp"
#include "sec/app_side/helper_way.hpp"
#include "sec/helper_tool_location.h"
#include "unix/sigpipe.h"

namespace tolvan::app {
namespace {

// status: 0 when a grant was ended, fnfErr when none was remembered.
void SayOwnTimestampForgotten(OSStatus status, const char *way) {
  if (status == fnfErr) {
    std::printf("own authority: nothing remembered for this session, nothing to forget (%s)\n",
                way);
  } else {
    std::printf("own authority: forgot this session's timestamp (%s)\n", way);
  }
}

bool IsForgetDone(OSStatus status) { return status == noErr || status == fnfErr; }

// The own authority's timestamps are root's files: only the tool may end
// them, through the service where it answers, as a write would go, and the
// set-user-ID copy otherwise. Without a valid copy no grant was remembered
// through one.
bool ForgetOwnTimestamp() {
  const HelperWay way = HelperWay::Choose();
  const OSStatus served = way.service() >= 0 ? ForgetThroughHelperService(way.service()) : noErr;
  if (!way.TakeSetUserIDTool(served)) {
    if (!IsForgetDone(served)) {
      ComplainStatus("the helper service did not forget the own authority's timestamp", served);
      return false;
    }
    SayOwnTimestampForgotten(served, "helper service");
    return true;
  }
  CFRef<CFURLRef> templateTool = CopyHelperToolTemplateURL();
  if (!templateTool) {
    Complain("the helper tool " TOLVAN_APP_HELPER_TOOL_NAME " is missing beside this program");
    return false;
  }
  CFRef<CFURLRef> tool;
  OSStatus status =
      TolvanSecCopyValidHelperToolURL(templateTool.get(), kHelperToolFolderType,
                                      HelperToolSubfolderName(), HelperToolName(), tool.out());
  if (status == fnfErr) {
    std::printf("own authority: no helper tool copy runs as root here, nothing remembered\n");
    return true;
  }
  if (status == noErr) status = ForgetGrantInHelperTool(tool.get());
  if (!IsForgetDone(status)) {
    ComplainStatus("cannot forget the own authority's timestamp", status);
    return false;
  }
  SayOwnTimestampForgotten(status, "set-user-ID tool");
  return true;
}

// As the user: polkit lets a session's own user end its grants.
bool ForgetPolkitAuthorizations() {
  std::string session;
  switch (auth::RevokeOwnSessionAuthorizations(&session)) {
    case auth::SessionRevocation::kRevoked:
      std::printf("polkit: revoked the temporary authorizations of session %s\n",
                  session.c_str());
      return true;
    case auth::SessionRevocation::kNoSession:
      std::printf("polkit: not in a login session, nothing to revoke\n");
      return true;
    case auth::SessionRevocation::kNoPolkit:
      std::printf("polkit: not on the system bus, nothing to revoke\n");
      return true;
    case auth::SessionRevocation::kFailed:
      break;
  }
  Complain("polkit did not revoke the temporary authorizations of session " + session);
  return false;
}

}  // namespace

ExitCode RunForget(const Invocation &) {
  // A helper that ends early must give its status, not end this program.
  if (TolvanUNIXIgnoreSIGPIPE() != noErr) {
    Complain("cannot ignore SIGPIPE");
    return kExitFailure;
  }
  // Both halves run whatever the other's outcome: each grant ended counts.
  const bool own = ForgetOwnTimestamp();
  const bool polkit = ForgetPolkitAuthorizations();
  if (std::fflush(stdout) != 0) {
    Complain("cannot write to standard output");
    return kExitFailure;
  }
  return own && polkit ? kExitSuccess : kExitFailure;
}

}  // namespace tolvan::app
