/*
 * Tests that a spawned child gets exactly what its plan gives and nothing of its parent. When the
 * test binary is run with TOLVAN_CHILD_SPAWN_REPORT set, it writes a report of its inherited state
 * to standard output and exits before any test runs; the function path calls the same report
 * builder inside the forked child. SpawnAndCompare disturbs the parent, spawns, reads the report
 * through a pipe and compares it with a string built from the plan. Each case runs inside
 * RunInChild, so the disturbed signals, variables and descriptors stay out of the test runner.
 */
#include "unix/child_spawn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/child_process.hpp"
#include "tests/support/descriptors.hpp"

extern char **environ;

namespace {

using std::chrono::milliseconds;
using tolvan::Child;
using tolvan::ChildPlan;
using tolvan::SpawnChild;
using tolvan::UniqueFd;
using tolvan::test::ChildSucceeded;
using tolvan::test::RunInChild;

// The descriptor number the kept pipe's read end must appear as in the child, listed in the
// expected report as "5=<dev:ino>".
constexpr int kKeptTarget = 5;
constexpr char kReportVariable[] = "TOLVAN_CHILD_SPAWN_REPORT=1";
// Given as the supplementary groups only when root; the expected report lists them as "4 65534".
constexpr gid_t kGroups[] = {65534, 4};

// Names a descriptor so that the child and the parent can compare it: "closed" when fstat fails,
// "null" for character device 1:3, otherwise device and inode, which are the same for one open
// file in both processes.
std::string Describe(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return "closed";
  if (S_ISCHR(info.st_mode) && info.st_rdev == makedev(1, 3)) return "null";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Default with any of these flags is reported apart from plain default, so the SA_NOCLDSTOP that
// the parent puts on SIGCHLD shows up if the child keeps it.
std::string Disposition(int signal) {
  constexpr int kFlags = SA_NOCLDSTOP | SA_NOCLDWAIT | SA_SIGINFO | SA_ONSTACK | SA_RESTART |
                         SA_NODEFER | SA_RESETHAND;
  struct sigaction action;
  sigaction(signal, nullptr, &action);
  if (action.sa_handler == SIG_DFL) {
    return (action.sa_flags & kFlags) == 0 ? "default" : "default with flags";
  }
  return action.sa_handler == SIG_IGN ? "ignored" : "handled";
}

// What a child has of its parent, as one line per trait. Standard output is
// where the report goes, so it is not described.
std::string Inherited(const char *confinement) {
  std::string report = "fds";
  DIR *listing = opendir("/proc/self/fd");
  while (dirent *entry = readdir(listing)) {
    const int fd = atoi(entry->d_name);
    // Skips "." and ".." and the descriptor opendir itself holds, which exists only while listing.
    if (entry->d_name[0] == '.' || fd == dirfd(listing)) continue;
    report += " " + std::to_string(fd);
    if (fd != STDOUT_FILENO) report += "=" + Describe(fd);
    // The expected report has no "(cloexec)", so any close-on-exec descriptor still open in the
    // function child makes the comparison fail.
    if (fcntl(fd, F_GETFD) & FD_CLOEXEC) report += "(cloexec)";
  }
  closedir(listing);
  sigset_t blocked;
  sigprocmask(SIG_SETMASK, nullptr, &blocked);
  // Only SIGHUP is checked, the one signal DisturbTheParent blocks.
  report += "\nblocked " + std::string(sigismember(&blocked, SIGHUP) ? "SIGHUP" : "none");
  report += "\nSIGUSR1 " + Disposition(SIGUSR1) + ", SIGUSR2 " + Disposition(SIGUSR2) +
            ", SIGRTMIN " + Disposition(SIGRTMIN) + ", SIGCHLD " + Disposition(SIGCHLD);
  report += "\nno_new_privs " + std::to_string(prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
  int death = 0;
  prctl(PR_GET_PDEATHSIG, &death);
  report += "\ndeath signal " + std::to_string(death);
  uid_t r, e, s;
  gid_t gr, ge, gs;
  getresuid(&r, &e, &s);
  getresgid(&gr, &ge, &gs);
  gid_t groups[64];
  // At most 64 groups; on failure count is -1 and none are listed.
  const int count = getgroups(64, groups);
  report += "\nids " + std::to_string(r) + "," + std::to_string(e) + "," + std::to_string(s) +
            " groups " + std::to_string(gr) + "," + std::to_string(ge) + "," +
            std::to_string(gs) + " supplementary";
  for (int i = 0; i < count; ++i) report += " " + std::to_string(groups[i]);
  char directory[64] = "";
  report += "\ndirectory " + std::string(getcwd(directory, sizeof directory));
  struct rlimit cpu;
  getrlimit(RLIMIT_CPU, &cpu);
  report += "\ncpu " + std::to_string(cpu.rlim_cur) + "/" + std::to_string(cpu.rlim_max);
  report += "\nenvironment";
  // Only the variables this test sets: the run's own environment (a CI
  // script's exports) is not the plan's business.
  for (char **variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text(*variable);
    if (text.starts_with("TOLVAN_PARENT_ONLY=") || text.starts_with("TOLVAN_CHILD_SPAWN_REPORT=")) {
      report += std::string(" ") + *variable;
    }
  }
  // The confinement line tells the executed child from the function child.
  return report + "\n" + confinement + "\n";
}

// Returns 0 only when the whole report went out in one write; the child exits with this value.
int WriteReport(const std::string &report) {
  return write(STDOUT_FILENO, report.data(), report.size()) ==
                 static_cast<ssize_t>(report.size())
             ? 0
             : 1;
}

// The test program executed as the child: it reports before the tests
// start.
[[maybe_unused]] const bool kReportedAsChild = [] {
  // The static initializer runs before main, so the executed copy reports and leaves through _exit
  // without starting any test or running static destructors.
  const char *asked = getenv("TOLVAN_CHILD_SPAWN_REPORT");
  if (asked != nullptr) _exit(WriteReport(Inherited("executed")));
  return false;
}();

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

// The parent's state that no child should see: a blocked and an ignored
// signal, a handler, an ignored real-time signal, the default action with
// a flag, a variable, a descriptor without close-on-exec.
void DisturbTheParent() {
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  sigprocmask(SIG_BLOCK, &hup, nullptr);
  signal(SIGUSR1, SIG_IGN);
  // A handler cannot survive exec, but a forked function child would keep it unless the spawn
  // resets it.
  signal(SIGUSR2, [](int) {});
  signal(SIGRTMIN, SIG_IGN);
  struct sigaction no_stop_reports = {};
  no_stop_reports.sa_handler = SIG_DFL;
  no_stop_reports.sa_flags = SA_NOCLDSTOP;
  sigaction(SIGCHLD, &no_stop_reports, nullptr);
  setenv("TOLVAN_PARENT_ONLY", "1", 1);
  (void)open("/dev/zero", O_RDONLY);
}

// Starts a child of a disturbed parent that reports what it got; empty
// when that was the plan and nothing else. threaded: another thread of the
// parent lives while the child is started.
std::string SpawnAndCompare(bool executes, bool threaded) {
  // Only root can switch the function child to 65534.
  const bool root = geteuid() == 0;
  DisturbTheParent();
  // The spawned pipe's write end stays open during SpawnChild, so the other thread is still alive
  // then; closing it lets that thread's read return.
  tolvan::test::Pipe spawned = tolvan::test::MakePipe();
  std::thread other;
  if (threaded) {
    other = std::thread([&spawned] {
      // Waits for the child to be started; what it reads does not matter.
      char byte;
      if (read(spawned.read.get(), &byte, 1) < 0) return;
    });
  }
  tolvan::test::Pipe report = tolvan::test::MakePipe();
  tolvan::test::Pipe kept = tolvan::test::MakePipe();
  // The program is executed through this descriptor of the test binary itself.
  const UniqueFd self(open("/proc/self/exe", O_PATH | O_CLOEXEC));
  char *arguments[] = {const_cast<char *>("child"), nullptr};
  char *environment[] = {const_cast<char *>(kReportVariable), nullptr};
  const tolvan::ChildDescriptor keep[] = {{kept.read.get(), kKeptTarget}};
  const tolvan::ChildLimit limits[] = {{RLIMIT_CPU, 30, 40}};
  ChildPlan plan;
  // Input from the null device, output to the report pipe and the parent's own standard error,
  // which the expected string describes as "2=" plus the parent's Describe.
  plan.standard = {tolvan::kNullDevice, report.write.get(), tolvan::kParentsOwn};
  plan.kept = keep;
  plan.death_signal = SIGUSR1;
  plan.limits = limits;
  std::string confined_as = "not confined";
  if (executes) {
    plan.program = {.descriptor = self.get(), .arguments = arguments,
                    .environment = environment};
  } else {
    // confine fills confined_as in the child's memory before run reads it; the expected line shows
    // confine runs after the identity switch, with no_new_privs already 1.
    plan.run = [&] { return WriteReport(Inherited(confined_as.c_str())); };
    plan.confine = [&] {
      confined_as = "confined as " + std::to_string(geteuid()) + " with no_new_privs " +
                    std::to_string(prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
      return true;
    };
    if (root) plan.identity = tolvan::Identity{65534, 65534, kGroups};
  }
  Child child;
  const int error = SpawnChild(plan, &child);
  spawned.write.reset();
  if (other.joinable()) other.join();
  if (error != 0) return "spawn failed: " + std::string(strerror(error));
  // Drops the parent's write end so ReadAll ends once the child exits.
  report.write.reset();
  const std::string got = ReadAll(report.read.get());
  int status = 0;
  if (child.Wait(&status) != 0 || status != 0) return "child status " + std::to_string(status);

  // Only a function child spawned as root changes ids; an executed program keeps the parent's.
  const bool changed = !executes && root;
  std::string supplementary;
  gid_t groups[64];
  for (int i = 0, n = getgroups(64, groups); i < n; ++i) {
    supplementary += " " + std::to_string(groups[i]);
  }
  const std::string user = changed ? "65534" : std::to_string(getuid());
  const std::string group = changed ? "65534" : std::to_string(getgid());
  // The executed child's environment holds just the plan's variable, the function child keeps the
  // parent's; both must start in "/" with the given CPU limits.
  const std::string expected =
      "fds 0=null 1 2=" + Describe(STDERR_FILENO) + " " + std::to_string(kKeptTarget) + "=" +
      Describe(kept.read.get()) + "\nblocked none\nSIGUSR1 default, SIGUSR2 default, " +
      "SIGRTMIN default, SIGCHLD default\nno_new_privs 1\ndeath signal " + std::to_string(SIGUSR1) +
      "\nids " + user + "," + user + "," + user + " groups " + group + "," + group + "," +
      group + " supplementary" + (changed ? " 4 65534" : supplementary) +
      "\ndirectory /\ncpu 30/40\nenvironment" +
      (executes ? " TOLVAN_CHILD_SPAWN_REPORT=1\nexecuted\n"
                  : " TOLVAN_PARENT_ONLY=1\nconfined as " + user + " with no_new_privs 1\n");
  return got == expected ? std::string() : "got:\n" + got + "expected:\n" + expected;
}

TEST(ChildSpawn, TheChildHasWhatThePlanGivesAndNothingElse) {
  for (const bool threaded : {false, true}) {
    const char *parent = threaded ? " of a parent with two threads" : "";
    EXPECT_TRUE(ChildSucceeded(RunInChild([=] { return SpawnAndCompare(true, threaded); })))
        << "a program (vfork)" << parent;
    EXPECT_TRUE(ChildSucceeded(RunInChild([=] { return SpawnAndCompare(false, threaded); })))
        << "a function (fork)" << parent;
  }
}

// A child that ignores SIGTERM, ended by End or by dropping its handle;
// empty when it was killed after its grace and reaped.
std::string EndAChildThatIgnoresTheRequest(bool dropped) {
  // The child writes "r" only after ignoring SIGTERM, so the ending cannot race that setup.
  tolvan::test::Pipe ready = tolvan::test::MakePipe();
  ChildPlan plan;
  plan.standard = {tolvan::kNullDevice, ready.write.get(), tolvan::kNullDevice};
  plan.run = [] {
    signal(SIGTERM, SIG_IGN);
    if (write(STDOUT_FILENO, "r", 1) != 1) return 1;
    // Only SIGKILL can end this loop.
    for (;;) pause();
  };
  std::string report;
  const auto started = std::chrono::steady_clock::now();
  {
    // Leaving this scope destroys the handle; in the dropped case the destructor must do the
    // killing and reaping.
    Child child;
    if (SpawnChild(plan, &child) != 0) return std::string("spawn failed");
    ready.write.reset();
    char byte;
    if (read(ready.read.get(), &byte, 1) != 1) return std::string("child not ready");
    int status = 0;
    // Waiting 50 ms on a child that never exits must time out and leave it running.
    if (child.WaitAtMost(milliseconds(50), &status) != ETIMEDOUT || !child.running()) {
      report += "a running child counted as ended\n";
    }
    if (!dropped) {
      if (child.End(milliseconds(200), &status) != 0 || !WIFSIGNALED(status) ||
          WTERMSIG(status) != SIGKILL || child.running()) {
        report += "not killed: status " + std::to_string(status) + "\n";
      }
    }
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // Measured from before the spawn: the dropped handle must allow at least 1000 ms, End at least
  // its 200 ms grace.
  if (took < milliseconds(dropped ? 1000 : 200)) report += "killed before its grace\n";
  // With no child left, running or zombie, waitpid reports ECHILD; this process has no other
  // children.
  if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) report += "not reaped\n";
  return report;
}

TEST(ChildSpawn, EndingAChildThatIgnoresTheRequestKillsAndReapsIt) {
  EXPECT_TRUE(ChildSucceeded(RunInChild([] { return EndAChildThatIgnoresTheRequest(false); })))
      << "ended";
  EXPECT_TRUE(ChildSucceeded(RunInChild([] { return EndAChildThatIgnoresTheRequest(true); })))
      << "dropped";
}

}  // namespace
