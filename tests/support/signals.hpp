// Test helpers for interrupted system calls.
#ifndef TOLVAN_TESTS_SUPPORT_SIGNALS_HPP
#define TOLVAN_TESTS_SUPPORT_SIGNALS_HPP

#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace tolvan::test {

// While it lives, SIGALRM fires every interval_us microseconds, caught by a
// handler installed without SA_RESTART, so that a blocked read, write,
// sendmsg or recvmsg fails with EINTR (or returns short) instead of being
// restarted by the kernel. Firings() says how often it went off.
//
// The count lives in memory shared with forked children, so a peer can hold
// its side back until the blocked call has been interrupted often enough
// (AwaitFirings) instead of guessing with a sleep that a loaded machine
// outlasts.
class InterruptingTimer {
 public:
  explicit InterruptingTimer(long interval_us = 2000) {
    shared_count_->store(0);
    struct sigaction action = {};
    action.sa_handler = [](int) { shared_count_->fetch_add(1, std::memory_order_relaxed); };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, &previous_);
    itimerval timer = {{0, interval_us}, {0, interval_us}};
    setitimer(ITIMER_REAL, &timer, nullptr);
  }
  ~InterruptingTimer() {
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
    // A peer forked for the next timer must not see this one's count.
    shared_count_->store(0);
  }
  InterruptingTimer(const InterruptingTimer &) = delete;
  InterruptingTimer &operator=(const InterruptingTimer &) = delete;

  static int Firings() { return shared_count_->load(std::memory_order_relaxed); }

  // In a forked peer: false if the timer has not fired `count` times within
  // 20 s.
  static bool AwaitFirings(int count) {
    for (int waited_ms = 0; waited_ms < 20000; ++waited_ms) {
      if (Firings() >= count) return true;
      usleep(1000);
    }
    return false;
  }

 private:
  // Mapped when the program starts, so that every child forked later shares
  // it; a mapping made on first use in a child would be the child's alone.
  static std::atomic<int> *MapSharedCount() {
    void *page = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) abort();
    return new (page) std::atomic<int>(0);
  }

  static inline std::atomic<int> *const shared_count_ = MapSharedCount();
  struct sigaction previous_ = {};
};

// SIGPIPE ignored for the life of the object, then restored.
class IgnoringSigpipe {
 public:
  IgnoringSigpipe() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous_);
  }
  ~IgnoringSigpipe() { sigaction(SIGPIPE, &previous_, nullptr); }
  IgnoringSigpipe(const IgnoringSigpipe &) = delete;
  IgnoringSigpipe &operator=(const IgnoringSigpipe &) = delete;

 private:
  struct sigaction previous_ = {};
};

}  // namespace tolvan::test

#endif
