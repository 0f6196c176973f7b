/*
 * Reports which judge a request would meet: polkit's presence is probed only when the policy seeks
 * it, then the shared choice rule decides.
 */
#include "platform/auth/judgement/judging_authority.hpp"

#include "platform/auth/polkit/polkit_authority.hpp"

namespace tolvan::auth {

JudgingAuthority FindJudgingAuthority(const AuthorizationPolicy &policy) noexcept {
  PolkitFinding found = PolkitFinding::kNotSought;
  if (PolkitIsSought(policy.authority)) found = FindingOf(PolkitAuthority::Reach().presence);
  return ChooseJudge(policy.authority, found).judge;
}

}  // namespace tolvan::auth
