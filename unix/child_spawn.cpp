#include "unix/child_spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "unix/raised_soft_limit.hpp"

namespace tolvan {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDroppedGrace{1000};
// Without a pidfd (out of descriptors) a bounded wait looks this often.
constexpr milliseconds kNapWithoutPidfd{2};
constexpr std::size_t kMostPlaced = 3 + kMostKeptDescriptors;

// Where each of the child's descriptors comes from, worked out before the
// child exists so that it only copies numbers.
struct Placement {
  int source[kMostPlaced];
  int target[kMostPlaced];
  std::size_t count = 0;
  bool needs_null = false;
  // Above every target: sources are copied up here first, so that placing
  // one cannot overwrite another that is still to be placed.
  int floor = STDERR_FILENO + 1;
};

bool PlaceFrom(const ChildPlan &plan, Placement *placement) noexcept {
  if (plan.kept.size() > kMostKeptDescriptors) return false;
  auto add = [placement](int source, int target) {
    placement->source[placement->count] = source;
    placement->target[placement->count] = target;
    ++placement->count;
    placement->needs_null = placement->needs_null || source == kNullDevice;
    placement->floor = std::max(placement->floor, target + 1);
  };
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    const int source = plan.standard[static_cast<std::size_t>(target)];
    if (source < kParentsOwn) return false;
    if (source != kParentsOwn) add(source, target);
  }
  for (const ChildDescriptor &kept : plan.kept) {
    if (kept.source < kNullDevice || kept.target <= STDERR_FILENO ||
        kept.target > kHighestKeptTarget) {
      return false;
    }
    for (std::size_t i = 0; i < placement->count; ++i) {
      if (placement->target[i] == kept.target) return false;
    }
    add(kept.source, kept.target);
  }
  return true;
}

bool HoldsTogether(const ChildPlan &plan) noexcept {
  const bool executes = plan.program.arguments != nullptr &&
                        (plan.program.descriptor >= 0 || plan.program.path != nullptr);
  return executes != static_cast<bool>(plan.run) &&
         (!plan.identity || !plan.identity->groups ||
          plan.identity->groups->size() <= kMostSupplementaryGroups);
}

// vfork lends the child this process's memory until it executes, which
// only a child that makes nothing but system calls may borrow: glibc's
// identity calls reach every thread of the process, and a hook may touch
// anything.
bool MayBorrowMemory(const ChildPlan &plan) noexcept {
  return !plan.run && !plan.confine && !plan.identity;
}

// The signals whose action the child sets back to the default, one bit
// each (signal - 1).
using SignalSet = std::uint64_t;
static_assert(NSIG - 1 <= 64, "one bit per signal");

bool IsIn(SignalSet signals, int signal) noexcept {
  return ((signals >> (signal - 1)) & 1) != 0;
}

// Those not at the default already (a handler, ignored, or flags set), when
// this process has one thread: it has every signal blocked while the child
// is started, so nothing changes an action between this look and the fork,
// and the child then makes a call for each of the few rather than for all
// sixty-four. Another thread could set an action in that time, so the
// child of a process with more threads resets them all.
SignalSet SignalsToReset() noexcept {
  if (__libc_single_threaded == 0) return ~SignalSet(0);
  SignalSet signals = 0;
  struct sigaction current;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (::sigaction(signal, nullptr, &current) == 0 &&
        (current.sa_handler != SIG_DFL || current.sa_flags != 0)) {
      signals |= SignalSet(1) << (signal - 1);
    }
  }
  return signals;
}

// Dispositions first: signals stay blocked (the parent blocked them all
// before starting the child) until no handler of the parent's is left to
// run in the child.
bool ResetSignals(SignalSet signals) noexcept {
  struct sigaction defaults;
  std::memset(&defaults, 0, sizeof defaults);
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    // SIGKILL, SIGSTOP and the C library's own signals refuse with EINVAL.
    if (IsIn(signals, signal) && ::sigaction(signal, &defaults, nullptr) != 0 &&
        errno != EINVAL) {
      return false;
    }
  }
  sigset_t none;
  ::sigemptyset(&none);
  return ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

