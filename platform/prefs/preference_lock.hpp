// The exclusive lock that makes concurrent saves of one domain take turns.
//
// The lock is a separate, permanent file next to the domain's file
// ("<name>.lock"): the domain's file itself is replaced by every save, so a
// lock on it would be a lock on an inode that is about to leave. The lock
// file is never removed, which keeps "open, then lock" free of the race
// where a saver locks a file another has just unlinked.
#ifndef TOLVAN_PLATFORM_PREFS_PREFERENCE_LOCK_HPP
#define TOLVAN_PLATFORM_PREFS_PREFERENCE_LOCK_HPP

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/tolvan_status.h"
#include "unix/unique_fd.hpp"

namespace tolvan::prefs {

// How long a save waits for another saver's lock. A save holds it for
// milliseconds; a holder that keeps it for seconds is stopped or stuck, and
// every other save would otherwise wait with it.
inline constexpr std::chrono::milliseconds kLockWait{10000};

std::string LockFileName(std::string_view name);

// Opens (creating it when missing) and locks the lock file of name in
// folder, waiting at most `wait` for other holders (measured on the
// monotonic clock; no timer or signal is used). The lock is held until
// *lock is closed. noErr, or: kPreferencesLockTimeoutErr when another
// holder kept it past the wait, ELOOP for a link at the lock's name, EPERM
// for a lock file that is not trusted, ENOLCK when the name no longer leads
// to the locked file, or the errno of the failed call.
[[nodiscard]] OSStatus LockDomainFile(int folder, std::string_view name,
                                      std::chrono::milliseconds wait, UniqueFd *lock);

}  // namespace tolvan::prefs

#endif
