// Ending polkit's temporary authorizations of the calling process's logind
// session, as the user: what `tolvan-prefs forget` does in polkit's half.
// Run without root, so that polkit sees the session's own user.
#ifndef TOLVAN_PLATFORM_AUTH_POLKIT_SESSION_REVOCATION_HPP
#define TOLVAN_PLATFORM_AUTH_POLKIT_SESSION_REVOCATION_HPP

#include <string>

namespace tolvan::auth {

enum class SessionRevocation {
  kRevoked,
  // The process is in no logind session (or no bus library is there to
  // tell): polkit keeps nothing for it.
  kNoSession,
  // No polkit on the system bus, or no system bus.
  kNoPolkit,
  // Polkit is there and refused or did not answer.
  kFailed,
};

// *session receives the session's id when there is one.
[[nodiscard]] SessionRevocation RevokeOwnSessionAuthorizations(std::string *session) noexcept;

}  // namespace tolvan::auth

#endif