bool CloseFrom(int first) noexcept {
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return true;
  if (errno != ENOSYS) return false;
  for (int fd = first, end = ::getdtablesize(); fd < end; ++fd) ::close(fd);
  return true;
}

// Every source is copied above the targets, then each copy put on its
// target (dup2 clears close-on-exec), and all else closed. A program
// executed by descriptor keeps it, close-on-exec, on the floor itself.
bool PlaceDescriptors(const Placement &placement, int *program) noexcept {
  int copies[kMostPlaced];
  int null = -1;
  if (placement.needs_null && (null = ::open("/dev/null", O_RDWR | O_CLOEXEC)) < 0) return false;
  for (std::size_t i = 0; i < placement.count; ++i) {
    const int source = placement.source[i] == kNullDevice ? null : placement.source[i];
    copies[i] = ::fcntl(source, F_DUPFD_CLOEXEC, placement.floor);
    if (copies[i] < 0) return false;
  }
  int program_copy = -1;
  if (*program >= 0 && (program_copy = ::fcntl(*program, F_DUPFD_CLOEXEC, placement.floor)) < 0) {
    return false;
  }
  for (std::size_t i = 0; i < placement.count; ++i) {
    if (::dup2(copies[i], placement.target[i]) != placement.target[i]) return false;
  }
  int first_closed = placement.floor;
  if (program_copy >= 0) {
    if (program_copy != placement.floor &&
        ::dup3(program_copy, placement.floor, O_CLOEXEC) != placement.floor) {
      return false;
    }
    *program = placement.floor;
    ++first_closed;
  }
  for (int fd = STDERR_FILENO + 1; fd < placement.floor; ++fd) {
    if (std::find(placement.target, placement.target + placement.count, fd) ==
        placement.target + placement.count) {
      ::close(fd);
    }
  }
  return CloseFrom(first_closed);
}

bool SetLimits(std::span<const ChildLimit> limits) noexcept {
  for (const ChildLimit &limit : limits) {
    const struct rlimit value = {limit.soft, limit.hard};
    if (::setrlimit(limit.resource, &value) != 0) return false;
  }
  return true;
}

// A parent that ended before the death signal was set sent nothing: the
// child has been handed to another process meanwhile.
bool SetDeathSignal(int signal, pid_t parent) noexcept {
  return signal == 0 || (::prctl(PR_SET_PDEATHSIG, signal, 0, 0, 0) == 0 && ::getppid() == parent);
}

// Returns only when the exec failed.
void Execute(const ChildProgram &program, int descriptor) noexcept {
  static char *const kNoEnvironment[] = {nullptr};
  char *const *environment =
      program.environment != nullptr ? program.environment : kNoEnvironment;
  if (descriptor >= 0) {
    ::execveat(descriptor, "", program.arguments, environment, AT_EMPTY_PATH);
  } else {
    ::execve(program.path, program.arguments, environment);
  }
}

