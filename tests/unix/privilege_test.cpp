/*
 * Tests root scopes and the lowering calls inside forked children that first take the identity of
 * a set-user-ID root program started by kUser. Scopes nest and restore the real, effective and
 * saved user IDs they found. Giving up for good sets every user and group ID to kUser, after which
 * no scope regains root. A lowering that the kernel refuses, or reports as done without making it,
 * must end the process with SIGABRT. The fixture skips each test unless it runs as root, and a
 * seccomp filter fakes the kernel's answers to setresuid.
 */
#include "unix/privilege.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>

#include "tests/support/child_process.hpp"
#include "tests/support/user_ids.hpp"

namespace {

using tolvan::RootOperation;
using tolvan::RootReach;
using tolvan::RootScope;
using tolvan::test::ChildSucceeded;
using tolvan::test::RunInChild;
using tolvan::test::UserIds;
using tolvan::test::UserIdsOf;

constexpr uid_t kUser = 65534;

// Returns an empty string when the IDs match and otherwise a line naming the step, so a child
// gathers every mismatch into one report.
std::string Expect(const char *step, const std::string &expected) {
  return UserIds() == expected ? "" : std::string(step) + ": ids " + UserIds() + "\n";
}

// From here on every setresuid "succeeds" with result error without the
// kernel changing anything: EPERM, or 0 for a change reported done that was
// not made.
bool MakeSetresuidAnswer(int error) {
  // The filter loads the system call number; for setresuid it returns the chosen errno, where 0
  // means the call reports success having done nothing, and every other call is allowed.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setresuid, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                               filter};
  // Both prctl calls must succeed; the filter then holds for the rest of the child's life, which
  // is why it is only installed inside RunInChild.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

class Privilege : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take a set-user-ID identity";
  }
};

TEST_F(Privilege, ScopesNestAndPutBackTheIdentityTheyFound) {
  EXPECT_TRUE(ChildSucceeded(RunInChild([] {
    // Starting from real and effective kUser with saved 0, the outer scope raises only the
    // effective ID. The inner scope, with kRealAndEffective, raises the real ID too, and the
    // innermost finds root already held. Each scope's end restores exactly what it found.
    if (setresuid(kUser, kUser, 0) != 0) return std::string("setresuid failed");
    std::string report;
    {
      RootScope outer(RootOperation::kGatherGrounds);
      if (!outer) report += "outer scope has no root\n";
      report += Expect("outer", UserIdsOf(kUser, 0, 0));
      {
        RootScope inner(RootOperation::kSaveStore, RootReach::kRealAndEffective);
        if (!inner) report += "inner scope has no root\n";
        report += Expect("inner", UserIdsOf(0, 0, 0));
        {
          RootScope innermost(RootOperation::kCheckPassword);
          report += Expect("innermost", UserIdsOf(0, 0, 0));
        }
        report += Expect("after innermost", UserIdsOf(0, 0, 0));
      }
      report += Expect("after inner", UserIdsOf(kUser, 0, 0));
    }
    report += Expect("after outer", UserIdsOf(kUser, kUser, 0));
    return report;
  })));
}

TEST_F(Privilege, GivingUpForGoodCannotBeUndone) {
  struct Case {
    const char *name;
    uid_t effective;
  } cases[] = {{"as root", 0}, {"with the effective user lowered", kUser}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ChildSucceeded(RunInChild([&] {
      if (setresgid(kUser, 0, 0) != 0 || setresuid(kUser, c.effective, 0) != 0) {
        return std::string("setresuid failed");
      }
      TolvanUNIXGiveUpPrivilegeForGood();
      std::string report = Expect("given up", UserIdsOf(kUser, kUser, kUser));
      gid_t real, effective, saved;
      if (getresgid(&real, &effective, &saved) != 0 || real != kUser || effective != kUser ||
          saved != kUser) {
        report += "group ids kept\n";
      }
      if (tolvan::RootIsAtHand()) report += "root still at hand\n";
      RootScope again(RootOperation::kSaveStore);
      // A scope made afterwards must be false with error EPERM, and the IDs must stay unchanged.
      if (again || again.error() != EPERM) report += "root taken back\n";
      report += Expect("after trying", UserIdsOf(kUser, kUser, kUser));
      return report;
    })));
  }
}

// Every lowering is checked, and a process that is still privileged after
// asking to lower never runs on: whether the kernel refused the change or
// reported one it did not make.
TEST_F(Privilege, AProcessThatCouldNotLowerEndsAtOnce) {
  struct Case {
    const char *name;
    uid_t effective;
    std::function<void()> lower;
  } cases[] = {
      {"the temporary lowering", 0, [] { TolvanUNIXLowerEffectiveUserID(); }},
      {"giving up for good", 0, [] { TolvanUNIXGiveUpPrivilegeForGood(); }},
      {"the end of a scope", kUser, [] {}},
  };
  for (const Case &c : cases) {
    // Each lowering meets setresuid refusing with EPERM and then claiming success with 0. In the
    // third case nothing is called explicitly: the scope found effective kUser, so its end must
    // lower, and that is the change that fails.
    for (int error : {EPERM, 0}) {
      SCOPED_TRACE(std::string(c.name) + ", setresuid answering " + std::to_string(error));
      const tolvan::test::ChildOutcome outcome = RunInChild([&] {
        if (setresuid(kUser, c.effective, 0) != 0) return std::string("setresuid failed");
        {
          RootScope scope(RootOperation::kRepairToolFile);
          // The filter is installed only after the scope has taken root, so only the lowering that
          // follows meets the faked answers.
          if (!MakeSetresuidAnswer(error)) return std::string("no seccomp filter");
          c.lower();
        }
        return "ran on as " + UserIds();
      });
      // A child that returned its report has run on while still privileged; only death by SIGABRT
      // passes.
      EXPECT_FALSE(outcome.finished) << outcome.report;
      EXPECT_EQ(outcome.failure, "killed by signal " + std::to_string(SIGABRT)) << outcome.report;
    }
  }
}

}  // namespace
