/*
 * Builds the journal's record of who made a change from the authorization's origin. As root, it
 * then adds administrator status and the history bounds from the authorization policy, read under
 * the system root.
 */
#include "tool/change_author.hpp"

#include "platform/auth/change_record.hpp"
#include "platform/auth/judgement/authorization_policy.hpp"
#include "platform/auth/own/account_lookup.hpp"
#include "unix/trusted_path.hpp"

tolvan::prefs::ChangeAuthor ChangeAuthorOf(AuthorizationRef authorization) {
  const tolvan::auth::ChangeOrigin origin = tolvan::auth::DescribeChangeOrigin(authorization);
  tolvan::prefs::ChangeAuthor author;
  author.uid = origin.uid;
  author.user = origin.user;
  author.program = origin.program;
  author.pid = origin.pid;
  author.authority = origin.authority;
  return author;
}

void JudgeHistoryRightsAsRoot(tolvan::prefs::ChangeAuthor *author) {
  // Root is an administrator even when the policy cannot be opened or loaded. In that case
  // history_space stays the default and history_rate is left as it was.
  author->administrator = author->uid == 0;
  author->history_space = tolvan::prefs::kDefaultHistorySpace;
  tolvan::TrustResult trust;
  const tolvan::UniqueFd root = tolvan::OpenSystemRoot(&trust);
  tolvan::auth::AuthorizationPolicy policy;
  if (!root || tolvan::auth::LoadAuthorizationPolicy(root.get(), &policy) != noErr) return;
  author->history_space = policy.historySpaceBytes;
  author->history_rate = {policy.historyRatePerHourBytes, policy.historyRatePerDayBytes};
  tolvan::auth::Account account;
  // The group check runs only for a user other than root whose account is found; otherwise
  // administrator stays as set above.
  if (!author->administrator && tolvan::auth::LookUpAccount(author->uid, &account)) {
    author->administrator = tolvan::auth::IsGroupMember(account, policy.adminGroup);
  }
}
