// Who judges the administrator right for this user, as the tool will find
// out: root holds it; else polkit, where the policy lets it and its
// authority answers on the system bus; else the policy's own rules. What
// tolvan-prefs status tells, and what decides whether a write through the
// helper service brings polkit's text agent along.
#ifndef TOLVAN_APP_JUDGEMENT_FINDING_HPP
#define TOLVAN_APP_JUDGEMENT_FINDING_HPP

#include <string>

#include "platform/auth/judgement/authorization_policy.hpp"

namespace tolvan::app {

struct Judgement {
  enum Judge { kRoot, kUnknown, kPolkit, kOwn } judge = kUnknown;
  // Both through the readable rule (platform/base/readable_text.hpp):
  // they are only ever shown.
  std::string admin_group;
  std::string user;  // "" when the user id has no account
  bool administrator = false;
  // What the own authority lets off after a success (the policy's
  // remember).
  auth::RememberChoice remember = auth::RememberChoice::kChange;
};

// Up to 2 s when the system bus does not answer.
Judgement FindJudgement();

}  // namespace tolvan::app

#endif
