/*
 * Tests TolvanSecDestroyInheritedEnvironment, which resets the process state a tool inherits from
 * its caller, such as the arguments, environment, descriptors, signals, umask, limits, working
 * directory and timers. Each test runs it in a child through RunInChild, since the changes cannot
 * be undone. The child returns a report built from Fail lines, which stays empty when every check
 * passes. The flags name the steps to preserve, so Only() clears the bits of the steps under test.
 * MakeOddState sets up an unusual inheritance, and the Check helpers read the result back through
 * /proc and system calls, comparing limits against kTable.
 */
#include "unix/destroy_inherited_environment.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "unix/tool_data_limit.hpp"
#include "tests/support/child_process.hpp"

extern char **environ;

namespace {

using tolvan::test::ChildSucceeded;
using tolvan::test::RunInChild;

// All preserve bits together; Only(steps) clears just the given ones, so Only(kPreserveSignals)
// runs the signal step alone.
constexpr uint32_t kPreserveAll = 0x3FF;

// Runs only the steps whose bits are given.
uint32_t Only(uint32_t steps) { return kPreserveAll & ~steps; }

// Each failure becomes one line of the report, so several failures stay apart.
std::string Fail(const std::string &what) { return what + "\n"; }

// Lists /proc/self/fd without the dot entries and without the descriptor opendir itself holds,
// which would otherwise show up as an extra open one; the list is empty if /proc cannot be opened.
std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = dirfd(dir);
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  // One byte is kept back and the returned length is used, since readlink does not terminate the
  // string; the result is empty on failure.
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length < 0) return "";
  return std::string(buffer, size_t(length));
}

mode_t CurrentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

std::string WorkingDirectory() {
  char buffer[PATH_MAX];
  return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// Armed if either the remaining time or the reload interval is non-zero.
bool TimerArmed(int which) {
  struct itimerval value;
  getitimer(which, &value);
  return value.it_value.tv_sec != 0 || value.it_value.tv_usec != 0 ||
         value.it_interval.tv_sec != 0 || value.it_interval.tv_usec != 0;
}

void IgnoredHandler(int) {}

// Everything a caller can hand the tool, made odd.
struct OddState {
  std::vector<int> extra_fds;
};

// Sets each kind of inherited state to something the reset must change and returns the extra
// descriptors it managed to open.
OddState MakeOddState() {
  OddState state;
  static char kEntry1[] = "LD_PRELOAD=/tmp/evil.so";
  static char kEntry2[] = "NO_EQUALS_SIGN";
  static char kEntry3[] = "GCONV_PATH=/tmp";
  static char kEntry4[] = "=empty-name";
  static char *kEnvironment[] = {kEntry1, kEntry2, kEntry3, kEntry4, nullptr};
  // environ now points at static storage that holds an entry without '=' and one with an empty
  // name.
  environ = kEnvironment;

  // The open-file limit is raised to 20000 only long enough to duplicate standard input onto high
  // numbers; only the duplications that succeeded are recorded.
  struct rlimit many = {20000, 20000};
  setrlimit(RLIMIT_NOFILE, &many);
  for (int fd : {3, 7, 100, 1023, 5000, 19999}) {
    if (dup2(0, fd) == fd) state.extra_fds.push_back(fd);
  }
  // Above the soft limit the caller leaves the tool with.
  struct rlimit few = {1024, 20000};
  setrlimit(RLIMIT_NOFILE, &few);

  signal(SIGINT, SIG_IGN);
  signal(SIGUSR1, IgnoredHandler);
  signal(SIGHUP, SIG_IGN);
  signal(SIGRTMIN + 2, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGCHLD);
  sigaddset(&blocked, SIGRTMAX);
  // The blocked set includes a real-time signal, and the signal step must unblock all of them.
  sigprocmask(SIG_BLOCK, &blocked, nullptr);

  umask(0);
  // In the child; the odd state is the test's premise.
  if (chdir("/tmp") != 0) _exit(125);

  // The timers are set 100 seconds out with a 100-second interval, so they are armed but do not
  // fire during the test.
  struct itimerval far = {{100, 0}, {100, 0}};
  setitimer(ITIMER_REAL, &far, nullptr);
  setitimer(ITIMER_VIRTUAL, &far, nullptr);
  setitimer(ITIMER_PROF, &far, nullptr);

  struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_CORE, &unlimited);
  struct rlimit tiny_processes = {5, 5};
  // An unlimited core size and a process limit of 5 are values the limit step must replace where
  // it may.
  setrlimit(RLIMIT_NPROC, &tiny_processes);
  return state;
}

