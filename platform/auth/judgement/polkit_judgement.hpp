// The admin right judged by polkit on root's line to it
// (judgement_root_steps.hpp), as the user: through the subject's session
// agent, else polkit's text agent on the caller's terminal.
#ifndef TOLVAN_PLATFORM_AUTH_JUDGEMENT_POLKIT_JUDGEMENT_HPP
#define TOLVAN_PLATFORM_AUTH_JUDGEMENT_POLKIT_JUDGEMENT_HPP

#include "platform/auth/approval_subject.hpp"
#include "platform/auth/authorization.h"
#include "platform/auth/judgement/authorization_policy.hpp"
#include "platform/auth/polkit/polkit_authority.hpp"

namespace tolvan::auth {

// Statuses as JudgeAdminRight's (rights_judgement.hpp).
[[nodiscard]] OSStatus JudgeByPolkit(PolkitAuthority &polkit, const ApprovalSubject &approval,
                                     AuthorizationFlags flags, const AuthorizationPolicy &policy);

}  // namespace tolvan::auth

#endif
