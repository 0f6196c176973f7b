#include "unix/euid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/child_process.hpp"
#include "tests/support/user_ids.hpp"
#include "unix/privilege.hpp"

namespace {

using tolvan::test::ChildSucceeded;
using tolvan::test::RunInChild;
using tolvan::test::UserIds;

// Root is taken back only through a scope naming its operation (which one
// does not matter to the identity): the ids inside it, or the refusal.
std::string IdsInRootScope() {
  tolvan::RootScope root(tolvan::RootOperation::kReadTimestamps);
  if (!root) return "refused " + std::to_string(root.error());
  return UserIds();
}

std::string ExpectRoot(const char *step, const std::string &expected) {
  const std::string found = IdsInRootScope();
  return found == expected ? std::string() : std::string(step) + ": " + found + "\n";
}

constexpr uid_t kUser = 65534;

std::string Expect(const char *step, OSStatus status, OSStatus expected_status,
                   const std::string &expected_ids) {
  std::string report;
  if (status != expected_status)
    report += std::string(step) + ": status " + std::to_string(status) + "\n";
  if (UserIds() != expected_ids) report += std::string(step) + ": ids " + UserIds() + "\n";
  return report;
}

// The identity of a set-user-ID root program started by kUser: real user
// kUser, effective and saved 0.
TEST(Euid, TemporaryLoweringCanBeUndoneAndPermanentLoweringCannot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a set-user-ID identity";
  EXPECT_TRUE(ChildSucceeded(RunInChild([] {
    if (setresuid(kUser, 0, 0) != 0) return std::string("setresuid failed");
    const std::string user = std::to_string(kUser);
    std::string report;
    report += Expect("temporarily", TolvanSecTemporarilySetNonPrivilegedEUID(), 0,
                     user + "/" + user + "/0");
    report += ExpectRoot("privileged", user + "/0/0");
    report += Expect("permanently", TolvanSecPermanentlySetNonPrivilegedEUID(), 0,
                     user + "/" + user + "/" + user);
    report += ExpectRoot("privileged again", "refused " + std::to_string(EPERM));
    return report;
  })));
}

// Made with the effective user ID already lowered, the permanent lowering
// still takes the saved ID too: root cannot be taken back.
TEST(Euid, PermanentLoweringWithTheEffectiveUserLoweredIsPermanentToo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a set-user-ID identity";
  EXPECT_TRUE(ChildSucceeded(RunInChild([] {
    if (setresuid(kUser, kUser, 0) != 0) return std::string("setresuid failed");
    const std::string user = std::to_string(kUser);
    std::string report;
    report += Expect("permanently", TolvanSecPermanentlySetNonPrivilegedEUID(), 0,
                     user + "/" + user + "/" + user);
    report += ExpectRoot("privileged", "refused " + std::to_string(EPERM));
    return report;
  })));
}

}  // namespace
