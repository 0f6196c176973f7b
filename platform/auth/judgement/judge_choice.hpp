// Who judges the admin right, chosen from the policy's authority setting and
// what was found of polkit on the system bus. Nothing is read or reached
// here: the judgement (rights_judgement.cpp) and the program that tells its
// user what a request will meet (judging_authority.hpp) look for themselves
// and choose by this one rule.
//
// Only a polkit that is clearly absent hands the judgement to the own
// authority, and only where the policy lets it. A polkit that fails to
// answer, or that a judgement could not ask, stays the judge and the
// judgement fails: no one can turn polkit's "no" into the own authority's
// password prompt by keeping the bus busy.
#ifndef TOLVAN_PLATFORM_AUTH_JUDGEMENT_JUDGE_CHOICE_HPP
#define TOLVAN_PLATFORM_AUTH_JUDGEMENT_JUDGE_CHOICE_HPP

#include "platform/auth/judgement/authorization_policy.hpp"
#include "platform/base/tolvan_status.h"

namespace tolvan::auth {

enum class JudgingAuthority { kPolkit, kOwn };

// What a look for polkit found.
enum class PolkitFinding {
  // The policy names the own authority: no one looked.
  kNotSought,
  kPresent,
  // Clearly absent (PolkitPresence::kAbsent).
  kAbsent,
  // It did not answer, or the bus could not be asked at all.
  kFailed,
  // The user's bus slots (bus_slot.hpp) were all held: the bus was not asked.
  kBusy,
};

enum class PolkitPresence;  // polkit_authority.hpp

[[nodiscard]] PolkitFinding FindingOf(PolkitPresence presence) noexcept;

// Whether the policy lets polkit judge, so that it is to be looked for.
[[nodiscard]] bool PolkitIsSought(AuthorityChoice authority) noexcept;

struct JudgeChoice {
  JudgingAuthority judge;
  // errAuthorizationSuccess: the judge judges. Otherwise the judge could not
  // be asked, and this is the judgement's outcome: kAuthorizationBusyErr or
  // errAuthorizationInternal, never a grant.
  OSStatus unreached;
};

[[nodiscard]] JudgeChoice ChooseJudge(AuthorityChoice authority, PolkitFinding found) noexcept;

}  // namespace tolvan::auth

#endif