// Reports each catchable signal whose handler is not SIG_DFL and each signal still blocked.
std::string CheckSignalsReset() {
  std::string report;
  for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
    // SIGKILL and SIGSTOP cannot have their disposition changed, and the numbers from 32 up to
    // SIGRTMIN lie between the standard and the real-time signals, so they are skipped.
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    if (signal_number > 31 && signal_number < SIGRTMIN) continue;
    struct sigaction action;
    if (sigaction(signal_number, nullptr, &action) != 0) continue;
    if (action.sa_handler != SIG_DFL)
      report += Fail("signal " + std::to_string(signal_number) + " not default");
  }
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
    if (sigismember(&mask, signal_number) == 1)
      report += Fail("signal " + std::to_string(signal_number) + " blocked");
  }
  return report;
}

struct LimitRow {
  int resource;
  rlim_t soft;
  rlim_t hard;
};

// The soft and hard limits the reset aims for; CheckLimits derives the values actually expected
// from these and from what the process may set.
constexpr LimitRow kTable[] = {
    {RLIMIT_CPU, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_FSIZE, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_DATA, tolvan::kToolDataLimit, RLIM_INFINITY},
    {RLIMIT_STACK, 524288, 67108864},
    {RLIMIT_CORE, 0, RLIM_INFINITY},
    {RLIMIT_AS, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_MEMLOCK, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_NPROC, 100, RLIM_INFINITY},
    {RLIMIT_NOFILE, 256, RLIM_INFINITY},
};

using Limits = std::vector<struct rlimit>;

// Read in kTable order, so entry i belongs to row i.
Limits CurrentLimits() {
  Limits limits;
  for (const LimitRow &row : kTable) {
    struct rlimit limit;
    getrlimit(row.resource, &limit);
    limits.push_back(limit);
  }
  return limits;
}

bool SameLimits(const Limits &one, const Limits &other) {
  return std::equal(one.begin(), one.end(), other.begin(), other.end(),
                    [](const struct rlimit &a, const struct rlimit &b) {
                      return a.rlim_cur == b.rlim_cur && a.rlim_max == b.rlim_max;
                    });
}

// Parses the hexadecimal CapEff mask from /proc/self/status and tests the capability's bit; a
// missing file or line reads as no capability.
bool HasCapability(int capability) {
  FILE *status = fopen("/proc/self/status", "re");
  if (status == nullptr) return false;
  char line[256];
  unsigned long long effective = 0;
  while (fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "CapEff: %llx", &effective) == 1) break;
  }
  fclose(status);
  return (effective >> capability) & 1;
}

// The kernel's ceiling for open files, read from /proc/sys/fs/nr_open, with 1 << 20 used when the
// file is missing or unreadable.
rlim_t OpenFileCeiling() {
  FILE *file = fopen("/proc/sys/fs/nr_open", "re");
  unsigned long long ceiling = 1 << 20;
  if (file != nullptr) {
    if (std::fscanf(file, "%llu", &ceiling) != 1) ceiling = 1 << 20;
    fclose(file);
  }
  return ceiling;
}

// The table's hard limit where this process may set it, else the inherited
// one; the table's soft limit, never above the hard one.
std::string CheckLimits(const Limits &inherited) {
  constexpr int kCapSysResource = 24;
  const bool root = geteuid() == 0;
  const bool can_raise = root && HasCapability(kCapSysResource);
  std::string report;
  Limits now = CurrentLimits();
  for (size_t i = 0; i < std::size(kTable); ++i) {
    const LimitRow &row = kTable[i];
    // An unlimited NOFILE hard limit exceeds nr_open, so even a privileged process cannot raise it
    // there.
    const bool above_ceiling = row.resource == RLIMIT_NOFILE && row.hard > OpenFileCeiling();
    // Worked case: as root with NOFILE inherited at {1024, 20000}, the row's unlimited hard limit
    // is above 20000 and above the ceiling, so it cannot be set; the hard limit stays 20000 and
    // the soft one becomes min(256, 20000) = 256.
    const bool settable =
        root && (row.hard <= inherited[i].rlim_max || (can_raise && !above_ceiling));
    const rlim_t hard = settable ? row.hard : inherited[i].rlim_max;
    const rlim_t soft = std::min(row.soft, hard);
    const std::string name = std::to_string(row.resource);
    if (now[i].rlim_cur != soft) report += Fail("soft limit of resource " + name);
    if (now[i].rlim_max != hard) report += Fail("hard limit of resource " + name);
  }
  // The process must also be left not dumpable.
  if (prctl(PR_GET_DUMPABLE) != 0) report += Fail("still dumpable");
  return report;
}

