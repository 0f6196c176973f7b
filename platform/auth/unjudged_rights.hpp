// Whose rights are granted without a judgement: a real user of root. No one
// is asked, no rule reads the change and no decision is recorded, so a
// caller has no change to describe before the grant.
#ifndef TOLVAN_PLATFORM_AUTH_UNJUDGED_RIGHTS_HPP
#define TOLVAN_PLATFORM_AUTH_UNJUDGED_RIGHTS_HPP

namespace tolvan::auth {

// True when the calling process's real user is root.
[[nodiscard]] bool RightsAreGrantedUnjudged() noexcept;

}  // namespace tolvan::auth

#endif
