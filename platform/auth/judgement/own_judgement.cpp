#include "platform/auth/judgement/own_judgement.hpp"

#include <string>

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

}  // namespace

OSStatus JudgeByOwnAuthority(uid_t user, AuthorizationFlags flags, const ApprovalSubject &subject,
                             Grounds *grounds) {
  if (GrantedWithoutPasswordAsRoot(user, subject, grounds->policy)) return errAuthorizationSuccess;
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

}  // namespace tolvan::auth
