/*
 * Maps what a look for polkit found to a finding, then applies the one rule that picks the judge
 * from the policy's authority setting and that finding.
 */
#include "platform/auth/judgement/judge_choice.hpp"

#include "platform/auth/polkit/polkit_authority.hpp"

namespace tolvan::auth {

PolkitFinding FindingOf(PolkitPresence presence) noexcept {
  switch (presence) {
    case PolkitPresence::kPresent: return PolkitFinding::kPresent;
    case PolkitPresence::kAbsent: return PolkitFinding::kAbsent;
    // kFailed, and any value the switch does not list, both map to kFailed.
    case PolkitPresence::kFailed: break;
  }
  return PolkitFinding::kFailed;
}

bool PolkitIsSought(AuthorityChoice authority) noexcept {
  return authority != AuthorityChoice::kOwn;
}

JudgeChoice ChooseJudge(AuthorityChoice authority, PolkitFinding found) noexcept {
  if (!PolkitIsSought(authority)) return {JudgingAuthority::kOwn, errAuthorizationSuccess};
  switch (found) {
    case PolkitFinding::kPresent:
      return {JudgingAuthority::kPolkit, errAuthorizationSuccess};
    case PolkitFinding::kAbsent:
      if (authority == AuthorityChoice::kAuto) {
        return {JudgingAuthority::kOwn, errAuthorizationSuccess};
      }
      break;
    case PolkitFinding::kBusy:
      return {JudgingAuthority::kPolkit, kAuthorizationBusyErr};
    case PolkitFinding::kNotSought:
    case PolkitFinding::kFailed:
      break;
  }
  // This is reached for kNotSought, kFailed, and kAbsent under a policy of polkit. Polkit stays
  // the judge and the judgement fails.
  return {JudgingAuthority::kPolkit, errAuthorizationInternal};
}

}  // namespace tolvan::auth
