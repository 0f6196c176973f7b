#include "platform/auth/rights_judgement.hpp"

#include <unistd.h>

#include <new>
#include <optional>
#include <string>

#include "platform/auth/account_lookup.hpp"
#include "platform/auth/authentication_agent.hpp"
#include "platform/auth/authorization_policy.hpp"
#include "platform/auth/bus_slot.hpp"
#include "platform/auth/decision_log.hpp"
#include "platform/auth/pam_conversation.hpp"
#include "platform/auth/polkit_authority.hpp"
#include "platform/auth/polkit_text_agent.hpp"
#include "platform/auth/process_identity.hpp"
#include "platform/auth/session_scope.hpp"
#include "platform/auth/terminal_prompt.hpp"
#include "platform/auth/system_root_as_root.hpp"
#include "platform/auth/timestamp_store.hpp"
#include "platform/base/system_root.hpp"
#include "unix/keyboard_interrupts.hpp"
#include "unix/privilege.hpp"
#include "unix/raised_soft_limit.hpp"
#include "unix/trusted_path.hpp"

namespace tolvan::auth {
namespace {

constexpr char kNoBackend[] = "";
constexpr char kOwnBackend[] = "own";
constexpr char kPolkitBackend[] = "polkit";

// Polkit's answer to an interactive check in the statuses of this
// interface. Only "authorized" grants. A challenge means that polkit's rules
// want an authentication and no agent answered for the subject: no one
// could be asked.
OSStatus PolkitStatus(PolkitVerdict verdict) {
  switch (verdict) {
    case PolkitVerdict::kAuthorized:
      return errAuthorizationSuccess;
    case PolkitVerdict::kChallenge:
      return errAuthorizationInteractionNotAllowed;
    case PolkitVerdict::kNotAuthorized:
      return errAuthorizationDenied;
    case PolkitVerdict::kDismissed:
      return errAuthorizationCanceled;
    case PolkitVerdict::kFailed:
      break;
  }
  return errAuthorizationInternal;
}

// Polkit asks through the subject's session agent when there is one. A
// challenge after an interactive check means no agent answers for the
// subject: then, and only then, polkit's text agent asks on the caller's
// terminal. An agent's "not authorized" or a dismissal is final.
//
// Polkit says "not authorized" alike when its rules refuse the subject and
// when the person asked did not authenticate. A check without interaction
// afterwards tells the two apart: a challenge there means the rules would
// have granted the right to an administrator who authenticated.
OSStatus JudgeByPolkit(PolkitAuthority &polkit, const ApprovalSubject &approval,
                       AuthorizationFlags flags, const AuthorizationPolicy &policy) {
  const PolkitSubject subject = {approval.requestingPid, approval.requestingStartTime,
                                 approval.requestingUid, approval.requestingPidfd};
  const bool interactive = (flags & kAuthorizationFlagInteractionAllowed) != 0;
  const auto check = [&](bool withInteraction) {
    return polkit.Check(subject, approval.programToRun, approval.requestingProgram,
                        withInteraction, policy.agentTimeoutSeconds);
  };
  // A ^C at the text agent's prompt reaches this process too; the agent's
  // ending says what it meant.
  KeyboardInterruptsLeftToOthers keyboard;
  PolkitVerdict verdict = check(interactive);
  if (!interactive) {
    return verdict == PolkitVerdict::kChallenge ? errAuthorizationDenied : PolkitStatus(verdict);
  }
  if (verdict == PolkitVerdict::kChallenge) {
    PolkitTextAgent terminalAgent = PolkitTextAgent::StartFor(subject);
    if (terminalAgent.running()) verdict = check(true);
    if (verdict == PolkitVerdict::kNotAuthorized && terminalAgent.InterruptedByPerson()) {
      verdict = PolkitVerdict::kDismissed;
    }
  }
  if (verdict == PolkitVerdict::kNotAuthorized && check(false) == PolkitVerdict::kChallenge) {
    return kAuthenticationFailedErr;
  }
  return PolkitStatus(verdict);
}

// The bus connection keeps the credentials it was made with: root's. It is
// made only while the user holds one of their few bus slots.
struct PolkitLine {
  UniqueFd slot;
  PolkitReach reach;
};

PolkitLine ReachPolkitAsRoot(int root, uid_t user) {
  PolkitLine line;
  RootScope asRoot(RootOperation::kConnectSystemBus);
  if (!asRoot) return line;
  line.slot = TakeBusSlot(root, user);
  if (line.slot) line.reach = PolkitAuthority::Reach();
  return line;
}

// What the judgement learns as root before anyone is asked.
struct Grounds {
  UniqueFd root;
  AuthorizationPolicy policy;
  Account account;
};

// The system root and the policy.
OSStatus LoadPolicy(Grounds *grounds) {
  TrustResult trust;
  grounds->root = OpenSystemRoot(&trust);
  if (!grounds->root) return errAuthorizationInternal;
  return LoadAuthorizationPolicy(grounds->root.get(), &grounds->policy);
}

// The account and its membership of the admin group, and a trusted PAM
// configuration.
OSStatus GatherGrounds(uid_t user, Grounds *grounds) {
  TrustResult trust;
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

OSStatus LoadPolicyAsRoot(Grounds *grounds) {
  RootScope asRoot(RootOperation::kGatherGrounds);
  if (!asRoot) return errAuthorizationInternal;
  return LoadPolicy(grounds);
}

OSStatus GatherGroundsAsRoot(uid_t user, Grounds *grounds) {
  RootScope asRoot(RootOperation::kGatherGrounds);
  if (!asRoot) return errAuthorizationInternal;
  return GatherGrounds(user, grounds);
}

std::string UserNameAsRoot(uid_t user) {
  RootScope asRoot(RootOperation::kGatherGrounds);
  Account account;
  if (!asRoot || !LookUpAccount(user, &account)) return "";
  return account.name;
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
// Three wrong (or too long) answers are a failed authentication; no way to
// ask at all is no one asked.
OSStatus Authenticate(const Grounds &grounds, const ApprovalSubject &subject) {
  const std::string prompt = ApprovalPrompt(subject, grounds.account.name);
  const std::string pamFolder = SystemPath("etc/pam.d");
  // A ^C or ^\ at the prompt is the person's cancel: the prompt catches it
  // and hands it back, and it must not end the process then.
  KeyboardInterruptsLeftToOthers keyboard;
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
        return errAuthorizationInteractionNotAllowed;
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
  return kAuthenticationFailedErr;
}

// The own authority: PAM, the policy's agent or the terminal, timestamps.
OSStatus JudgeByOwnAuthority(uid_t user, AuthorizationFlags flags, const ApprovalSubject &subject,
                             Grounds *grounds) {
  OSStatus status = GatherGroundsAsRoot(user, grounds);
  if (status != errAuthorizationSuccess) return status;

  SessionScope scope;
  const bool scoped = CurrentSessionScope(user, &scope);
  bool remembered = false;
  if (scoped && !TimestampGrantsAsRoot(*grounds, scope, &remembered)) {
    return errAuthorizationInternal;
  }
  if (remembered) return errAuthorizationSuccess;
  if ((flags & kAuthorizationFlagInteractionAllowed) == 0) return errAuthorizationDenied;

  status = Authenticate(*grounds, subject);
  if (status == errAuthorizationSuccess && scoped) {
    RememberGrantAsRoot(*grounds, scope);
  }
  return status;
}

OSStatus Judge(AuthorizationFlags flags, const ApprovalSubject &subject, const char **backend) {
  const uid_t user = ::getuid();
  if (user == 0) return errAuthorizationSuccess;
  // Without root at hand neither PAM nor the timestamps can be trusted.
  if (!RootIsAtHand()) return errAuthorizationDenied;

  Grounds grounds;
  OSStatus status = LoadPolicyAsRoot(&grounds);
  if (status != errAuthorizationSuccess) return status;
  if (grounds.policy.authority != AuthorityChoice::kOwn) {
    PolkitLine polkit = ReachPolkitAsRoot(grounds.root.get(), user);
    if (!polkit.slot) {
      *backend = kPolkitBackend;
      return kAuthorizationBusyErr;
    }
    const PolkitPresence presence = polkit.reach.presence;
    if (presence == PolkitPresence::kPresent) {
      *backend = kPolkitBackend;
      return JudgeByPolkit(*polkit.reach.authority, subject, flags, grounds.policy);
    }
    // Only a polkit that is clearly not there hands the judgement over.
    if (presence == PolkitPresence::kFailed ||
        grounds.policy.authority == AuthorityChoice::kPolkit) {
      *backend = kPolkitBackend;
      return errAuthorizationInternal;
    }
  }
  *backend = kOwnBackend;
  return JudgeByOwnAuthority(user, flags, subject, &grounds);
}

// Only where root is at hand: an application's own process never logs.
void Record(const ApprovalSubject &subject, const char *backend, OSStatus outcome) {
  Decision decision;
  decision.uid = ::getuid();
  decision.userName = UserNameAsRoot(decision.uid);
  decision.right = kAuthorizationRightExecute;
  decision.requesterPid = subject.requestingPid;
  decision.requestingProgram = subject.requestingProgram;
  decision.programToRun = subject.programToRun;
  decision.backend = backend;
  decision.outcome = outcome;
  ProcStat self;
  if (ReadSelfStat(&self)) {
    decision.terminal = self.terminal;
    decision.session = self.session;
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
  try {
    const char *backend = kNoBackend;
    const OSStatus status = Judge(flags, subject, &backend);
    if (backend != kNoBackend) Record(subject, backend, status);
    if (judgedBy != nullptr) *judgedBy = backend;
    return status;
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
