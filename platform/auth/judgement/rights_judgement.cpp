#include "platform/auth/judgement/rights_judgement.hpp"

#include <unistd.h>

#include <new>
#include <optional>

#include "platform/auth/decision_log.hpp"
#include "platform/auth/judgement/judge_choice.hpp"
#include "platform/auth/judgement/judgement_root_steps.hpp"
#include "platform/auth/judgement/own_judgement.hpp"
#include "platform/auth/judgement/polkit_judgement.hpp"
#include "platform/auth/process_identity.hpp"
#include "platform/auth/unjudged_rights.hpp"
#include "platform/auth/own/session_scope.hpp"
#include "unix/privilege.hpp"
#include "unix/raised_soft_limit.hpp"

namespace tolvan::auth {
namespace {

const char *BackendName(JudgingAuthority judge) {
  return judge == JudgingAuthority::kPolkit ? "polkit" : "own";
}

// The grounds, the choice of judge, and the judge's word; *judge is set once
// a judge is chosen. Root's line to polkit ends before the judgement is
// recorded.
OSStatus Judge(uid_t user, AuthorizationFlags flags, const ApprovalSubject &subject,
               std::optional<JudgingAuthority> *judge) {
  Grounds grounds;
  const OSStatus status = LoadPolicyAsRoot(&grounds);
  if (status != errAuthorizationSuccess) return status;
  PolkitLine polkit;
  if (PolkitIsSought(grounds.policy.authority)) {
    polkit = ReachPolkitAsRoot(grounds.root.get(), user);
  }

  const JudgeChoice choice = ChooseJudge(grounds.policy.authority, polkit.found);
  *judge = choice.judge;
  if (choice.unreached != errAuthorizationSuccess) return choice.unreached;

  if (choice.judge == JudgingAuthority::kPolkit) {
    return JudgeByPolkit(*polkit.authority, subject, flags, grounds.policy);
  }
  // The own judge may wait on a password for minutes; holding one of the
  // user's few bus slots through that would turn the user's other requests
  // away as busy.
  polkit = PolkitLine();
  return JudgeByOwnAuthority(user, flags, subject, &grounds);
}

// Only where root is at hand: an application's own process never logs.
void Record(const ApprovalSubject &subject, JudgingAuthority judge, OSStatus outcome) {
  Decision decision;
  decision.uid = ActingUser();
  decision.userName = UserNameAsRoot(decision.uid);
  decision.right = kAuthorizationRightExecute;
  decision.requesterPid = subject.requestingPid;
  decision.requestingProgram = subject.requestingProgram;
  decision.programToRun = subject.programToRun;
  decision.backend = BackendName(judge);
  decision.outcome = outcome;
  decision.change = subject.change ? &*subject.change : nullptr;
  ProcStat asker;
  if (ReadAskerStat(&asker)) {
    decision.terminal = asker.terminal;
    decision.session = asker.session;
  }
  RecordDecision(decision);
}

}  // namespace

OSStatus JudgeAdminRight(AuthorizationFlags flags, const ApprovalSubject &subject,
                         const char **judgedBy) noexcept {
  // The tool and the trampoline keep a small data limit for their own work,
  // but checking a password takes more: Debian's default hash (yescrypt)
  // alone maps 16 MiB. The soft limit is raised to the hard one while the
  // right is judged, and set back after.
  RaisedSoftLimit data(RLIMIT_DATA);
  if (judgedBy != nullptr) *judgedBy = "";
  try {
    if (RightsAreGrantedUnjudged()) return errAuthorizationSuccess;
    const uid_t user = ActingUser();
    // Without root at hand neither PAM nor the timestamps can be trusted.
    if (!RootIsAtHand()) return errAuthorizationDenied;
    std::optional<JudgingAuthority> judge;
    const OSStatus status = Judge(user, flags, subject, &judge);
    if (judge) Record(subject, *judge, status);
    if (judgedBy != nullptr && judge) *judgedBy = BackendName(*judge);
    return status;
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

ForgetOutcome ForgetAdminRight() noexcept {
  SessionScope scope;
  if (!RootIsAtHand()) return ForgetOutcome::kFailed;
  // Outside a session and terminal nothing can have been remembered.
  if (!CurrentSessionScope(ActingUser(), &scope)) return ForgetOutcome::kNothingRemembered;
  return ForgetGrantAsRoot(scope);
}

}  // namespace tolvan::auth
