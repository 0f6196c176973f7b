#include "platform/prefs/preference_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "platform/prefs/store_trust.hpp"

namespace tolvan::prefs {
namespace {

// Only the store's own writers may open the lock: flock needs no write
// access, so a lock file others could open would let any user hold every
// save up for as long as they liked.
constexpr mode_t kLockMode = 0600;
// Between two tries while another saver holds the lock: short against the
// wait, long enough not to spin.
constexpr std::chrono::milliseconds kRetryPause{5};

std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }

void Pause(std::chrono::nanoseconds length) {
  struct timespec pause = {static_cast<time_t>(length.count() / 1000000000),
                           static_cast<long>(length.count() % 1000000000)};
  // An interrupted pause only makes the next try come sooner.
  (void)::clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
}

// Non-blocking tries with short pauses, so that the wait has a bound
// without a timer (a signal would reach the caller's code too).
[[nodiscard]] OSStatus Lock(int file, std::chrono::milliseconds wait) {
  const auto deadline = Now() + wait;
  for (;;) {
    if (::flock(file, LOCK_EX | LOCK_NB) == 0) return noErr;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    const auto left = deadline - Now();
    if (left <= std::chrono::nanoseconds::zero()) return kPreferencesLockTimeoutErr;
    Pause(std::min<std::chrono::nanoseconds>(left, kRetryPause));
  }
}

bool IsSameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string LockFileName(std::string_view name) {
  std::string result(name);
  result.append(".lock");
  return result;
}

OSStatus LockDomainFile(int folder, std::string_view name, std::chrono::milliseconds wait,
                        UniqueFd *lock) {
  std::string lock_name = LockFileName(name);
  UniqueFd file(::openat(folder, lock_name.c_str(),
                         O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                         kLockMode));
  if (!file) return errno;
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return errno;
  if (!IsTrustedStoreFile(status)) return EPERM;
  if ((status.st_mode & 0077) != 0 && ::fchmod(file.get(), kLockMode) != 0) return errno;
  OSStatus error = Lock(file.get(), wait);
  if (error != noErr) return error;
  // A lock on a file that has lost its name excludes nobody who opens the
  // name afresh.
  struct stat named;
  if (::fstatat(folder, lock_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!IsSameFile(status, named)) return ENOLCK;
  *lock = std::move(file);
  return noErr;
}

}  // namespace tolvan::prefs
