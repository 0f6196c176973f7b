// The main of every test program. The tests run in a child; the parent waits
// for it and then removes whatever the child's ScratchFiles took and did not
// remove (scratch_ledger.hpp): a test that crashes, aborts, times out under
// ctest or is interrupted leaves no set-user-ID copy, agent or policy file
// behind. SIGINT, SIGQUIT, SIGTERM and SIGHUP are passed on to the child.
// Only SIGKILL of the parent itself leaves things behind, and the next run of
// scripts/test.sh removes its whole system root.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_ledger.hpp"

namespace {

volatile sig_atomic_t gChild = 0;

void PassOn(int signal_number) {
  if (gChild > 0) ::kill(gChild, signal_number);
}

// gtest runs a death test's statement in a child of its own, started again
// from main with this flag: that child is already supervised.
bool IsDeathTestChild(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0) return true;
  }
  return false;
}

std::vector<std::string> ReadLedger(int ledger) {
  std::string text;
  char buffer[4096];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(ledger, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
  std::vector<std::string> paths;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    paths.push_back(text.substr(start, end - start));
  }
  return paths;
}

// Latest first, as ScratchFiles removes them.
void RemoveLeftovers(int ledger) {
  const std::vector<std::string> paths = ReadLedger(ledger);
  for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(*path, error))) continue;
    std::fprintf(stderr, "supervised tests: removing %s, left by a test that did not end\n",
                 path->c_str());
    std::filesystem::remove_all(*path, error);
  }
}

int RunTests(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace

int main(int argc, char **argv) {
  if (IsDeathTestChild(argc, argv)) return RunTests(argc, argv);
  const int ledger = ::memfd_create("tolvan-scratch-ledger", MFD_CLOEXEC);
  if (ledger < 0) {
    std::perror("memfd_create");
    return 1;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    // The tests do not outlive a parent killed outright (a runner's
    // time-out): they would run on with no one to clean up after them.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() == 1) return 1;
    tolvan::test::gScratchLedger = ledger;
    return RunTests(argc, argv);
  }
  gChild = child;
  struct sigaction pass_on {};
  pass_on.sa_handler = PassOn;
  sigemptyset(&pass_on.sa_mask);
  for (int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    ::sigaction(signal_number, &pass_on, nullptr);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  gChild = 0;
  RemoveLeftovers(ledger);
  ::close(ledger);
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "supervised tests: the tests ended by signal %d\n", WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
