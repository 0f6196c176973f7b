// Which authority judges the admin right, for a program that tells its user
// what a request will meet (tolvan-prefs status): chosen by the judgement's
// own rule (judge_choice.hpp), from a look at the system bus made with the
// caller's own credentials. A polkit that does not answer is still the
// judge (the request would fail).
#ifndef TOLVAN_PLATFORM_AUTH_JUDGEMENT_JUDGING_AUTHORITY_HPP
#define TOLVAN_PLATFORM_AUTH_JUDGEMENT_JUDGING_AUTHORITY_HPP

#include "platform/auth/judgement/authorization_policy.hpp"
#include "platform/auth/judgement/judge_choice.hpp"

namespace tolvan::auth {

// Up to 2 s when the bus does not answer.
[[nodiscard]] JudgingAuthority FindJudgingAuthority(const AuthorizationPolicy &policy) noexcept;

}  // namespace tolvan::auth

#endif
