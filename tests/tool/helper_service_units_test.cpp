// The helper service's systemd units as the package ships them, checked by
// systemd's own tools (which work without systemd running): they load, and
// the service's exposure stays low.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/tool/tool_test_support.hpp"

namespace tolvan::test {
namespace {

// What command printed on its standard output and error, and its status.
struct ShellRun {
  std::string output;
  int status = -1;
};

ShellRun RunShell(const std::string &command) {
  ShellRun run;
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[512];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  run.status = pclose(pipe);
  return run;
}

class HelperServiceUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunShell("command -v systemd-analyze").status != 0) {
      GTEST_SKIP() << "needs systemd-analyze (Debian package systemd)";
    }
    char folder[] = "/tmp/tolvan-units-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    // As installed, but starting this build's tool: verify checks that the
    // program exists.
    const std::string service = ReadWholeFile(TOLVAN_SOURCE_DIR "/debian/tolvan@.tolvan-helper.service");
    const std::string socket = ReadWholeFile(TOLVAN_SOURCE_DIR "/debian/tolvan.tolvan-helper.socket");
    ASSERT_FALSE(service.empty());
    ASSERT_FALSE(socket.empty());
    const std::string shipped = "ExecStart=/usr/libexec/tolvan-prefs/tolvan-helper\n";
    const size_t at = service.find(shipped);
    ASSERT_NE(at, std::string::npos) << "the service starts another program";
    std::string built = service;
    built.replace(at, shipped.size(), std::string("ExecStart=") + TOLVAN_HELPER_PATH + "\n");
    ASSERT_TRUE(Write(folder_ + "/tolvan-helper@.service", built));
    ASSERT_TRUE(Write(folder_ + "/tolvan-helper.socket", socket));
  }
  void TearDown() override {
    if (folder_.empty()) return;
    unlink((folder_ + "/tolvan-helper@.service").c_str());
    unlink((folder_ + "/tolvan-helper.socket").c_str());
    rmdir(folder_.c_str());
  }

  static bool Write(const std::string &path, const std::string &content) {
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    const bool written = fwrite(content.data(), 1, content.size(), file) == content.size();
    return fclose(file) == 0 && written;
  }

  std::string folder_;
};

TEST_F(HelperServiceUnits, VerifyFindsNothingToSay) {
  const ShellRun verify = RunShell("cd " + folder_ +
                              " && systemd-analyze verify ./tolvan-helper.socket"
                              " ./tolvan-helper@.service");
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output, "");
}

// systemd closes a connection beyond MaxConnections=: without a share per
// user, one user's copies held at a prompt (or stopped) would fail every
// other user's write until they end.
TEST_F(HelperServiceUnits, NoOneUserCanHoldEveryConnection) {
  const std::string socket = ReadWholeFile(folder_ + "/tolvan-helper.socket");
  auto setting = [&socket](const std::string &name) {
    const size_t at = socket.find("\n" + name + "=");
    return at == std::string::npos ? 0L : std::strtol(socket.c_str() + at + name.size() + 2, nullptr, 10);
  };
  const long all = setting("MaxConnections");
  const long per_user = setting("MaxConnectionsPerSource");
  EXPECT_GE(all, 64) << socket;
  EXPECT_GT(per_user, 0) << socket;
  EXPECT_LE(per_user, all / 4) << socket;
}

TEST_F(HelperServiceUnits, TheServiceExposureStaysBelowTwo) {
  const ShellRun security = RunShell("cd " + folder_ +
                                " && systemd-analyze security --offline=true --no-pager"
                                " ./tolvan-helper@.service");
  const std::string label = "Overall exposure level for tolvan-helper@";
  const size_t at = security.output.find(label);
  ASSERT_NE(at, std::string::npos) << security.output;
  const size_t colon = security.output.find(": ", at);
  ASSERT_NE(colon, std::string::npos) << security.output;
  const double exposure = std::strtod(security.output.c_str() + colon + 2, nullptr);
  EXPECT_GT(exposure, 0.0) << security.output;
  EXPECT_LT(exposure, 2.0) << security.output;
}

}  // namespace
}  // namespace tolvan::test
