// The preference command run in-process: what it writes, what it refuses,
// and what it leaves of the process's identity.
#include "tool/perform_command.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/prefs/preference_store.hpp"
#include "sec/reserved_keys.h"
#include "tests/tool/tool_test_support.hpp"
#include "tests/support/user_ids.hpp"

namespace tolvan::test {
namespace {

constexpr int kTimeoutSeconds = 60;

class PerformCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A non-empty reason means this environment cannot host the machine-wide store, so the test is
    // skipped rather than failed.
    const std::string why = WhyNotInSystemRoot("writes the machine-wide store");
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(EnsureSystemRootMachineID());
  }

  // The process id keeps keys from concurrent test processes apart in the shared store; in process
  // 4242, Tag("rich") gives "command.rich.4242".
  std::string Tag(const char *name) const {
    return std::string("command.") + name + "." + std::to_string(getpid());
  }

  // Each call gets its own fresh authorization and frees it afterwards, so no grant carries over
  // from one call to the next. A failed AuthorizationCreate is only recorded; the command still
  // runs.
  OSStatus Perform(CFDictionaryRef request) {
    AuthorizationRef authorization = nullptr;
    EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization), 0);
    CFDictionaryRef response = nullptr;
    OSStatus status = PerformCommand(authorization, request, &response);
    // The command is expected to leave the response null whether it succeeds or fails, so the
    // returned status is the only outcome the tests check.
    EXPECT_EQ(response, nullptr);
    AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    return status;
  }

  // In this order in every test, so that two tests never wait for each other.
  AuthorizationSetupLock setup_lock_;
  StoreLock store_lock_;
};

// Root is granted the right at once.
TEST_F(PerformCommandTest, WritesEveryPairUnchangedReservedKeysIncluded) {
  // RichRequest's dictionary is immutable, so a mutable copy is made before the two reserved keys
  // are added.
  auto rich = RichRequest(Tag("rich"));
  auto request = CFRef<CFMutableDictionaryRef>::Adopt(
      CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, rich.get()));
  // Their names mean something on the channel, nothing to the command.
  int value = 5;
  auto number = CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &value));
  // A number under the error key and a plain string under the descriptor key must be stored as
  // ordinary pairs, not read for their channel meaning.
  CFDictionarySetValue(request.get(), kErrorNumberKey, number.get());
  CFDictionarySetValue(request.get(), kDescriptorArrayKey, CFSTR("not descriptors"));
  EXPECT_EQ(Perform(request.get()), 0);
  // An empty report is the pass condition: every pair of the request, the two reserved keys
  // included, must read back unchanged.
  EXPECT_EQ(StoreMismatches(request.get()), "");
}

TEST_F(PerformCommandTest, AnEmptyRequestStillSavesTheStore) {
  EXPECT_EQ(Perform(DictionaryOf({}).get()), 0);
  // Only a non-null key list is required, which shows that the domain exists for any user on the
  // current host; its contents are not checked.
  auto keys = CFRef<CFArrayRef>::Adopt(
      CFPreferencesCopyKeyList(kProductPreferencesID, kCFPreferencesAnyUser, kCFPreferencesCurrentHost));
  EXPECT_TRUE(keys);
}

TEST_F(PerformCommandTest, AKeyThatIsNotAStringRefusesTheWholeRequest) {
  int key_value = 7;
  auto number_key = CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &key_value));
  auto request = DictionaryOf({{String(Tag("fine")).get(), CFSTR("value")}, {number_key.get(), CFSTR("value")}});
  EXPECT_EQ(Perform(request.get()), paramErr);
  // With false, StoreMismatches passes only when the pair is absent. So the well-formed key was
  // not written either, and the refusal is all or nothing.
  EXPECT_EQ(StoreMismatches(DictionaryOf({{String(Tag("fine")).get(), CFSTR("value")}}).get(), false), "");
}

