#include "sec/helper_tool_main.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/auth/held_authorization.hpp"
#include "platform/auth/judgement/remembered_grant.hpp"
#include "platform/auth/served_caller.hpp"
#include "sec/app_side/helper_service.hpp"
#include "sec/tool_side/judged_dispatch.hpp"
#include "sec/tool_side/self_repair_mode.hpp"
#include "sec/tool_side/self_repair_relay.hpp"
#include "sec/channel/status_reply.hpp"
#include "unix/executable_path.h"
#include "unix/full_transfer.h"
#include "unix/privilege.hpp"

namespace {

using tolvan::auth::HeldAuthorization;

enum class Mode { kNormal, kSelfRepair, kForget };

constexpr const char kSelfRepairArgument[] = "--self-repair";
constexpr const char kForgetArgument[] = "--forget";

OSStatus ChooseMode(int argc, char *const argv[], Mode *mode) {
  if (argc == 1) {
    *mode = Mode::kNormal;
    return noErr;
  }
  if (argc != 2 || argv == nullptr || argv[1] == nullptr) return kHelperToolParamErr;
  if (std::strcmp(argv[1], kSelfRepairArgument) == 0) {
    *mode = Mode::kSelfRepair;
    return noErr;
  }
  if (std::strcmp(argv[1], kForgetArgument) == 0) {
    *mode = Mode::kForget;
    return noErr;
  }
  return kHelperToolParamErr;
}

// Forgetting only takes from the caller what it holds, so no one is asked.
// The scope is the kernel's view of the caller (its real user, session and
// terminal), never anything it sent: nothing is read at all. 0 when a grant
// was ended, fnfErr when none was remembered.
OSStatus ForgetCallersGrant(bool started_as_root) {
  // Without root the timestamps, root's files, cannot be touched; a
  // success would claim a forgetting that did not happen.
  if (!started_as_root) return kHelperToolInternalErr;
  switch (tolvan::auth::ForgetAdminRight()) {
    case tolvan::auth::ForgetOutcome::kForgotten: return noErr;
    case tolvan::auth::ForgetOutcome::kNothingRemembered: return fnfErr;
    case tolvan::auth::ForgetOutcome::kFailed: break;
  }
  return kHelperToolInternalErr;
}

// "--forget" replies how it went, whoever reads its output; having had
// nothing to forget is no failure, so the exit status is 0 for it too.
OSStatus RunForgetMode(int output, bool started_as_root) {
  const OSStatus forgot = ForgetCallersGrant(started_as_root);
  (void)tolvan::WriteStatusReply(output, forgot);
  return forgot == fnfErr ? noErr : forgot;
}

// The relay and the self-repair mode need the path of the running file.
struct FreeBlock {
  void operator()(char *block) const noexcept { std::free(block); }
};
using ExecutablePath = std::unique_ptr<char, FreeBlock>;

OSStatus CopyExecutablePath(ExecutablePath *path) {
  char *copy = nullptr;
  const OSStatus status = TolvanCopyExecutablePath(&copy);
  path->reset(copy);
  return status;
}

// Reads the form and makes the reference from it. *forget: a service's
// caller sent the forget word in the form's place.
OSStatus ReadAuthorization(int input, HeldAuthorization *held, bool *forget) {
  held->reset();
  AuthorizationExternalForm form;
  OSStatus status = TolvanUNIXRead(input, &form, sizeof form, nullptr);
  if (status != noErr) return status;
  *forget = tolvan::auth::CurrentServedCaller() != nullptr &&
            std::memcmp(form.bytes, tolvan::kServiceForgetWord, sizeof form.bytes) == 0;
  if (*forget) return noErr;
  // Whoever is at the other end of the request's socket is the one who
  // asks; the form only has to agree.
  return AuthorizationCreateFromExternalFormOfPeer(&form, input, held->out());
}

OSStatus RunNormalMode(int input, int output, bool started_as_root, HeldAuthorization *held,
                       const char *right_name, CommandProcedure command,
                       const char *executable_path) {
  // The request reading child starts before anything is read, so that its start
  // overlaps the reading of the caller's authorization and request; a
  // start that fails is tried again when the request is in.
  tolvan::RequestReadingChild reader(tolvan::ReadRequestInChild);
  if (started_as_root && tolvan::RequestIsReadInChild(right_name)) (void)reader.Start();
  bool forget = false;
  OSStatus status = ReadAuthorization(input, held, &forget);
  // A service's caller cannot pass "--forget": it sends the forget word
  // where a request's form goes, and is told how it went.
  if (status == noErr && forget) {
    tolvan::auth::EndServedRequestTime();
    return tolvan::WriteStatusReply(output, ForgetCallersGrant(started_as_root));
  }
  if (status != noErr) return status;
  // Without root the request can only be served by a privileged copy,
  // which repairs this file on the way.
  if (!started_as_root) {
    return tolvan::ExecuteSelfInPrivilegedSelfRepairMode(input, output, held->get(),
                                                         executable_path);
  }
  return tolvan::ReadAndDispatchWithRequestChild(input, output, held->get(), right_name, command,
                                                 &reader);
}

}  // namespace

extern "C" OSStatus TolvanSecHelperToolMain(int input, int output, AuthorizationRef authorization,
                                            CommandProcedure command, int argc,
                                            char *const argv[]) {
  return TolvanSecHelperToolMainForRight(input, output, authorization, nullptr, command, argc,
                                         argv);
}

extern "C" OSStatus TolvanSecHelperToolMainForRight(int input, int output,
                                                    AuthorizationRef authorization,
                                                    const char *rightName,
                                                    CommandProcedure command, int argc,
                                                    char *const argv[]) {
  HeldAuthorization held(authorization);
  // The tool's start lowered the effective user ID: root at hand in the
  // saved set-user-ID counts as started as root.
  const bool started_as_root = tolvan::RootIsAtHand();

  ExecutablePath executable_path;
  OSStatus status = CopyExecutablePath(&executable_path);
  if (status != noErr) return status;

  Mode mode;
  status = ChooseMode(argc, argv, &mode);
  if (status != noErr) return status;

  if (mode == Mode::kForget) return RunForgetMode(output, started_as_root);
  const char *path = executable_path.get();
  if (mode == Mode::kSelfRepair) {
    return tolvan::RunSelfRepairMode(input, output, started_as_root, held.get(), rightName,
                                     command, path);
  }
  return RunNormalMode(input, output, started_as_root, &held, rightName, command, path);
}
