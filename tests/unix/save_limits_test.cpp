// The limits a caller sets before it runs the set-user-ID tool never reach
// root's save: each is raised for the save's scope (or, where that is not
// allowed, the save is refused at once) and put back after. Each case runs
// in a child, which sets the caller's limits as a caller would.
#include "unix/save_limits.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvan {
namespace {

struct Case {
  const char *what;
  int resource;
  rlim_t soft;
  // RLIM_INFINITY, or the soft value as `ulimit` without -S sets both.
  rlim_t hard;
};

const Case kCases[] = {
    {"file size of 64 blocks, soft", RLIMIT_FSIZE, 64 * 1024, RLIM_INFINITY},
    {"file size of 64 blocks, hard", RLIMIT_FSIZE, 64 * 1024, 64 * 1024},
    {"16 open files, soft", RLIMIT_NOFILE, 16, 1024},
    {"16 open files, hard", RLIMIT_NOFILE, 16, 16},
    {"64 MiB of address space, soft", RLIMIT_AS, rlim_t{64} << 20, RLIM_INFINITY},
    {"64 MiB of address space, hard", RLIMIT_AS, rlim_t{64} << 20, rlim_t{64} << 20},
    {"6 MiB of data, soft", RLIMIT_DATA, rlim_t{6} << 20, RLIM_INFINITY},
    {"6 MiB of data, hard", RLIMIT_DATA, rlim_t{6} << 20, rlim_t{6} << 20},
};

enum Outcome : int { kRaised = 0, kRefused = 10, kWrong = 20 };

uint64_t NeedOf(int resource) {
  for (const SaveNeed &need : kSaveNeeds) {
    if (need.resource == resource) return need.least;
  }
  return 0;
}

// In the child: the caller's limit, then (as root, or as a user who may not
// raise a hard limit) the save's scope. A file larger than the caller's
// limit is written inside it, as a save writes its files.
int RunCase(const Case &c, bool as_root, const std::string &scratch) {
  // Opened (and unlinked) before the privilege goes, as the save's files
  // are opened in root's folder.
  const int file = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::unlink(scratch.c_str());
  if (file < 0) return kWrong;
  const struct rlimit caller = {c.soft, c.hard};
  if (::setrlimit(c.resource, &caller) != 0) return kWrong + 1;
  if (!as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return kWrong + 2;
  OSStatus status;
  {
    SaveLimits limits;
    status = limits.Raise();
    struct rlimit now = {};
    ::getrlimit(c.resource, &now);
    if (status != noErr) {
      for (const SaveNeed &need : kSaveNeeds) {
        if (need.resource == c.resource && need.refusal != status) return kWrong + 3;
      }
      return now.rlim_cur == c.soft && now.rlim_max == c.hard ? kRefused : kWrong + 4;
    }
    if (NeedOf(c.resource) != RLIM_INFINITY && now.rlim_cur < NeedOf(c.resource)) {
      return kWrong + 5;
    }
    if (c.resource == RLIMIT_FSIZE) {
      const std::vector<char> block(1 << 20, 'x');
      if (::write(file, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        return kWrong + 6;
      }
    }
  }
  struct rlimit after = {};
  ::getrlimit(c.resource, &after);
  return after.rlim_cur == c.soft && after.rlim_max == c.hard ? kRaised : kWrong + 7;
}

// Whether this process may raise a hard limit (CAP_SYS_RESOURCE; some
// containers withhold it even from root), tried in a child.
bool MayRaiseHardLimits() {
  const pid_t child = ::fork();
  if (child == 0) {
    struct rlimit limit = {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const struct rlimit lower = {16, 16};
    const struct rlimit higher = {64, 64};
    ::_exit(::setrlimit(RLIMIT_NOFILE, &lower) == 0 && ::setrlimit(RLIMIT_NOFILE, &higher) == 0
                ? 0
                : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(SaveLimits, TheCallersLimitsAreRaisedForTheSaveOrTheSaveIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to raise a hard limit";
  const std::string scratch =
      std::string(TOLVAN_BUILD_DIR) + "/save-limits-" + std::to_string(::getpid());
  const bool may_raise_hard = MayRaiseHardLimits();
  for (const Case &c : kCases) {
    ASSERT_NE(NeedOf(c.resource), 0u) << c.what << ": a limit the save does not raise";
    for (bool as_root : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (as_root ? ", as root" : ", unprivileged"));
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) ::_exit(RunCase(c, as_root, scratch));
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
      // A soft limit is always raised; a hard one below the need only with
      // the privilege to: otherwise the save is refused whole, the caller's
      // limit as it was.
      const bool raisable = c.hard == RLIM_INFINITY || c.hard >= NeedOf(c.resource) ||
                            (as_root && may_raise_hard);
      EXPECT_EQ(WEXITSTATUS(status), raisable ? kRaised : kRefused);
    }
  }
  EXPECT_NE(::access(scratch.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tolvan