// Whether the store's file holds key.
bool IsSavedOnDisk(CFStringRef key) {
  // This reads the file the store saved, not what CFPreferences answers in this process. If the
  // read fails, the key counts as not saved.
  CFRef<CFDictionaryRef> saved;
  return prefs::CopySavedDomain(SystemRootPrefix(), kProductPreferencesIDString, &saved) == noErr &&
         CFDictionaryContainsKey(saved.get(), key);
}

// The kCFTypeArrayCallBacks retain each element, so a temporary such as the String at the call
// below stays valid inside the array after its own CFRef releases it.
CFRef<CFArrayRef> ArrayOf(std::vector<CFTypeRef> values) {
  return CFRef<CFArrayRef>::Adopt(CFArrayCreate(kCFAllocatorDefault, values.data(),
                                                CFIndex(values.size()), &kCFTypeArrayCallBacks));
}

// This is the in-process CFPreferences view for any user on the current host, as opposed to
// IsSavedOnDisk's view of the file.
bool IsStored(CFStringRef key) {
  return CFRef<CFPropertyListRef>::Adopt(CFPreferencesCopyValue(key, kProductPreferencesID,
                                                                kCFPreferencesAnyUser,
                                                                kCFPreferencesCurrentHost))
      .get() != nullptr;
}

// Keys listed under the reserved key go in the save that writes the
// request's other pairs; a key not stored is no error; the list itself is
// not stored.
TEST_F(PerformCommandTest, RemovesTheListedKeysInTheSameSave) {
  auto kept = String(Tag("kept"));
  auto removed = String(Tag("removed"));
  auto written = String(Tag("written"));
  // This first save puts both keys on disk, so the next request has a stored key to remove.
  ASSERT_EQ(Perform(DictionaryOf({{kept.get(), CFSTR("1")}, {removed.get(), CFSTR("2")}}).get()), 0);
  auto keys = ArrayOf({removed.get(), String(Tag("never-stored")).get()});
  EXPECT_EQ(Perform(DictionaryOf({{written.get(), CFSTR("3")}, {kKeysToRemoveKey, keys.get()}}).get()),
            0);
  EXPECT_TRUE(IsSavedOnDisk(kept.get()));
  EXPECT_TRUE(IsSavedOnDisk(written.get()));
  EXPECT_FALSE(IsSavedOnDisk(removed.get()));
  EXPECT_FALSE(IsSavedOnDisk(kKeysToRemoveKey));
  // Removing alone, and an empty list, which removes nothing.
  EXPECT_EQ(Perform(DictionaryOf({{kKeysToRemoveKey, ArrayOf({written.get()}).get()}}).get()), 0);
  EXPECT_EQ(Perform(DictionaryOf({{kKeysToRemoveKey, ArrayOf({}).get()}}).get()), 0);
  // This is checked after both list-only requests: written went with the first, and the empty list
  // left kept in place.
  EXPECT_FALSE(IsSavedOnDisk(written.get()));
  EXPECT_TRUE(IsSavedOnDisk(kept.get()));
}

