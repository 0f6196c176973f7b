#include "platform/auth/rights_judgement.hpp"

#include <unistd.h>

#include <new>
#include <string>

#include "platform/auth/account_lookup.hpp"
#include "platform/auth/authentication_agent.hpp"
#include "platform/auth/authorization_policy.hpp"
#include "platform/auth/pam_conversation.hpp"
#include "platform/auth/session_scope.hpp"
#include "platform/auth/terminal_prompt.hpp"
#include "platform/auth/system_root_as_root.hpp"
#include "platform/auth/timestamp_store.hpp"
#include "platform/base/system_root.hpp"
#include "unix/privilege.hpp"
#include "unix/raised_soft_limit.hpp"
#include "unix/trusted_path.hpp"

namespace tolvan::auth {
namespace {

// What the judgement learns as root before anyone is asked.
struct Grounds {
  UniqueFd root;
  AuthorizationPolicy policy;
  Account account;
};

// As root: the system root, the policy, the account and its membership of
// the admin group, and a trusted PAM configuration.
OSStatus GatherGrounds(uid_t user, Grounds *grounds) {
  TrustResult trust;
  grounds->root = OpenSystemRoot(&trust);
  if (!grounds->root) return errAuthorizationInternal;
  OSStatus status = LoadAuthorizationPolicy(grounds->root.get(), &grounds->policy);
  if (status != errAuthorizationSuccess) return status;
  if (!LookUpAccount(user, &grounds->account)) return errAuthorizationDenied;
  if (!IsGroupMember(grounds->account, grounds->policy.adminGroup)) return errAuthorizationDenied;
  UniqueFd pamConfig = OpenTrustedPath(grounds->root.get(), "etc/pam.d/tolvan", TrustedKind::kFile,
                                      kRootOnly, MissingFolders::kFail, &trust);
  return pamConfig ? errAuthorizationSuccess : errAuthorizationInternal;
}

AskOutcome AskForPassword(const Grounds &grounds, const std::string &prompt,
                          SecretBuffer *password) {
  const AuthorizationPolicy &policy = grounds.policy;
  if (policy.agent[0] != '\0') {
    return AskAgent(policy.agent, policy.agentTimeoutSeconds, prompt.c_str(), grounds.account,
                    password);
  }
  return AskAtTerminal(prompt.c_str(), password);
}

PamVerdict CheckPasswordAsRoot(const std::string &pamFolder, const Account &account,
                               const SecretBuffer &password) {
  RootScope asRoot(RootOperation::kCheckPassword);
  if (!asRoot) return PamVerdict::kBroken;
  return CheckPasswordWithPam(pamFolder.c_str(), account.name.c_str(), password);
}

OSStatus GatherGroundsAsRoot(uid_t user, Grounds *grounds) {
  RootScope asRoot(RootOperation::kGatherGrounds);
  if (!asRoot) return errAuthorizationInternal;
  return GatherGrounds(user, grounds);
}

bool TimestampGrantsAsRoot(const Grounds &grounds, const SessionScope &scope, bool *grants) {
  RootScope asRoot(RootOperation::kReadTimestamps);
  if (!asRoot) return false;
  *grants = TimestampGrants(grounds.root.get(), scope, BootClockNow());
  return true;
}

void RememberGrantAsRoot(const Grounds &grounds, const SessionScope &scope) {
  RootScope asRoot(RootOperation::kWriteTimestamps);
  if (asRoot) RememberGrant(grounds.root.get(), scope, BootClockNow());
}

// Asks (as the user) and checks with PAM (as root), up to three times.
OSStatus Authenticate(const Grounds &grounds, const ApprovalSubject &subject) {
  const std::string prompt = ApprovalPrompt(subject, grounds.account.name);
  const std::string pamFolder = SystemPath("etc/pam.d");
  for (int attempt = 0; attempt < kPasswordTries; ++attempt) {
    SecretBuffer password;
    switch (AskForPassword(grounds, prompt, &password)) {
      case AskOutcome::kAnswered:
        break;
      case AskOutcome::kTooLong:
        continue;
      case AskOutcome::kCancelled:
        return errAuthorizationCanceled;
      case AskOutcome::kUnavailable:
        return errAuthorizationDenied;
    }
    switch (CheckPasswordAsRoot(pamFolder, grounds.account, password)) {
      case PamVerdict::kGranted:
        return errAuthorizationSuccess;
      case PamVerdict::kWrongPassword:
        continue;
      case PamVerdict::kAccountRefused:
        return errAuthorizationDenied;
      case PamVerdict::kBroken:
        return errAuthorizationInternal;
    }
  }
  return errAuthorizationDenied;
}

OSStatus Judge(AuthorizationFlags flags, const ApprovalSubject &subject) {
  const uid_t user = ::getuid();
  if (user == 0) return errAuthorizationSuccess;
  // Without root at hand neither PAM nor the timestamps can be trusted.
  if (!RootIsAtHand()) return errAuthorizationDenied;

  Grounds grounds;
  OSStatus status = GatherGroundsAsRoot(user, &grounds);
  if (status != errAuthorizationSuccess) return status;

  SessionScope scope;
  const bool scoped = CurrentSessionScope(user, &scope);
  bool remembered = false;
  if (scoped && !TimestampGrantsAsRoot(grounds, scope, &remembered)) {
    return errAuthorizationInternal;
  }
  if (remembered) return errAuthorizationSuccess;
  if ((flags & kAuthorizationFlagInteractionAllowed) == 0) return errAuthorizationDenied;

  status = Authenticate(grounds, subject);
  if (status == errAuthorizationSuccess && scoped) {
    RememberGrantAsRoot(grounds, scope);
  }
  return status;
}

}  // namespace

OSStatus JudgeAdminRight(AuthorizationFlags flags, const ApprovalSubject &subject) noexcept {
  // The tool and the trampoline keep a small data limit for their own work,
  // but checking a password takes more: Debian's default hash (yescrypt)
  // alone maps 16 MiB. The soft limit is raised to the hard one while the
  // right is judged, and set back after.
  RaisedSoftLimit data(RLIMIT_DATA);
  try {
    return Judge(flags, subject);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

void ForgetAdminRight() noexcept {
  SessionScope scope;
  if (!RootIsAtHand() || !CurrentSessionScope(::getuid(), &scope)) return;
  (void)AsRootAtSystemRoot(RootOperation::kWriteTimestamps,
                           [&](int root) { ForgetGrant(root, scope); });
}

}  // namespace tolvan::auth
