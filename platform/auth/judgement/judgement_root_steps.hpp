// Every step of the judgement of the admin right that runs as root, each in
// a scope of its own naming its line of the root table
// (unix/root_operations.hpp): reading the policy, the account and the PAM
// set-up, checking a password with PAM, reading, writing and removing
// timestamps, and connecting to the system bus. Everything else of the
// judgement, asking a person included, runs as the user.
#ifndef TOLVAN_PLATFORM_AUTH_JUDGEMENT_JUDGEMENT_ROOT_STEPS_HPP
#define TOLVAN_PLATFORM_AUTH_JUDGEMENT_JUDGEMENT_ROOT_STEPS_HPP

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/auth/approval_subject.hpp"
#include "platform/auth/own/account_lookup.hpp"
#include "platform/auth/judgement/authorization_policy.hpp"
#include "platform/auth/judgement/judge_choice.hpp"
#include "platform/auth/judgement/remembered_grant.hpp"
#include "platform/auth/own/pam_conversation.hpp"
#include "platform/auth/polkit/polkit_authority.hpp"
#include "platform/auth/own/timestamp_record.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::auth {

// What the judgement learns as root before anyone is asked.
struct Grounds {
  UniqueFd root;
  AuthorizationPolicy policy;
  Account account;
};

// The system root and the policy: errAuthorizationSuccess, or
// errAuthorizationInternal (no root, or the policy is unsafe or invalid).
[[nodiscard]] OSStatus LoadPolicyAsRoot(Grounds *grounds);

// The account of user and its membership of the policy's admin group
// (errAuthorizationDenied without either), and a trusted PAM configuration
// (errAuthorizationInternal without it).
[[nodiscard]] OSStatus GatherGroundsAsRoot(uid_t user, Grounds *grounds);

// A change whose every key a keys-without-password line names, for a
// member of its group: no one is asked, and nothing is remembered for the
// next request.
[[nodiscard]] bool GrantedWithoutPasswordAsRoot(uid_t user, const ApprovalSubject &subject,
                                                const AuthorizationPolicy &policy);

// user's account name, "" when it has none or root is not at hand.
[[nodiscard]] std::string UserNameAsRoot(uid_t user);

// kBroken when root is not at hand.
[[nodiscard]] PamVerdict CheckPasswordAsRoot(const std::string &pamFolder, const Account &account,
                                             const SecretBuffer &password);

// False when the timestamps could not be read as root; else *grants says
// whether a remembered authentication lets scope off: for anything (asked
// null) or for the items asked.
[[nodiscard]] bool TimestampGrantsAsRoot(const Grounds &grounds, const SessionScope &scope,
                                         const ApprovedItems *asked, bool *grants);
void RememberGrantAsRoot(const Grounds &grounds, const SessionScope &scope,
                         const ApprovedItems &approved);
// Opens the system root itself: forgetting needs no policy.
ForgetOutcome ForgetGrantAsRoot(const SessionScope &scope);

// Root's line to polkit. The bus connection keeps the credentials it was
// made with, root's, and is made only while the user holds one of their few
// bus slots (bus_slot.hpp); both end with the line.
struct PolkitLine {
  UniqueFd slot;
  PolkitFinding found = PolkitFinding::kNotSought;
  // Set when found present.
  std::optional<PolkitAuthority> authority;
};

[[nodiscard]] PolkitLine ReachPolkitAsRoot(int root, uid_t user);

}  // namespace tolvan::auth

#endif
