// The build's system root as the tests see it. Tests that install
// set-user-ID files, write policy or PAM files, add users or write the
// machine-wide store do so under this root; against "/" they would change
// the machine they run on, so they skip there instead.
#ifndef TOLVAN_TESTS_SUPPORT_SYSTEM_ROOT_HPP
#define TOLVAN_TESTS_SUPPORT_SYSTEM_ROOT_HPP

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/base/system_root.hpp"

namespace tolvan::test {

inline std::string SystemRootPath(const std::string &relative) {
  return SystemPath(relative.c_str());
}

// The system root as a prefix of absolute paths: "" for "/".
inline std::string SystemRootPrefix() {
  std::string prefix = SystemPath("");
  prefix.pop_back();
  return prefix;
}

// True when the system root is the machine's own "/" (however it is
// spelled). A root that does not exist yet is not "/"; one that cannot be
// resolved for any other reason might be.
inline bool SystemRootIsTheMachines() {
  char resolved[PATH_MAX];
  if (::realpath(SystemPath("").c_str(), resolved) == nullptr) return errno != ENOENT;
  return std::string(resolved) == "/";
}

// Why a test that writes under the system root cannot run here, or "" when
// it can.
inline std::string WhyNotOurSystemRoot() {
  if (!SystemRootIsTheMachines()) return "";
  return "would change the machine's own system root; configure a build with "
         "-DTOLVAN_SYSTEM_ROOT=<folder of its own> (scripts/test.sh does) to run it";
}

// The same for a test that also needs root (to install set-user-ID files
// or add users); needsRoot says what for.
inline std::string WhyNotInSystemRoot(const std::string &needsRoot) {
  if (::geteuid() != 0) return "needs root: " + needsRoot;
  return WhyNotOurSystemRoot();
}

}  // namespace tolvan::test

#endif
