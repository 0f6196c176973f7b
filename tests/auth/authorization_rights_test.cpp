// AuthorizationCopyRights as an interface: argument checks, the set of
// granted rights handed back, partial rights, and the two judgements that
// need no person: a root real user is granted at once, a process without
// root at hand is granted nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/auth/authorization.h"
#include "tests/support/child_process.hpp"

namespace {

// Each test gets a fresh reference and frees it afterwards. ref_ stays null if creation fails, and
// TearDown skips the free in that case.
class CopyRights : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref_), 0);
  }
  void TearDown() override {
    if (ref_ != nullptr) AuthorizationFree(ref_, kAuthorizationFlagDefaults);
  }

  // Ask turns names into items with no value and no flags, passes no environment, and returns the
  // status. granted is optional.
  OSStatus Ask(std::initializer_list<const char *> names, AuthorizationFlags flags,
               AuthorizationRights **granted = nullptr) {
    // Holds up to eight names; the tests here pass at most three.
    AuthorizationItem items[8] = {};
    uint32_t count = 0;
    for (const char *name : names) items[count++] = {name, 0, nullptr, 0};
    AuthorizationRights rights = {count, items};
    return AuthorizationCopyRights(ref_, &rights, nullptr, flags, granted);
  }

  AuthorizationRef ref_ = nullptr;
};

TEST_F(CopyRights, RefusesMalformedRequests) {
  AuthorizationRights noItems = {1, nullptr};
  AuthorizationItem unnamed = {nullptr, 0, nullptr, 0};
  AuthorizationRights unnamedSet = {1, &unnamed};
  // granted starts out pointing at itself, which is not null. The check after the first call
  // therefore shows the function cleared it, rather than it being null from the start.
  AuthorizationRights *granted = reinterpret_cast<AuthorizationRights *>(&granted);
  EXPECT_EQ(AuthorizationCopyRights(ref_, nullptr, nullptr, 0, &granted),
            errAuthorizationInvalidSet);
  EXPECT_EQ(granted, nullptr) << "the out-pointer is cleared on every failure";
  // A count of 1 with no item array and an item with no name are both invalid sets.
  EXPECT_EQ(AuthorizationCopyRights(ref_, &noItems, nullptr, 0, nullptr),
            errAuthorizationInvalidSet);
  EXPECT_EQ(AuthorizationCopyRights(ref_, &unnamedSet, nullptr, 0, nullptr),
            errAuthorizationInvalidSet);
  // 0x40 is a flag bit the function refuses with errAuthorizationInvalidFlags.
  EXPECT_EQ(Ask({kAuthorizationRightExecute}, 0x40), errAuthorizationInvalidFlags);
  AuthorizationItem item = {kAuthorizationRightExecute, 0, nullptr, 0};
  AuthorizationRights rights = {1, &item};
  // A null reference fails with errAuthorizationInvalidRef. Freeing a null set fails with
  // errAuthorizationInvalidSet.
  EXPECT_EQ(AuthorizationCopyRights(nullptr, &rights, nullptr, 0, nullptr),
            errAuthorizationInvalidRef);
  EXPECT_EQ(AuthorizationFreeItemSet(nullptr), errAuthorizationInvalidSet);

  // A change that does not read is refused before anything is judged.
  char garbage[] = "TVS2 not a summary";
  // Bytes that do not read as a summary, a length of 4 with no data, and a length of 0 are each
  // refused as an invalid set. The outcome therefore does not depend on which user runs the test.
  AuthorizationItem changes[] = {
      {kTolvanAuthorizationEnvironmentChange, sizeof garbage, garbage, 0},
      {kTolvanAuthorizationEnvironmentChange, 4, nullptr, 0},
      {kTolvanAuthorizationEnvironmentChange, 0, nullptr, 0},
  };
  for (AuthorizationItem &change : changes) {
    AuthorizationEnvironment environment = {1, &change};
    EXPECT_EQ(AuthorizationCopyRights(ref_, &rights, &environment, 0, nullptr),
              errAuthorizationInvalidSet)
        << change.valueLength;
  }
  // An environment that claims one item but has no array is refused the same way as a rights set
  // with none.
  AuthorizationEnvironment noEnvironmentItems = {1, nullptr};
  EXPECT_EQ(AuthorizationCopyRights(ref_, &rights, &noEnvironmentItems, 0, nullptr),
            errAuthorizationInvalidSet);
}