std::string CheckDescriptorsAre(const std::vector<int> &expected) {
  std::vector<int> open = OpenDescriptors();
  if (open == expected) return "";
  std::string listed;
  for (int fd : open) listed += std::to_string(fd) + " ";
  return Fail("open descriptors: " + listed);
}

bool RunningAsRoot() { return geteuid() == 0; }

// The call as the tool makes it, preserving only the standard descriptors, so every other step
// runs against the odd state.
TEST(DestroyInheritedEnvironment, AsTheToolCallsItResetsEverythingButTheStandardDescriptors) {
  EXPECT_TRUE(ChildSucceeded(RunInChild([] {
    MakeOddState();
    const Limits inherited = CurrentLimits();
    static char kOddName[] = "not-the-real-path";
    char *argv[] = {kOddName, nullptr};
    OSStatus status = TolvanSecDestroyInheritedEnvironment(kPreserveStandardDescriptors, argv);
    if (status != noErr) return Fail("status " + std::to_string(status));
    std::string report;
    // argv[0] must now hold the executable's real path instead of the name passed in.
    if (ExecutablePath() != argv[0]) report += Fail(std::string("argv[0] is ") + argv[0]);
    if (environ != nullptr && environ[0] != nullptr) report += Fail("environment not empty");
    if (getenv("LD_PRELOAD") != nullptr) report += Fail("LD_PRELOAD still set");
    report += CheckDescriptorsAre({0, 1, 2});
    report += CheckSignalsReset();
    if (CurrentUmask() != 077) report += Fail("umask");
    report += CheckLimits(inherited);
    if (WorkingDirectory() != "/") report += Fail("working directory " + WorkingDirectory());
    for (int which : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
      if (TimerArmed(which)) report += Fail("timer " + std::to_string(which) + " armed");
    }
    return report;
  })));
}

TEST(DestroyInheritedEnvironment, PreservingEverythingChangesNothingAndNeedsNoArguments) {
  // Both kPreserveAll and all 32 bits set must skip every step; the null argument vector is
  // accepted because the argv[0] step does not run.
  for (uint32_t flags : {kPreserveAll, 0xFFFFFFFFu}) {
    EXPECT_TRUE(ChildSucceeded(RunInChild([flags] {
      OddState state = MakeOddState();
      // The environ pointer itself is kept so the check catches an environment that was replaced
      // or copied, not only one that was emptied.
      char **environment = environ;
      std::vector<int> fds = OpenDescriptors();
      const Limits limits = CurrentLimits();
      OSStatus status = TolvanSecDestroyInheritedEnvironment(flags, nullptr);
      if (status != noErr) return Fail("status " + std::to_string(status));
      std::string report;
      if (environ != environment || getenv("LD_PRELOAD") == nullptr) report += Fail("environment");
      report += CheckDescriptorsAre(fds);
      // signal returns the previous disposition, which must still be the SIG_IGN set by
      // MakeOddState.
      if (signal(SIGINT, SIG_DFL) != SIG_IGN) report += Fail("SIGINT disposition");
      if (CurrentUmask() != 0) report += Fail("umask");
      if (WorkingDirectory() != "/tmp") report += Fail("working directory");
      if (!TimerArmed(ITIMER_REAL)) report += Fail("timer disarmed");
      // Compared with what the odd state could set: under sudo, for one,
      // the hard core limit is 0 and stays so.
      if (!SameLimits(CurrentLimits(), limits)) report += Fail("resource limits");
      return report;
    })));
  }
}

