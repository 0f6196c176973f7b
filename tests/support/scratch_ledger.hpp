// The paths a test program's ScratchFiles took, written down as they are
// taken, so that the supervising parent (tests/support/supervised_main.cpp)
// can remove what a test that crashed or was killed left behind: set-user-ID
// copies, agents, policy files under the system root.
#ifndef TOLVAN_TESTS_SUPPORT_SCRATCH_LEDGER_HPP
#define TOLVAN_TESTS_SUPPORT_SCRATCH_LEDGER_HPP

#include <unistd.h>

#include <string>

namespace tolvan::test {

// The ledger's descriptor, -1 where no parent supervises (a death test's
// child, or a program run without the supervised main).
inline int gScratchLedger = -1;

// One path a line; a path with a line break in it is never one a test makes.
inline void WriteInScratchLedger(const std::string &path) {
  if (gScratchLedger < 0 || path.find('\n') != std::string::npos) return;
  const std::string line = path + "\n";
  ssize_t written = ::write(gScratchLedger, line.data(), line.size());
  (void)written;
}

}  // namespace tolvan::test

#endif
