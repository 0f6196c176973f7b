// Ending what a session remembers of an administrator's authentication
// (`tolvan-prefs forget`, the tool's "--forget"), told apart from there
// having been nothing to end, so that the person is not told that something
// was forgotten when nothing was.
#ifndef TOLVAN_PLATFORM_AUTH_JUDGEMENT_REMEMBERED_GRANT_HPP
#define TOLVAN_PLATFORM_AUTH_JUDGEMENT_REMEMBERED_GRANT_HPP

namespace tolvan::auth {

enum class ForgetOutcome {
  kForgotten,          // a grant the session still held is void now
  kNothingRemembered,  // none was held (none made, expired, or voided before)
  kFailed,             // root was not at hand, or the records could not be opened
};

// Voids the real user's remembered authentication for the current session
// and terminal, when root is at hand.
ForgetOutcome ForgetAdminRight() noexcept;

}  // namespace tolvan::auth

#endif