TEST_F(CopyRights, AnEmptyRequestAsksNothingAndSucceeds) {
  AuthorizationRights *granted = nullptr;
  // With no names the call still succeeds and hands back a set with count 0, which must be freed
  // like any other.
  EXPECT_EQ(Ask({}, kAuthorizationFlagExtendRights, &granted), 0);
  ASSERT_NE(granted, nullptr);
  EXPECT_EQ(granted->count, 0u);
  EXPECT_EQ(AuthorizationFreeItemSet(granted), 0);
}

TEST_F(CopyRights, RootIsGrantedTheAdminRightAtOnceAndNothingElse) {
  // The checks below depend on a root real user, so an ordinary user skips them.
  if (getuid() != 0) GTEST_SKIP() << "needs a root real user";
  const AuthorizationFlags flags = kAuthorizationFlagExtendRights;
  AuthorizationRights *granted = nullptr;
  ASSERT_EQ(Ask({kAuthorizationRightExecute}, flags, &granted), 0);
  ASSERT_NE(granted, nullptr);
  ASSERT_EQ(granted->count, 1u);
  EXPECT_STREQ(granted->items[0].name, kAuthorizationRightExecute);
  EXPECT_EQ(AuthorizationFreeItemSet(granted), 0);

  // Without partial rights, one unknown right denies the whole request, even when the execute
  // right is asked for with it.
  EXPECT_EQ(Ask({"system.unknown.right"}, flags), errAuthorizationDenied);
  EXPECT_EQ(Ask({kAuthorizationRightExecute, "system.unknown.right"}, flags),
            errAuthorizationDenied);

  // With kAuthorizationFlagPartialRights the call succeeds. The returned set keeps only the
  // execute right, whatever its position among the unknown names.
  ASSERT_EQ(Ask({"system.unknown.right", kAuthorizationRightExecute, "other"},
                flags | kAuthorizationFlagPartialRights, &granted),
            0);
  ASSERT_NE(granted, nullptr);
  ASSERT_EQ(granted->count, 1u) << "only the granted right is listed";
  EXPECT_STREQ(granted->items[0].name, kAuthorizationRightExecute);
  EXPECT_EQ(AuthorizationFreeItemSet(granted), 0);
}

TEST_F(CopyRights, CreateWithRightsJudgesThemAtOnce) {
  if (getuid() != 0) GTEST_SKIP() << "needs a root real user";
  AuthorizationItem item = {"system.unknown.right", 0, nullptr, 0};
  AuthorizationRights rights = {1, &item};
  // made starts out not null, so the test can see that a denial resets it to null.
  AuthorizationRef made = reinterpret_cast<AuthorizationRef>(&made);
  EXPECT_EQ(AuthorizationCreate(&rights, nullptr, kAuthorizationFlagExtendRights, &made),
            errAuthorizationDenied);
  EXPECT_EQ(made, nullptr);
  // The same set with its name changed to the execute right now creates a reference, which is
  // freed at once.
  item.name = kAuthorizationRightExecute;
  ASSERT_EQ(AuthorizationCreate(&rights, nullptr, kAuthorizationFlagExtendRights, &made), 0);
  EXPECT_EQ(AuthorizationFree(made, kAuthorizationFlagDefaults), 0);
}

// A process of an ordinary user that has no set-user-ID root to fall back
// on can neither read timestamps nor run PAM as root: nothing is granted.
TEST(CopyRightsWithoutRoot, GrantsNothing) {
  // Only an effective root can switch to another user, so a test without it is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
  // Runs in a child so that dropping the ids leaves the test process unchanged. The lambda returns
  // an empty string on success and a reason otherwise.
  EXPECT_TRUE(tolvan::test::ChildSucceeded(tolvan::test::RunInChild([]() -> std::string {
    // The group ids are set first, because once the user ids are dropped the process could no
    // longer change its groups.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
      return "could not become nobody";
    }
    AuthorizationRef ref = nullptr;
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref) != 0) {
      return "no reference";
    }
    AuthorizationItem item = {kAuthorizationRightExecute, 0, nullptr, 0};
    AuthorizationRights rights = {1, &item};
    // Interaction is allowed and rights may be extended, and the expected answer is still
    // errAuthorizationDenied.
    OSStatus status = AuthorizationCopyRights(
        ref, &rights, nullptr,
        kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights, nullptr);
    // The reference is freed with kAuthorizationFlagDestroyRights before the status is turned into
    // the child's result.
    AuthorizationFree(ref, kAuthorizationFlagDestroyRights);
    return status == errAuthorizationDenied ? "" : "status " + std::to_string(status);
  })));
}

}  // namespace
