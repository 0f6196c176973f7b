// The admin right judged by the own authority: the policy's admin group,
// a remembered authentication of the session (timestamp_store.hpp) that
// covers the request as the policy's remember says, else a password asked
// for through the policy's agent or on the controlling terminal, as the
// user, and checked with PAM, as root (judgement_root_steps.hpp).
#ifndef TOLVAN_PLATFORM_AUTH_JUDGEMENT_OWN_JUDGEMENT_HPP
#define TOLVAN_PLATFORM_AUTH_JUDGEMENT_OWN_JUDGEMENT_HPP

#include <sys/types.h>

#include "platform/auth/approval_subject.hpp"
#include "platform/auth/authorization.h"
#include "platform/auth/judgement/judgement_root_steps.hpp"

namespace tolvan::auth {

constexpr int kPasswordTries = 3;

// grounds holds the system root and the policy; the account is added.
// Statuses as JudgeAdminRight's (rights_judgement.hpp).
[[nodiscard]] OSStatus JudgeByOwnAuthority(uid_t user, AuthorizationFlags flags,
                                           const ApprovalSubject &subject, Grounds *grounds);

}  // namespace tolvan::auth

#endif