// Anything but an array of at most kMostKeysToRemove strings, none of them
// also written, refuses the whole request: nothing staged, nothing removed.
TEST_F(PerformCommandTest, MalformedKeysToRemoveRefuseTheWholeRequest) {
  auto stored = String(Tag("stays"));
  // This is saved before the cases, so each refused case can show that an existing key survives
  // untouched.
  ASSERT_EQ(Perform(DictionaryOf({{stored.get(), CFSTR("here")}}).get()), 0);
  auto written = String(Tag("not-written"));
  int number = 7;
  auto seven = CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &number));
  std::vector<CFRef<CFStringRef>> many;
  std::vector<CFTypeRef> too_many;
  // The loop runs through i == kMostKeysToRemove, which makes one key more than the limit; a limit
  // of 3 would give k0 to k3. The strings are kept in many so that the raw pointers in too_many
  // stay valid.
  for (int i = 0; i <= kMostKeysToRemove; ++i) {
    many.push_back(String("k" + std::to_string(i)));
    too_many.push_back(many.back().get());
  }
  const struct {
    const char *name;
    CFRef<CFTypeRef> keys;
  } cases[] = {
      {"a string", CFRef<CFTypeRef>::Retain(stored.get())},
      {"a dictionary", CFRef<CFTypeRef>::Retain(DictionaryOf({{stored.get(), CFSTR("x")}}).get())},
      {"a number among the keys", CFRef<CFTypeRef>::Retain(ArrayOf({stored.get(), seven.get()}).get())},
      {"a nested array", CFRef<CFTypeRef>::Retain(ArrayOf({ArrayOf({stored.get()}).get()}).get())},
      {"one key too many", CFRef<CFTypeRef>::Retain(ArrayOf(too_many).get())},
      {"a key also written", CFRef<CFTypeRef>::Retain(ArrayOf({stored.get(), written.get()}).get())},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case also writes written, so a refusal must leave that key unstored as well.
    auto request = DictionaryOf({{written.get(), CFSTR("value")}, {kKeysToRemoveKey, c.keys.get()}});
    EXPECT_EQ(Perform(request.get()), paramErr);
    EXPECT_FALSE(IsStored(written.get()));
    EXPECT_TRUE(IsStored(stored.get()));
  }
  // The file is checked once after all cases, to confirm that none of the refused requests reached
  // disk.
  EXPECT_TRUE(IsSavedOnDisk(stored.get()));
  EXPECT_FALSE(IsSavedOnDisk(written.get()));
}


// The status says what failed, as the reply then does. Each save runs in a
// child, whose staged pairs (kept by a failed save) end with it.
TEST_F(PerformCommandTest, AFailedSaveAnswersWithItsCause) {
  const std::string folder = SystemRootPath("var/lib/tolvan/preferences/ByHost");
  ASSERT_TRUE(MakeRootOwnedFolders(folder));
  struct Case {
    const char *name;
    std::function<bool()> break_store;
    std::function<void()> mend_store;
    OSStatus expected;
  };
  const Case cases[] = {
      {"a full file system (a small tmpfs over the folder, filled up)",
       [&] {
         // A 64k tmpfs has room for at most sixteen 4096-byte blocks. The filler loop below ends
         // when a write returns 0 or fails, which leaves no space for the save.
         if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) return false;
         const int filler = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         const std::string block(4096, 'f');
         while (filler >= 0 && write(filler, block.data(), block.size()) > 0) {
         }
         // If open failed, the loop never ran, and the break is reported as failed.
         return filler >= 0 && close(filler) == 0;
       },
       [&] { umount2(folder.c_str(), MNT_DETACH); }, ENOSPC},
      {"a folder others may write to", [&] { return chmod(folder.c_str(), 0777) == 0; },
       [&] { chmod(folder.c_str(), 0755); }, EPERM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto key = String(Tag("unsaved"));
    auto request = DictionaryOf({{key.get(), CFSTR("value")}});
    // The break result is asserted only after mend_store, so the folder is always restored before
    // a failed break stops the test.
    const bool broken = c.break_store();
    ChildOutcome outcome = RunInChild([&] {
      const OSStatus status = Perform(request.get());
      // A status other than the expected one becomes a non-empty report from the child, which
      // ChildSucceeded rejects.
      return status == c.expected ? std::string() : "status " + std::to_string(status) + "\n";
    });
    c.mend_store();
    ASSERT_TRUE(broken);
    EXPECT_TRUE(ChildSucceeded(outcome));
    EXPECT_FALSE(IsSavedOnDisk(key.get()));
  }
}

