// SIGPIPE held back from the calling thread for a scope, for a library call
// that writes to a peer which may close at any moment (a service that turns
// connections away): the write fails with EPIPE instead of ending a program
// that never chose to ignore the signal. A SIGPIPE those writes raised is
// taken back before the mask is restored; one already pending stays.
#ifndef TOLVAN_UNIX_HELD_SIGPIPE_HPP
#define TOLVAN_UNIX_HELD_SIGPIPE_HPP

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

namespace tolvan {

class HeldSigpipe {
 public:
  HeldSigpipe() noexcept {
    ::sigemptyset(&pipe_);
    ::sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    was_pending_ = ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
    held_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
  }
  ~HeldSigpipe() {
    if (!held_) return;
    sigset_t pending;
    if (!was_pending_ && ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1) {
      const struct timespec none = {0, 0};
      while (::sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  HeldSigpipe(const HeldSigpipe &) = delete;
  HeldSigpipe &operator=(const HeldSigpipe &) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
  bool held_ = false;
};

}  // namespace tolvan

#endif
