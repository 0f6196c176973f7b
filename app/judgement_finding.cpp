/*
 * FindJudgement names who judges the administrator right: root for uid 0, otherwise polkit or the
 * policy's own rules, as the loaded authorization policy decides. For a non-root user it also
 * fills in the admin group, the remember choice, the user name and whether that user is in the
 * group.
 */
#include "app/judgement_finding.hpp"

#include <unistd.h>

#include "platform/base/readable_text.hpp"
#include "platform/auth/judgement/authorization_policy.hpp"
#include "platform/auth/judgement/judging_authority.hpp"
#include "platform/auth/own/account_lookup.hpp"
#include "unix/trusted_path.hpp"

namespace tolvan::app {

Judgement FindJudgement() {
  Judgement judgement;
  if (getuid() == 0) {
    judgement.judge = Judgement::kRoot;
    return judgement;
  }
  TrustResult trust;
  const UniqueFd root = OpenSystemRoot(&trust);
  auth::AuthorizationPolicy policy;
  // When the system root cannot be opened or the policy cannot be loaded, the judge stays kUnknown
  // and every other field keeps its default.
  if (!root || auth::LoadAuthorizationPolicy(root.get(), &policy) != errAuthorizationSuccess) {
    return judgement;
  }
  judgement.judge = auth::FindJudgingAuthority(policy) == auth::JudgingAuthority::kPolkit
                       ? Judgement::kPolkit
                       : Judgement::kOwn;
  judgement.admin_group = ReadableText(policy.adminGroup);
  judgement.remember = policy.remember;
  auth::Account account;
  // A uid without an account leaves user empty and administrator false.
  if (auth::LookUpAccount(getuid(), &account)) {
    judgement.user = ReadableText(account.name);
    judgement.administrator = auth::IsGroupMember(account, policy.adminGroup);
  }
  return judgement;
}

}  // namespace tolvan::app