// Identity before the death signal, which a change of credentials clears.
// Only async-signal-safe steps unless the plan brings its own.
[[noreturn]] void BecomeChild(const ChildPlan &plan, const Placement &placement,
                              SignalSet signals, pid_t parent) noexcept {
  const int failed = plan.failure_status;
  int program = plan.program.descriptor;
  if (!ResetSignals(signals) || !PlaceDescriptors(placement, &program) || !SetLimits(plan.limits)) {
    ::_exit(failed);
  }
  if (plan.identity) TakeIdentityForGood(*plan.identity);
  if ((plan.no_new_privileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ||
      !SetDeathSignal(plan.death_signal, parent) ||
      (plan.directory != nullptr && ::chdir(plan.directory) != 0)) {
    ::_exit(failed);
  }
  try {
    if (plan.confine && !plan.confine()) ::_exit(failed);
    if (plan.run) ::_exit(plan.run());
  } catch (...) {
    ::_exit(failed);
  }
  Execute(plan.program, program);
  ::_exit(failed);
}

// Until the child executes or exits it runs on this frame's memory, so it
// never returns here.
pid_t StartBorrowingMemory(const ChildPlan &plan, const Placement &placement,
                           SignalSet signals, pid_t parent) noexcept {
  const pid_t pid = ::vfork();
  if (pid == 0) BecomeChild(plan, placement, signals, parent);
  return pid;
}

pid_t StartCopyingMemory(const ChildPlan &plan, const Placement &placement,
                         SignalSet signals, pid_t parent) noexcept {
  const pid_t pid = ::fork();
  if (pid == 0) BecomeChild(plan, placement, signals, parent);
  return pid;
}

milliseconds Now() noexcept {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return milliseconds(static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000);
}

}  // namespace

int SpawnChild(const ChildPlan &plan, Child *child) noexcept {
  Placement placement;
  if (!HoldsTogether(plan) || !PlaceFrom(plan, &placement)) return EINVAL;
  const pid_t parent = ::getpid();
  sigset_t all, saved;
  ::sigfillset(&all);
  if (::pthread_sigmask(SIG_SETMASK, &all, &saved) != 0) return EAGAIN;
  const SignalSet signals = SignalsToReset();
  std::optional<RaisedSoftLimit> processes;
  if (plan.past_soft_process_limit) processes.emplace(RLIMIT_NPROC);
  const pid_t pid = MayBorrowMemory(plan)
                        ? StartBorrowingMemory(plan, placement, signals, parent)
                        : StartCopyingMemory(plan, placement, signals, parent);
  const int error = pid < 0 ? errno : 0;
  processes.reset();
  (void)::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return error;
  *child = Child(pid);
  return 0;
}

Child::Child(Child &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}

Child &Child::operator=(Child &&other) noexcept {
  if (this != &other) {
    int ignored;
    if (running()) (void)End(kDroppedGrace, &ignored);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}

Child::~Child() {
  int ignored;
  if (running()) (void)End(kDroppedGrace, &ignored);
}

pid_t Child::Release() noexcept {
  pidfd_.reset();
  return std::exchange(pid_, -1);
}

int Child::Reaped(int error) noexcept {
  pid_ = -1;
  pidfd_.reset();
  return error;
}

int Child::Wait(int *status) noexcept {
  if (!running()) return ECHILD;
  for (;;) {
    if (::waitpid(pid_, status, 0) == pid_) return Reaped(0);
    if (errno != EINTR) return Reaped(errno);
  }
}

int Child::WaitAtMost(milliseconds bound, int *status) noexcept {
  if (!running()) return ECHILD;
  if (!pidfd_) pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  const milliseconds deadline = Now() + bound;
  for (;;) {
    const pid_t done = ::waitpid(pid_, status, WNOHANG);
    if (done == pid_) return Reaped(0);
    if (done < 0 && errno != EINTR) return Reaped(errno);
    const milliseconds left = deadline - Now();
    if (left.count() <= 0) return ETIMEDOUT;
    struct pollfd ended = {pidfd_.get(), POLLIN, 0};
    const milliseconds nap = pidfd_ ? left : std::min(left, kNapWithoutPidfd);
    (void)::poll(&ended, pidfd_ ? 1 : 0, static_cast<int>(nap.count()));
  }
}

int Child::End(milliseconds grace, int *status) noexcept {
  if (!running()) return ECHILD;
  (void)::kill(pid_, SIGTERM);
  const int error = WaitAtMost(grace, status);
  if (error != ETIMEDOUT) return error;
  (void)::kill(pid_, SIGKILL);
  return Wait(status);
}

}  // namespace tolvan
