/*
 * Gathers the judgement steps that need root. Each step raises root in its own RootScope for a
 * named operation and gives a failing result when the raise fails. LoadPolicyAsRoot opens the
 * system root into Grounds and loads the policy there. GatherGroundsAsRoot then relies on that
 * root and on policy.adminGroup, so it must run after LoadPolicyAsRoot. The timestamp steps reuse
 * the Grounds root and ReachPolkitAsRoot is handed one, while ForgetGrantAsRoot gets its own
 * through AsRootAtSystemRoot.
 */
#include "platform/auth/judgement/judgement_root_steps.hpp"

#include <utility>

#include "platform/auth/polkit/bus_slot.hpp"
#include "platform/auth/own/session_scope.hpp"
#include "platform/auth/system_root_as_root.hpp"
#include "platform/auth/own/timestamp_store.hpp"
#include "unix/privilege.hpp"
#include "unix/trusted_path.hpp"

namespace tolvan::auth {

OSStatus LoadPolicyAsRoot(Grounds *grounds) {
  RootScope asRoot(RootOperation::kGatherGrounds);
  if (!asRoot) return errAuthorizationInternal;
  TrustResult trust;
  // The root descriptor stays open in grounds for every later step that reads it.
  grounds->root = OpenSystemRoot(&trust);
  if (!grounds->root) return errAuthorizationInternal;
  return LoadAuthorizationPolicy(grounds->root.get(), &grounds->policy);
}

OSStatus GatherGroundsAsRoot(uid_t user, Grounds *grounds) {
  RootScope asRoot(RootOperation::kGatherGrounds);
  if (!asRoot) return errAuthorizationInternal;
  TrustResult trust;
  // An unknown account or a user outside the admin group is a denial, not an internal error.
  if (!LookUpAccount(user, &grounds->account)) return errAuthorizationDenied;
  if (!IsGroupMember(grounds->account, grounds->policy.adminGroup)) return errAuthorizationDenied;
  // The PAM configuration is only opened to prove it is present and trusted. A missing or
  // untrusted file gives errAuthorizationInternal.
  UniqueFd pamConfig = OpenTrustedPath(grounds->root.get(), "etc/pam.d/tolvan", TrustedKind::kFile,
                                      kRootOnly, MissingFolders::kFail, &trust);
  return pamConfig ? errAuthorizationSuccess : errAuthorizationInternal;
}

bool GrantedWithoutPasswordAsRoot(uid_t user, const ApprovalSubject &subject,
                                  const AuthorizationPolicy &policy) {
  // With no change summary or no rules, root is never raised.
  if (!subject.change || policy.keyRuleCount == 0) return false;
  RootScope asRoot(RootOperation::kGatherGrounds);
  Account account;
  if (!asRoot || !LookUpAccount(user, &account)) return false;
  for (size_t i = 0; i < policy.keyRuleCount; ++i) {
    const KeysWithoutPassword &rule = policy.keyRules[i];
    // The first rule that both covers the change and lists a group the user belongs to grants the
    // request.
    if (RuleCoversChange(rule, *subject.change) && IsGroupMember(account, rule.group)) return true;
  }
  return false;
}

std::string UserNameAsRoot(uid_t user) {
  RootScope asRoot(RootOperation::kGatherGrounds);
  Account account;
  if (!asRoot || !LookUpAccount(user, &account)) return "";
  return account.name;
}

PamVerdict CheckPasswordAsRoot(const std::string &pamFolder, const Account &account,
                               const SecretBuffer &password) {
  RootScope asRoot(RootOperation::kCheckPassword);
  if (!asRoot) return PamVerdict::kBroken;
  return CheckPasswordWithPam(pamFolder.c_str(), account.name.c_str(), password);
}

bool TimestampGrantsAsRoot(const Grounds &grounds, const SessionScope &scope,
                           const ApprovedItems *asked, bool *grants) {
  RootScope asRoot(RootOperation::kReadTimestamps);
  if (!asRoot) return false;
  *grants = TimestampGrants(grounds.root.get(), scope, BootClockNow(), asked);
  return true;
}

void RememberGrantAsRoot(const Grounds &grounds, const SessionScope &scope,
                         const ApprovedItems &approved) {
  RootScope asRoot(RootOperation::kWriteTimestamps);
  if (asRoot) RememberGrant(grounds.root.get(), scope, BootClockNow(), approved);
}

ForgetOutcome ForgetGrantAsRoot(const SessionScope &scope) {
  bool forgot = false;
  const bool ran = AsRootAtSystemRoot(RootOperation::kWriteTimestamps, [&](int root) {
    forgot = ForgetGrant(root, scope, BootClockNow());
  });
  if (!ran) return ForgetOutcome::kFailed;
  // forgot stays false unless the callback ran, so a ran-but-empty store reports
  // kNothingRemembered.
  return forgot ? ForgetOutcome::kForgotten : ForgetOutcome::kNothingRemembered;
}

// A raise that fails here, after root was found at hand, or a slot folder
// that cannot be trusted, is a failure to reach polkit: never an absence,
// and not a sign of the user's own judgements holding every slot.
PolkitLine ReachPolkitAsRoot(int root, uid_t user) {
  PolkitLine line;
  // Starting from kFailed makes every early return report a failure to reach polkit.
  line.found = PolkitFinding::kFailed;
  RootScope asRoot(RootOperation::kConnectSystemBus);
  if (!asRoot) return line;
  switch (TakeBusSlot(root, user, &line.slot)) {
    case errAuthorizationSuccess:
      break;
    case kAuthorizationBusyErr:
      line.found = PolkitFinding::kBusy;
      return line;
    default:
      return line;
  }
  PolkitReach reach = PolkitAuthority::Reach();
  // Only after a slot is held is polkit asked, and its presence is then mapped by the same rule
  // ChooseJudge reads.
  line.found = FindingOf(reach.presence);
  line.authority = std::move(reach.authority);
  return line;
}

}  // namespace tolvan::auth