TEST(DestroyInheritedEnvironment, EmptiesEveryEnvironmentWhateverItsEntriesLookLike) {
  const std::string long_name = std::string(5000, 'N') + "=value";
  const std::vector<std::vector<std::string>> cases = {
      {"NO_EQUALS_SIGN"},
      {"=value-without-name"},
      {"A=1", "B", "C=3"},
      {long_name, "SHORT=1"},
      {"A=1", "A=2", "A"},
      {"LD_PRELOAD=/tmp/x.so", "LD_LIBRARY_PATH=/tmp", "GCONV_PATH=/tmp",
       "GLIBC_TUNABLES=glibc.malloc.check=3", "NLSPATH=/tmp/%N", "TMPDIR=/tmp", "PATH=/tmp",
       "LC_ALL=../../../tmp/%n"},
  };
  for (const auto &entries : cases) {
    EXPECT_TRUE(ChildSucceeded(RunInChild(
        [&entries] {
          std::vector<char *> environment;
          for (const std::string &entry : entries) environment.push_back(strdup(entry.c_str()));
          environment.push_back(nullptr);
          environ = environment.data();
          OSStatus status =
              TolvanSecDestroyInheritedEnvironment(Only(kPreserveEnvironment), nullptr);
          if (status != noErr) return Fail("status " + std::to_string(status));
          if (environ != nullptr && environ[0] != nullptr)
            return Fail(std::string("left ") + environ[0]);
          return std::string();
        },
        10)))
        << entries.front();
  }
  // An environment that setenv has already moved to the heap.
  EXPECT_TRUE(ChildSucceeded(RunInChild([] {
    clearenv();
    for (int i = 0; i < 200; ++i) setenv(("VARIABLE_" + std::to_string(i)).c_str(), "x", 1);
    OSStatus status = TolvanSecDestroyInheritedEnvironment(Only(kPreserveEnvironment), nullptr);
    if (status != noErr) return Fail("status " + std::to_string(status));
    if (getenv("VARIABLE_7") != nullptr) return Fail("VARIABLE_7 left");
    return std::string();
  })));
}

TEST(DestroyInheritedEnvironment, ReplacesArgv0ButRefusesAnEmptyArgumentVector) {
  EXPECT_TRUE(ChildSucceeded(RunInChild([] {
    static char kName[] = "./relative/odd";
    static char kArgument[] = "--self-repair";
    char *argv[] = {kName, kArgument, nullptr};
    OSStatus status = TolvanSecDestroyInheritedEnvironment(Only(kPreserveArgv0), argv);
    if (status != noErr) return Fail("status " + std::to_string(status));
    if (ExecutablePath() != argv[0]) return Fail(std::string("argv[0] is ") + argv[0]);
    // Only argv[0] may change: the second pointer and the terminator must stay as they were.
    if (argv[1] != kArgument || argv[2] != nullptr) return Fail("other arguments touched");
    return std::string();
  })));
  EXPECT_TRUE(ChildSucceeded(RunInChild([] {
    // An empty vector has nullptr as its first entry; it must be refused with paramErr and that
    // entry left null.
    char *empty[] = {nullptr, nullptr};
    if (TolvanSecDestroyInheritedEnvironment(Only(kPreserveArgv0), empty) != paramErr) {
      return Fail("empty vector accepted");
    }
    if (empty[0] != nullptr) return Fail("terminator overwritten");
    if (TolvanSecDestroyInheritedEnvironment(Only(kPreserveArgv0), nullptr) != paramErr) {
      return Fail("null vector accepted");
    }
    return std::string();
  })));
}

TEST(DestroyInheritedEnvironment, ClosesDescriptorsThatAreNotOpenWithoutFailing) {
  EXPECT_TRUE(ChildSucceeded(RunInChild([] {
    // Descriptor 1 is closed first, so the step meets a closed standard descriptor and must still
    // report noErr.
    close(1);
    OSStatus status = TolvanSecDestroyInheritedEnvironment(
        Only(kPreserveStandardDescriptors | kPreserveOtherDescriptors), nullptr);
    if (status != noErr) return Fail("status " + std::to_string(status));
    // With neither standard nor other descriptors preserved, nothing may remain open.
    return CheckDescriptorsAre({});
  })));
}

TEST(DestroyInheritedEnvironment, ClosesThousandsOfDescriptorsAlsoAboveTheOpenFileLimit) {
  EXPECT_TRUE(ChildSucceeded(RunInChild([] {
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // The soft limit is raised to the hard one, capped at 1 << 20, and must reach at least 4096
    // for the descriptors opened below.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1 << 20);
    if (limit.rlim_cur < 4096 || setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return Fail("cannot have 4096 descriptors");
    }
    const int highest = int(limit.rlim_cur) - 1;
    // Descriptors 3 to 2999, and the highest one allowed, are all duplicates of standard input.
    for (int fd = 3; fd < 3000; ++fd) dup2(0, fd);
    if (dup2(0, highest) != highest) return Fail("cannot open the highest descriptor");
    // Lowering the soft limit to 64 leaves nearly all of them above it, so the closing must not
    // stop at the soft limit.
    limit.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &limit);
    OSStatus status =
        TolvanSecDestroyInheritedEnvironment(Only(kPreserveOtherDescriptors), nullptr);
    if (status != noErr) return Fail("status " + std::to_string(status));
    return CheckDescriptorsAre({0, 1, 2});
  })));
}

