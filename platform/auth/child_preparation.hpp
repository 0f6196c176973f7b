// Steps a forked child takes before it executes a helper of the person's
// (an authentication agent): nothing of the parent's signal handling and no
// descriptor past the ones it is given. Only async-signal-safe calls.
#ifndef TOLVAN_PLATFORM_AUTH_CHILD_PREPARATION_HPP
#define TOLVAN_PLATFORM_AUTH_CHILD_PREPARATION_HPP

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace tolvan::auth {

inline void CloseDescriptorsFrom(int first) noexcept {
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
  long limit = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < limit; ++fd) ::close(static_cast<int>(fd));
}

// Puts fd on target without the close-on-exec flag, so that the program
// executed next keeps it; dup2 onto itself would leave the flag set.
inline bool PlaceDescriptorOn(int fd, int target) noexcept {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

inline void ResetSignals() noexcept {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults;
  std::memset(&defaults, 0, sizeof defaults);
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
}

}  // namespace tolvan::auth

#endif