// A set-user-ID identity, started by a user outside the admin group.
TEST_F(PerformCommandTest, ARefusedRightLeavesTheIdentityAsItWas) {
  ASSERT_TRUE(WriteTestPamService());
  ThrowawayAccounts accounts;
  ThrowawayUser user;
  // The empty group string leaves this user outside the admin group named by any policy.
  ASSERT_TRUE(accounts.AddUser(ThrowawayAccounts::UniqueName("tvtc"), "command password", "", &user));
  auto request = DictionaryOf({{String(Tag("refused")).get(), CFSTR("value")}});
  EXPECT_TRUE(ChildSucceeded(RunInChild([&] {
    // A new session has no controlling terminal, so there is no terminal at which to prompt.
    setsid();
    if (!BecomeUser(user, true)) return std::string("cannot become the user\n");
    const std::string before = UserIds();
    std::string report;
    OSStatus status = Perform(request.get());
    if (status != errAuthorizationDenied) report += "status " + std::to_string(status) + "\n";
    if (UserIds() != before) report += "identity changed to " + UserIds() + "\n";
    // seteuid(0) succeeds only while root is still among the process's ids, so success here shows
    // that the refusal kept root.
    if (seteuid(0) != 0) report += "root is gone\n";
    return report;
  })));
  EXPECT_EQ(StoreMismatches(request.get(), false), "");
}

// An administrator authenticates at a terminal; afterwards the process has
// given up root for good, also when the save fails.
TEST_F(PerformCommandTest, PastTheRightTheProcessGivesUpRootForGood) {
  ASSERT_TRUE(WriteTestPamService());
  ThrowawayAccounts accounts;
  const std::string group = ThrowawayAccounts::UniqueName("tvtcadm");
  ASSERT_TRUE(accounts.AddGroup(group));
  ThrowawayUser admin;
  ASSERT_TRUE(accounts.AddUser(ThrowawayAccounts::UniqueName("tvtca"), "admin password", group, &admin));
  ASSERT_TRUE(WriteAuthorizationPolicy("admin-group = " + group + "\n"));
  const std::string folder = SystemRootPath("var/lib/tolvan/preferences/ByHost");
  // The test runs two rounds, one with a working save and one with a save refused by a 0777
  // folder. The folder is restored after each child.
  for (bool save_fails : {false, true}) {
    // A folder others may write to is refused by the store.
    if (save_fails) {
      ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    }
    PasswordTerminal terminal({admin.password});
    ASSERT_TRUE(terminal.ok());
    auto request = DictionaryOf({{String(Tag(save_fails ? "unsaved" : "saved")).get(), CFSTR("value")}});
    ChildOutcome outcome = RunInChild(
        [&] {
          // The terminal is taken as controlling terminal for the admin's uid, which lets
          // authentication prompt at it.
          if (!terminal.TakeAsControllingTerminal(admin.uid)) return std::string("no terminal\n");
          if (!BecomeUser(admin, true)) return std::string("cannot become the user\n");
          std::string report;
          OSStatus status = Perform(request.get());
          if (status != (save_fails ? EPERM : 0)) report += "status " + std::to_string(status) + "\n";
          const std::string user = std::to_string(admin.uid);
          // Each id that UserIds reports must be the admin's, so a uid of 1001 must read
          // "1001/1001/1001".
          if (UserIds() != user + "/" + user + "/" + user) report += "identity " + UserIds() + "\n";
          // seteuid(0) must fail, and with EPERM, which shows that no id of root is left to return
          // to.
          if (seteuid(0) == 0 || errno != EPERM) report += "root can be taken back\n";
          return report;
        },
        kTimeoutSeconds, [&terminal] { terminal.Serve(); });
    if (save_fails) chmod(folder.c_str(), 0755);
    EXPECT_TRUE(outcome.finished) << outcome.failure;
    EXPECT_EQ(outcome.report, "") << terminal.transcript();
    // The key must be stored only in the round whose save succeeded.
    EXPECT_EQ(StoreMismatches(request.get(), !save_fails), "");
  }
}

}  // namespace
}  // namespace tolvan::test
