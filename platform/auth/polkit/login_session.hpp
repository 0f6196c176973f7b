// Whether polkit can place a process in a login session, found the way
// polkitd finds it through logind's library: the process's own cgroup is a
// session's scope, or else its user has a display session. Polkit asks the
// agent of that session, and consults an agent registered as a fallback for
// the process only when it found one.
#ifndef TOLVAN_PLATFORM_AUTH_POLKIT_LOGIN_SESSION_HPP
#define TOLVAN_PLATFORM_AUTH_POLKIT_LOGIN_SESSION_HPP

#include <sys/types.h>

#include <string_view>

namespace tolvan::auth {

// The unit a /proc/<pid>/cgroup listing places the process in (its
// unified-hierarchy line, slices skipped) is a session scope
// ("session-<id>.scope").
[[nodiscard]] bool CgroupIsSessionScope(std::string_view cgroupListing) noexcept;

// A logind user record (/run/systemd/users/<uid>) names a display session.
[[nodiscard]] bool UserRecordNamesDisplay(std::string_view userRecord) noexcept;

// Both, read for this process and its real user. False whenever a file
// cannot be read: no logind, no session.
[[nodiscard]] bool PolkitFindsLoginSessionOfThisProcess() noexcept;

}  // namespace tolvan::auth

#endif
