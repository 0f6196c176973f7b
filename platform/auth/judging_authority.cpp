#include "platform/auth/judging_authority.hpp"

#include "platform/auth/polkit_authority.hpp"

namespace tolvan::auth {

JudgingAuthority FindJudgingAuthority(const AuthorizationPolicy &policy) noexcept {
  switch (policy.authority) {
    case AuthorityChoice::kOwn: return JudgingAuthority::kOwn;
    case AuthorityChoice::kPolkit: return JudgingAuthority::kPolkit;
    case AuthorityChoice::kAuto: break;
  }
  return PolkitAuthority::Reach() ? JudgingAuthority::kPolkit : JudgingAuthority::kOwn;
}

}  // namespace tolvan::auth
