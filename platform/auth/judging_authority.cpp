#include "platform/auth/judging_authority.hpp"

#include "platform/auth/polkit_authority.hpp"

namespace tolvan::auth {

JudgingAuthority FindJudgingAuthority(const AuthorizationPolicy &policy) noexcept {
  switch (policy.authority) {
    case AuthorityChoice::kOwn: return JudgingAuthority::kOwn;
    case AuthorityChoice::kPolkit: return JudgingAuthority::kPolkit;
    case AuthorityChoice::kAuto: break;
  }
  // Only a polkit that is clearly absent hands the judgement over; one that
  // does not answer is still the judge (the request would fail).
  return PolkitAuthority::Reach().presence == PolkitPresence::kAbsent ? JudgingAuthority::kOwn
                                                                       : JudgingAuthority::kPolkit;
}

}  // namespace tolvan::auth
