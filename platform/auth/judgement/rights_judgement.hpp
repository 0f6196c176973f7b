// The judgement of the administrator right for the real user of the calling
// process. Kept apart from the reference calls so that a privileged
// launcher can judge with the same rules.
#ifndef TOLVAN_PLATFORM_AUTH_JUDGEMENT_RIGHTS_JUDGEMENT_HPP
#define TOLVAN_PLATFORM_AUTH_JUDGEMENT_RIGHTS_JUDGEMENT_HPP

#include "platform/auth/approval_subject.hpp"
#include "platform/auth/authorization.h"
#include "platform/auth/judgement/remembered_grant.hpp"

namespace tolvan::auth {

constexpr AuthorizationFlags kKnownFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights |
    kAuthorizationFlagPartialRights | kAuthorizationFlagDestroyRights |
    kAuthorizationFlagPreAuthorize;

// 0 granted; errAuthorizationDenied (the policy or polkit's rules refuse
// the user), errAuthorizationInteractionNotAllowed (someone had to be asked
// and no one could be), kAuthenticationFailedErr (the person asked did not
// authenticate), errAuthorizationCanceled, errAuthorizationInternal (policy
// or PAM set-up broken or unsafe, the folder of bus slots unsafe, polkit
// required by the policy and absent, or failing), kAuthorizationBusyErr (the
// user's judgements hold every bus slot: polkit was not asked) or
// memFullErr. Only kAuthorizationFlagInteractionAllowed of flags matters.
// The person asked is told what subject describes.
//
// The judge is chosen by one rule (judge_choice.hpp): polkit, for the
// process subject names, when the policy allows it and it is not clearly
// absent from the system bus; otherwise the own authority. Each judgement
// made with root at hand is recorded in the system log (decision_log.hpp).
// *judgedBy (when given) names the authority that judged: "own",
// "polkit", or "" when none had to (root).
[[nodiscard]] OSStatus JudgeAdminRight(AuthorizationFlags flags, const ApprovalSubject &subject,
                                       const char **judgedBy = nullptr) noexcept;


}  // namespace tolvan::auth

#endif
