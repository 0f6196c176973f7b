#include "platform/auth/judgement/polkit_judgement.hpp"

#include "platform/auth/polkit/polkit_text_agent.hpp"
#include "unix/keyboard_interrupts.hpp"

namespace tolvan::auth {
namespace {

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

}  // namespace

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
                        approval.change ? &*approval.change : nullptr, withInteraction,
                        policy.agentTimeoutSeconds);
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

}  // namespace tolvan::auth
