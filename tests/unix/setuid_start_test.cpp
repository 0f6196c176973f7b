#include "unix/setuid_start.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/installed_helper_tool.hpp"
#include "tests/support/scratch_files.hpp"
#include "tests/support/system_root.hpp"

namespace {

using tolvan::test::InstallRootOwnedCopy;
using tolvan::test::ProcessName;

constexpr uid_t kUser = 65534;

// Starts program as user (root when 0) the way a careless or hostile caller
// would: descriptors 0 and 2 closed, an environment of its own, SIGPIPE at
// its default. What the probe wrote, or why there is nothing.
std::string ProbeStartedBy(const std::string &program, uid_t user) {
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return "no pipe";
  char path[] = "PATH=/tmp";
  char noise[] = "TOLVAN_CALLER_SAYS=1";
  char entry_without_equals[] = "NOEQUALS";
  char *const environment[] = {path, noise, entry_without_equals, nullptr};
  std::string argv0 = program;
  char *const argv[] = {argv0.data(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    if (dup2(output[1], 1) != 1 || close(0) != 0 || close(2) != 0) _exit(126);
    if (user != 0 && (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
                      setresuid(user, user, user) != 0)) {
      _exit(126);
    }
    execve(program.c_str(), argv, environment);
    _exit(127);
  }
  close(output[1]);
  std::string line;
  char buffer[256];
  for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;) line.append(buffer, size_t(n));
  close(output[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return line + "wait status " + std::to_string(status);
  }
  return line;
}

// Whichever way it is started, the program ends lowered to its real user
// (root kept in the saved ID only when it had root), its standard
// descriptors open, no environment, and
// SIGPIPE ignored; and it says how it was started, and whether its file is
// root's and set-user-ID.
TEST(SetUserIDStart, EndsLoweredAndScrubbedAndSaysHowItWasStarted) {
  const std::string why = tolvan::test::WhyNotInSystemRoot("the probe is installed set-user-ID root");
  if (!why.empty()) GTEST_SKIP() << why;
  tolvan::test::ScratchFiles installed;
  const std::string set_user_id = installed.Track(InstallRootOwnedCopy(
      TOLVAN_SETUID_START_PROBE_PATH, ProcessName("setuid-start-probe"), 04755));
  const std::string plain = installed.Track(InstallRootOwnedCopy(
      TOLVAN_SETUID_START_PROBE_PATH, ProcessName("setuid-start-probe-plain"), 0755));
  ASSERT_FALSE(set_user_id.empty() || plain.empty());
  const std::string user = std::to_string(kUser);
  const std::string rest = " fds open,open,open environment 0 sigpipe ignored file ";
  const struct {
    const char *name;
    const std::string &program;
    uid_t started_by;
    std::string expected;
  } cases[] = {
      {"set-user-ID, by a user", set_user_id, kUser,
       "set-user-ID-by-user status 0 ids " + user + "/" + user + "/0" + rest + "root's set-user-ID\n"},
      {"set-user-ID, by root", set_user_id, 0, "by-root status 0 ids 0/0/0" + rest + "root's set-user-ID\n"},
      {"without the bit, by a user", plain, kUser,
       "without-root status 0 ids " + user + "/" + user + "/" + user + rest + "plain\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ProbeStartedBy(c.program, c.started_by), c.expected) << c.name;
  }
}

}  // namespace
