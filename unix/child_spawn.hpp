// The one way this library starts a child process. A plan states everything
// the child gets from its parent - its standard descriptors, the few
// descriptors it keeps and at which numbers, its identity with its groups,
// whether it may gain privileges, the signal that ends it with its parent -
// and everything else is taken from it: every other descriptor is closed,
// every signal has its default disposition and none is blocked. The child
// then executes a program, or runs a function of the caller's (a child that
// only computes, confined by the caller's hook).
//
// A Child is the handle on the started process. Dropped while the process
// runs, it asks it to end (SIGTERM), kills it (SIGKILL) when it has not
// ended within a second, and reaps it, so no child of ours outlives its
// handle by more than that or is left a zombie.
#ifndef TOLVAN_UNIX_CHILD_SPAWN_HPP
#define TOLVAN_UNIX_CHILD_SPAWN_HPP

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>

#include "unix/privilege.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan {

// Sources of a child's descriptor besides a descriptor of this process.
// /dev/null, opened for reading and writing.
inline constexpr int kNullDevice = -1;
// For a standard descriptor: whatever this process has at that number
// (nothing, when it has nothing there), as it is.
inline constexpr int kParentsOwn = -2;

// One descriptor of this process that the child keeps, and the number it
// has there (above the standard descriptors, at most kHighestKeptTarget:
// the numbers between are closed one by one). Kept descriptors lose their
// close-on-exec flag in the child.
struct ChildDescriptor {
  int source = kNullDevice;
  int target = -1;
};
inline constexpr std::size_t kMostKeptDescriptors = 8;
inline constexpr int kHighestKeptTarget = 63;

struct ChildLimit {
  int resource = 0;
  rlim_t soft = 0;
  rlim_t hard = 0;
};

// A program to execute: by its open descriptor when descriptor is one
// (execveat, so that the file checked is the file run), by path otherwise.
struct ChildProgram {
  int descriptor = -1;
  const char *path = nullptr;
  char *const *arguments = nullptr;
  // nullptr: an empty environment.
  char *const *environment = nullptr;
};

struct ChildPlan {
  // What the child has at 0, 1 and 2: a descriptor of this process,
  // kNullDevice or kParentsOwn.
  std::array<int, 3> standard = {kNullDevice, kNullDevice, kNullDevice};
  std::span<const ChildDescriptor> kept = {};
  // Set before the identity changes, so that root may also raise a limit.
  std::span<const ChildLimit> limits = {};
  // Nothing: the child keeps this process's identity. Setting the groups
  // or another user's ids takes root: a process that holds it only at hand
  // starts the child inside the RootScope that names why.
  std::optional<Identity> identity = std::nullopt;
  bool no_new_privileges = true;
  // 0 for none. It is sent when the thread that started the child ends.
  int death_signal = SIGKILL;
  // nullptr: this process's working directory.
  const char *directory = "/";
  // Counts the new process against the hard limit on the user's processes
  // rather than this process's soft one, which also counts every thread of
  // the user's desktop; the child keeps the raised soft limit.
  bool past_soft_process_limit = false;
  // The exit status of a child whose preparation, confinement or exec
  // failed.
  int failure_status = 127;
  // Runs last before the program or function, after the identity and
  // no-new-privileges are set (a seccomp filter, say); false ends the child
  // with failure_status.
  std::function<bool()> confine = nullptr;
  // Exactly one of the two: a program, or a function whose result is the
  // child's exit status.
  ChildProgram program = {};
  std::function<int()> run = nullptr;
};

class Child {
 public:
  Child() noexcept = default;
  Child(Child &&other) noexcept;
  Child &operator=(Child &&other) noexcept;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child();

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // True until the process is reaped or released.
  [[nodiscard]] bool running() const noexcept { return pid_ > 0; }

  // Hands the process to the caller, who reaps it.
  [[nodiscard]] pid_t Release() noexcept;

  // Each wait returns 0 once the child ended and was reaped (its wait
  // status stored), or the errno of the wait that failed: the child then
  // counts as gone too (ECHILD when this process ignores SIGCHLD and the
  // kernel reaped it).

  // Waits for the child to end by itself, however long that takes.
  [[nodiscard]] int Wait(int *status) noexcept;
  // Waits up to bound for the child to end by itself; ETIMEDOUT, and the
  // child still running, when it did not.
  [[nodiscard]] int WaitAtMost(std::chrono::milliseconds bound, int *status) noexcept;
  // Asks the child to end (SIGTERM), kills it (SIGKILL) when it has not
  // ended within grace, and reaps it. A child this process may not signal
  // (it made root its real user) is waited for however long it runs.
  int End(std::chrono::milliseconds grace, int *status) noexcept;

 private:
  friend int SpawnChild(const ChildPlan &plan, Child *child) noexcept;
  explicit Child(pid_t pid) noexcept : pid_(pid) {}
  int Reaped(int error) noexcept;

  pid_t pid_ = -1;
  // Opened at the first bounded wait, to sleep until the child ends.
  UniqueFd pidfd_;
};

// Starts the child the plan describes into *child. 0, or the errno of the
// step that failed in this process (EINVAL for a plan that does not hold
// together); a step that fails in the child ends it with the plan's
// failure_status. A plan that only executes a program with this process's
// identity and no hook starts it with vfork, so that its cost does not grow
// with this process's memory; any other plan uses fork.
[[nodiscard]] int SpawnChild(const ChildPlan &plan, Child *child) noexcept;

}  // namespace tolvan

#endif
