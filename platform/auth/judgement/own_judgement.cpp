#include "platform/auth/judgement/own_judgement.hpp"

#include <string>

#include "platform/auth/own/approved_items.hpp"
#include "platform/auth/own/authentication_agent.hpp"
#include "platform/auth/own/session_scope.hpp"
#include "platform/auth/own/terminal_prompt.hpp"
#include "platform/base/system_root.hpp"
#include "unix/keyboard_interrupts.hpp"

namespace tolvan::auth {
namespace {

AskOutcome AskForPassword(const Grounds &grounds, const std::string &prompt,
                          SecretBuffer *password) {
  const AuthorizationPolicy &policy = grounds.policy;
  if (policy.agent[0] != '\0') {
    return AskAgent(policy.agent, policy.agentTimeoutSeconds, prompt.c_str(), grounds.account,
                    password);
  }
  return AskAtTerminal(prompt.c_str(), password);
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
  // As other prompts for a password do, a refused answer is told before the
  // prompt comes back, so that the person knows the first one was read.
  const bool at_terminal = grounds.policy.agent[0] == '\0';
  auto refused = [&](int attempt) {
    if (at_terminal && attempt + 1 < kPasswordTries) TellAtTerminal("Sorry, try again.\n");
  };
  for (int attempt = 0; attempt < kPasswordTries; ++attempt) {
    SecretBuffer password;
    switch (AskForPassword(grounds, prompt, &password)) {
      case AskOutcome::kAnswered:
        break;
      case AskOutcome::kTooLong:
        refused(attempt);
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
        refused(attempt);
        continue;
      case PamVerdict::kAccountRefused:
        return errAuthorizationDenied;
      case PamVerdict::kBroken:
        return errAuthorizationInternal;
    }
  }
  return kAuthenticationFailedErr;
}

// Whether the session's remembered authentication may let this request
// off, and this one's be remembered: under remember = change only a
// request that can be bound to what it asks for.
bool RemembersFor(RememberChoice remember, bool bound) {
  return remember == RememberChoice::kSession || (remember == RememberChoice::kChange && bound);
}

}  // namespace

OSStatus JudgeByOwnAuthority(uid_t user, AuthorizationFlags flags, const ApprovalSubject &subject,
                             Grounds *grounds) {
  if (GrantedWithoutPasswordAsRoot(user, subject, grounds->policy)) return errAuthorizationSuccess;
  OSStatus status = GatherGroundsAsRoot(user, grounds);
  if (status != errAuthorizationSuccess) return status;

  SessionScope scope;
  ApprovedItems asked;
  const bool bound = ApprovedItemsOf(subject, &asked);
  const RememberChoice remember = grounds->policy.remember;
  const bool remembers = CurrentSessionScope(user, &scope) && RemembersFor(remember, bound);
  // Under remember = session a grant lets off anything the session asks.
  const ApprovedItems *needed = remember == RememberChoice::kChange ? &asked : nullptr;
  bool remembered = false;
  if (remembers && !TimestampGrantsAsRoot(*grounds, scope, needed, &remembered)) {
    return errAuthorizationInternal;
  }
  if (remembered) return errAuthorizationSuccess;
  if ((flags & kAuthorizationFlagInteractionAllowed) == 0) return errAuthorizationDenied;

  status = Authenticate(*grounds, subject);
  if (status == errAuthorizationSuccess && remembers) {
    RememberGrantAsRoot(*grounds, scope, asked);
  }
  return status;
}

}  // namespace tolvan::auth
