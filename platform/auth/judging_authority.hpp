// Which authority judges the admin right, for a program that tells its user
// what a request will meet (tolvan-prefs status): polkit where the policy
// requires it, or where the policy lets it and polkit is not clearly absent
// from the system bus; else the own authority. The judgement itself
// (rights_judgement.cpp) decides by the same rule when it runs.
#ifndef TOLVAN_PLATFORM_AUTH_JUDGING_AUTHORITY_HPP
#define TOLVAN_PLATFORM_AUTH_JUDGING_AUTHORITY_HPP

#include "platform/auth/authorization_policy.hpp"

namespace tolvan::auth {

enum class JudgingAuthority { kPolkit, kOwn };

// Asks the system bus with the caller's own credentials; up to 2 s when
// the bus does not answer.
[[nodiscard]] JudgingAuthority FindJudgingAuthority(const AuthorizationPolicy &policy) noexcept;

}  // namespace tolvan::auth

#endif
