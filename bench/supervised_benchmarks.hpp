// A benchmark that installs set-user-ID files, adds users or writes policy
// leaves none of it behind, however it ends. Its program prepares as root,
// then runs the benchmarks in a child and waits for it: the parent holds
// what was installed and removes it (its destructors, as it returns from
// main) once the child has ended, whether it finished, failed, crashed or
// was stopped by a signal. SIGINT, SIGQUIT, SIGTERM and SIGHUP sent to the
// parent (or, from the terminal, to both) are passed on to the child, and
// the parent cleans up after it. Only SIGKILL of the parent leaves things
// behind.
#ifndef TOLVAN_BENCH_SUPERVISED_BENCHMARKS_HPP
#define TOLVAN_BENCH_SUPERVISED_BENCHMARKS_HPP

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <string>

#include <benchmark/benchmark.h>

#include "tests/support/installed_helper_tool.hpp"
#include "tests/support/scratch_files.hpp"
#include "tests/support/system_root.hpp"

namespace tolvan::bench {

// What the set-up installed, removed when main returns in the parent.
inline test::ScratchFiles &Installed() {
  static test::ScratchFiles installed;
  return installed;
}

// Why the benchmarks cannot work in the build's system root (what: what
// they do there), or empty, the root's machine id written if missing.
inline std::string WhyNoSystemRoot(const std::string &what) {
  std::string why = test::WhyNotInSystemRoot(what);
  if (why.empty() && !test::EnsureSystemRootMachineID()) {
    why = "cannot write the system root's machine id";
  }
  return why;
}

namespace supervised {

inline volatile sig_atomic_t gChild = 0;

inline void PassOn(int signal_number) {
  if (gChild > 0) ::kill(gChild, signal_number);
}

}  // namespace supervised

// The registered benchmarks, run in a child (benchmark::Initialize done)
// that first calls become, when given (to take another identity, say);
// the child's exit status, or 128 plus the signal that ended it. The child
// leaves with _exit, so that only the parent removes what was installed.
inline int RunBenchmarksInChild(bool (*become)() = nullptr) {
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (become != nullptr && !become()) {
      std::perror("the benchmarks' identity");
      ::_exit(1);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::cout.flush();
    std::fflush(nullptr);
    ::_exit(0);
  }
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  supervised::gChild = child;
  struct sigaction pass;
  std::memset(&pass, 0, sizeof pass);
  pass.sa_handler = supervised::PassOn;
  ::sigemptyset(&pass.sa_mask);
  for (int signal_number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    ::sigaction(signal_number, &pass, nullptr);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  supervised::gChild = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tolvan::bench

#endif