TEST(DestroyInheritedEnvironment, ResetsIgnoredHandledAndBlockedSignals) {
  EXPECT_TRUE(ChildSucceeded(RunInChild([] {
    MakeOddState();
    OSStatus status = TolvanSecDestroyInheritedEnvironment(Only(kPreserveSignals), nullptr);
    if (status != noErr) return Fail("status " + std::to_string(status));
    return CheckSignalsReset();
  })));
}

TEST(DestroyInheritedEnvironment, ANiceValueOfMinusOneIsNotAFailure) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to lower the nice value";
  EXPECT_TRUE(ChildSucceeded(RunInChild([] {
    if (setpriority(PRIO_PROCESS, 0, -1) != 0) return Fail("cannot set nice -1");
    // getpriority returns -1 both for this nice value and on error, and the step under test must
    // not take the nice value for a failure.
    errno = 0;
    OSStatus status = TolvanSecDestroyInheritedEnvironment(Only(kPreserveNice), nullptr);
    if (status != noErr) return Fail("status " + std::to_string(status));
    errno = 0;
    if (getpriority(PRIO_PROCESS, 0) != -1) return Fail("priority changed");
    return std::string();
  })));
}

TEST(DestroyInheritedEnvironment, WithoutRootOnlyTheSoftLimitsChange) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to take another user's identity";
  EXPECT_TRUE(ChildSucceeded(RunInChild([] {
    // NOFILE at 4096/4096, and a stack with an 8 MiB soft limit under an unlimited hard one, are
    // the inherited values.
    struct rlimit files = {4096, 4096};
    setrlimit(RLIMIT_NOFILE, &files);
    struct rlimit stack = {8 << 20, RLIM_INFINITY};
    setrlimit(RLIMIT_STACK, &stack);
    // Every id the user's: with root at hand the step would take it.
    if (setresuid(65534, 65534, 65534) != 0) return Fail("setresuid");
    const Limits inherited = CurrentLimits();
    OSStatus status = TolvanSecDestroyInheritedEnvironment(Only(kPreserveResourceLimits), nullptr);
    if (status != noErr) return Fail("status " + std::to_string(status));
    // With root given up, CheckLimits keeps each inherited hard limit, so NOFILE expects hard 4096
    // and soft min(256, 4096) = 256.
    return CheckLimits(inherited);
  })));
}

// A hard limit below the table's soft one lowers the soft limit to it
// instead of stopping the preparation: Linux's default hard limits (8 MiB
// of locked memory, for one) would otherwise stop every unprivileged start.
TEST(DestroyInheritedEnvironment, ALowHardLimitCapsTheSoftLimitAndTheLaterStepsStillRun) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to take another user's identity";
  for (bool as_root : {false, true}) {
    EXPECT_TRUE(ChildSucceeded(RunInChild([as_root] {
      // Hard CPU and file-size limits of 100 and 4096 lie below the table's unlimited soft values.
      struct rlimit cpu = {100, 100};
      setrlimit(RLIMIT_CPU, &cpu);
      struct rlimit size = {4096, 4096};
      setrlimit(RLIMIT_FSIZE, &size);
      if (chdir("/tmp") != 0) return Fail("chdir");
      struct itimerval far = {{100, 0}, {100, 0}};
      setitimer(ITIMER_REAL, &far, nullptr);
      // Runs once keeping root and once as an unprivileged user.
      if (!as_root && setresuid(65534, 65534, 65534) != 0) return Fail("setresuid");
      const Limits inherited = CurrentLimits();
      OSStatus status = TolvanSecDestroyInheritedEnvironment(
          Only(kPreserveResourceLimits | kPreserveWorkingDirectory | kPreserveTimers), nullptr);
      if (status != noErr) return Fail("status " + std::to_string(status));
      // As a user, CPU expects hard 100 and soft min(unlimited, 100) = 100; as root, CheckLimits
      // expects the table's values wherever they can be set.
      std::string report = CheckLimits(inherited);
      // The working-directory and timer steps that come after the limits must still have run.
      if (WorkingDirectory() != "/") report += Fail("working directory");
      if (TimerArmed(ITIMER_REAL)) report += Fail("timer still armed");
      return report;
    }))) << (as_root ? "as root" : "as a user");
  }
}

}  // namespace
