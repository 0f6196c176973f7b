// The scope of the calling process - real user, controlling terminal,
// session and its leader's start time, boot - and the time on the clock
// timestamps use. The terminal comes from /proc/self/stat: ttyname would
// name whatever descriptor 0 is, which the caller controls. A service has
// a session of its own and takes its caller's from the peer
// (served_caller.hpp).
#ifndef TOLVAN_PLATFORM_AUTH_OWN_SESSION_SCOPE_HPP
#define TOLVAN_PLATFORM_AUTH_OWN_SESSION_SCOPE_HPP

#include <sys/types.h>

#include <cstdint>

#include "platform/auth/own/timestamp_record.hpp"
#include "platform/auth/process_identity.hpp"

namespace tolvan::auth {

// The session and terminal of whoever asks (only those two fields are
// filled in for a service's caller).
[[nodiscard]] bool ReadAskerStat(ProcStat *out) noexcept;

// False when a part cannot be told, for instance when the session leader
// has exited: such a request is then neither remembered nor let off.
[[nodiscard]] bool CurrentSessionScope(uid_t uid, SessionScope *out) noexcept;

// Nanoseconds on CLOCK_BOOTTIME.
[[nodiscard]] uint64_t BootClockNow() noexcept;

}  // namespace tolvan::auth

#endif
