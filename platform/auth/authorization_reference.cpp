// Making, externalizing and freeing references.
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <utility>

#include "platform/auth/authorization.h"
#include "platform/auth/external_form.hpp"
#include "platform/auth/launch/launch_record_store.hpp"
#include "platform/auth/reference_contents.hpp"
#include "platform/auth/requester.hpp"
#include "platform/auth/judgement/rights_judgement.hpp"
#include "platform/auth/system_root_as_root.hpp"

using tolvan::auth::FormContents;
using tolvan::auth::IsReference;
using tolvan::auth::kKnownFlags;
using tolvan::auth::kReferenceTag;

namespace {

AuthorizationRef NewReference(const FormContents &form,
                              tolvan::auth::Requester requester) noexcept {
  auto *reference = new (std::nothrow) AuthorizationOpaqueRef;
  if (reference == nullptr) return nullptr;
  reference->tag = kReferenceTag;
  reference->form = form;
  reference->requester = std::move(requester);
  reference->adminRightGranted = false;
  reference->adminRightGrantedBy = nullptr;
  return reference;
}

// A form rebuilt into a reference for the process the kernel says asks.
OSStatus ReferenceForRequester(const AuthorizationExternalForm *extForm,
                               tolvan::auth::Requester requester,
                               AuthorizationRef *authorization) {
  FormContents form;
  OSStatus status = tolvan::auth::ValidateExternalForm(*extForm, requester, &form);
  if (status != errAuthorizationSuccess) return status;
  AuthorizationRef reference = NewReference(form, std::move(requester));
  if (reference == nullptr) return memFullErr;
  *authorization = reference;
  return errAuthorizationSuccess;
}

void DeleteReference(AuthorizationRef reference) noexcept {
  reference->tag = 0;
  delete reference;
}

bool AsksForRightsNow(const AuthorizationRights *rights, AuthorizationFlags flags) {
  return rights != nullptr && rights->count > 0 &&
         (flags & (kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize)) != 0;
}

// The record a privileged launch of this very process would have left: this
// pid, start time and real user, and the file the kernel says is running.
bool DescribeThisLaunch(tolvan::auth::LaunchRecord *out) {
  struct stat executable;
  return ::stat("/proc/self/exe", &executable) == 0 &&
         tolvan::auth::DescribeThisProcessRunning(executable, out);
}

bool TakeRecordAsRoot(pid_t pid, tolvan::auth::LaunchRecord *record) {
  bool taken = false;
  const bool ran = tolvan::auth::AsRootAtSystemRoot(
      tolvan::RootOperation::kTakeLaunchRecord,
      [&](int root) { taken = tolvan::auth::TakeLaunchRecord(root, pid, record); });
  return ran && taken;
}

}  // namespace

extern "C" OSStatus AuthorizationCreate(const AuthorizationRights *rights,
                                        const AuthorizationEnvironment *environment,
                                        AuthorizationFlags flags,
                                        AuthorizationRef *authorization) {
  if (authorization == nullptr) return errAuthorizationInvalidPointer;
  *authorization = nullptr;
  if ((flags & ~kKnownFlags) != 0) return errAuthorizationInvalidFlags;
  FormContents form;
  tolvan::auth::Requester self;
  if (!tolvan::auth::DescribeCallingProcess(&form) ||
      tolvan::auth::IdentifySelf(&self) != errAuthorizationSuccess) {
    return errAuthorizationInternal;
  }
  AuthorizationRef reference = NewReference(form, std::move(self));
  if (reference == nullptr) return memFullErr;
  if (AsksForRightsNow(rights, flags)) {
    OSStatus status = AuthorizationCopyRights(reference, rights, environment, flags, nullptr);
    if (status != errAuthorizationSuccess) {
      DeleteReference(reference);
      return status;
    }
  }
  *authorization = reference;
  return errAuthorizationSuccess;
}

extern "C" OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) {
  if (!IsReference(authorization)) return errAuthorizationInvalidRef;
  if ((flags & ~kKnownFlags) != 0) return errAuthorizationInvalidFlags;
  if ((flags & kAuthorizationFlagDestroyRights) != 0) (void)tolvan::auth::ForgetAdminRight();
  DeleteReference(authorization);
  return errAuthorizationSuccess;
}

extern "C" OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization,
                                                  AuthorizationExternalForm *extForm) {
  if (!IsReference(authorization)) return errAuthorizationInvalidRef;
  if (extForm == nullptr) return errAuthorizationInvalidPointer;
  tolvan::auth::EncodeExternalForm(authorization->form, extForm);
  return errAuthorizationSuccess;
}

extern "C" OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm *extForm,
                                                        AuthorizationRef *authorization) {
  if (authorization == nullptr) return errAuthorizationInvalidPointer;
  *authorization = nullptr;
  if (extForm == nullptr) return errAuthorizationInvalidPointer;
  tolvan::auth::Requester self;
  const OSStatus status = tolvan::auth::IdentifySelf(&self);
  if (status != errAuthorizationSuccess) return status;
  return ReferenceForRequester(extForm, std::move(self), authorization);
}

extern "C" OSStatus AuthorizationCreateFromExternalFormOfPeer(
    const AuthorizationExternalForm *extForm, int socket, AuthorizationRef *authorization) {
  if (authorization == nullptr) return errAuthorizationInvalidPointer;
  *authorization = nullptr;
  if (extForm == nullptr) return errAuthorizationInvalidPointer;
  tolvan::auth::Requester peer;
  const OSStatus status = tolvan::auth::IdentifyPeer(socket, &peer);
  if (status != errAuthorizationSuccess) return status;
  return ReferenceForRequester(extForm, std::move(peer), authorization);
}

extern "C" OSStatus AuthorizationCopyPrivilegedReference(AuthorizationRef *authorization,
                                                         AuthorizationFlags) {
  if (authorization == nullptr) return errAuthorizationInvalidPointer;
  *authorization = nullptr;
  tolvan::auth::LaunchRecord expected;
  tolvan::auth::LaunchRecord record;
  // A stale record of a dead process that had this pid names another start
  // time; one left for another program that this process exec'd into names
  // another file. Most starts find no record: this process is described
  // only once there is one to hold against it.
  if (!tolvan::RootIsAtHand() || !TakeRecordAsRoot(::getpid(), &record) ||
      !DescribeThisLaunch(&expected) || !tolvan::auth::SameLaunch(record, expected)) {
    return errAuthorizationInvalidRef;
  }
  if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, authorization) !=
      errAuthorizationSuccess) {
    return errAuthorizationInvalidRef;
  }
  // The trampoline leaves a record only after it granted the admin right
  // for this launch: the reference carries that grant, so the program does
  // not ask the person a second time. An authority that keeps grants per
  // process (polkit) would otherwise ask again for this new process.
  (*authorization)->adminRightGranted = true;
  return errAuthorizationSuccess;
}
