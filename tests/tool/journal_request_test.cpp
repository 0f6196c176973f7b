// The tool's journal requests run in-process as root: the record a write
// leaves, the history as the tool sends it, the revert and its refusal,
// and the requests it refuses as malformed.
#include "tool/journal_request.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/system_root.hpp"
#include "platform/cf/cf_number.h"
#include "platform/prefs/preference_history.hpp"
#include "platform/prefs/preference_location.hpp"
#include "sec/reserved_keys.h"
#include "tests/tool/tool_test_support.hpp"
#include "unix/tool_data_limit.hpp"

namespace tolvan::test {
namespace {

// Each test holds the authorization setup lock and the store lock for its whole run, and sends
// requests straight to PerformCommand in this process, so every request acts with the test's own
// root identity rather than through the installed tool.
class JournalRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = WhyNotInSystemRoot("writes the machine-wide store");
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(EnsureSystemRootMachineID());
  }

  // Keys carry the test process's ID, e.g. "journal.key.4711" for process 4711, so runs sharing
  // the machine-wide store never see each other's keys or history.
  std::string Tag(const char *name) const {
    return std::string("journal.") + name + "." + std::to_string(getpid());
  }

  // Each request gets a fresh authorization, made with no rights and default flags and freed after
  // the call; the reply goes to *response when one is asked for and is released otherwise, and
  // PerformCommand's status is returned unchanged.
  OSStatus Perform(CFDictionaryRef request, CFRef<CFDictionaryRef> *response = nullptr) {
    AuthorizationRef authorization = nullptr;
    EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization), 0);
    CFDictionaryRef reply = nullptr;
    OSStatus status = PerformCommand(authorization, request, &reply);
    if (response != nullptr) {
      response->reset(reply);
    } else if (reply != nullptr) {
      CFRelease(reply);
    }
    AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    return status;
  }

  // The records that changed key, newest first, as the tool sends them.
  CFRef<CFArrayRef> HistoryOf(const std::string &key) {
    // A failed request, a missing reply, or a history entry that is not an array all yield an
    // empty reference, which the callers' checks catch; the array is retained because it belongs
    // to the reply released on return.
    CFRef<CFDictionaryRef> reply;
    EXPECT_EQ(Perform(DictionaryOf({{kHistoryKey, String(key).get()}}).get(), &reply), noErr);
    const CFTypeRef records = reply ? CFDictionaryGetValue(reply.get(), kHistoryKey) : nullptr;
    if (records == nullptr || CFGetTypeID(records) != CFArrayGetTypeID()) return {};
    return CFRef<CFArrayRef>::Retain(static_cast<CFArrayRef>(records));
  }

  // The force flag is added only when force is set, so a request never carries the force key with
  // a false value.
  OSStatus Revert(int64_t id, bool force, CFRef<CFDictionaryRef> *reply) {
    auto number =
        CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &id));
    auto request = force ? DictionaryOf({{kRevertRecordKey, number.get()},
                                         {kRevertForceKey, kCFBooleanTrue}})
                         : DictionaryOf({{kRevertRecordKey, number.get()}});
    return Perform(request.get(), reply);
  }

  // The setup lock is declared before the store lock, so it is always taken first and given up
  // last.
  AuthorizationSetupLock setup_lock_;
  StoreLock store_lock_;
};

// The dictionary must really be a dictionary; the value found is not owned by the caller.
CFTypeRef Field(CFTypeRef dictionary, const char *key) {
  return CFDictionaryGetValue(static_cast<CFDictionaryRef>(dictionary),
                              TolvanCFStringMakeConstant(key));
}

// A missing field reads as -1, so an absent ID, user ID or process ID fails the comparisons below
// instead of passing as zero.
int64_t IntegerOf(CFTypeRef number) {
  int64_t value = -1;
  if (number != nullptr) CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt64Type, &value);
  return value;
}

// The value is a copy the caller owns, which is why every use adopts it; it is read from the
// any-user, current-host domain the tool writes.
CFTypeRef StoredValue(const std::string &key) {
  return CFPreferencesCopyValue(String(key).get(), kProductPreferencesID, kCFPreferencesAnyUser,
                                kCFPreferencesCurrentHost);
}

TEST_F(JournalRequestTest, AWriteIsRecordedWithItsRequesterAndRevertedOnRequest) {
  const std::string key = Tag("key");
  ASSERT_EQ(Perform(DictionaryOf({{String(key).get(), CFSTR("first")}}).get()), noErr);
  ASSERT_EQ(Perform(DictionaryOf({{String(key).get(), CFSTR("second")}}).get()), noErr);
  auto records = HistoryOf(key);
  ASSERT_TRUE(records);
  ASSERT_EQ(CFArrayGetCount(records.get()), 2);
  CFTypeRef newest = CFArrayGetValueAtIndex(records.get(), 0);
  CFTypeRef first = CFArrayGetValueAtIndex(records.get(), 1);
  // Two writes leave two records, newest first, and record IDs grow with each write.
  EXPECT_GT(IntegerOf(Field(newest, prefs::kRecordIdKey)), IntegerOf(Field(first, prefs::kRecordIdKey)));
  // The requester is this very process running as root, so the user ID is 0, the names are root,
  // and the process ID and program are this test's own.
  EXPECT_EQ(IntegerOf(Field(newest, prefs::kRecordUidKey)), 0);
  EXPECT_TRUE(CFEqual(Field(newest, prefs::kRecordUserKey), CFSTR("root")));
  EXPECT_TRUE(CFEqual(Field(newest, prefs::kRecordAuthorityKey), CFSTR("root")));
  EXPECT_EQ(IntegerOf(Field(newest, prefs::kRecordPidKey)), getpid());
  EXPECT_TRUE(CFEqual(Field(newest, prefs::kRecordProgramKey),
                      String(std::filesystem::read_symlink("/proc/self/exe")).get()));

  // The first record's key changed since: refused, the key named.
  CFRef<CFDictionaryRef> reply;
  // The second write changed the key after the first record, so a plain revert of the first is
  // refused and names that key.
  const int64_t first_id = IntegerOf(Field(first, prefs::kRecordIdKey));
  ASSERT_EQ(Revert(first_id, false, &reply), kPreferencesChangedSinceErr);
  ASSERT_TRUE(reply);
  auto changed = static_cast<CFArrayRef>(CFDictionaryGetValue(reply.get(), kChangedKeysKey));
  ASSERT_NE(changed, nullptr);
  ASSERT_EQ(CFArrayGetCount(changed), 1);
  EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(changed, 0), String(key).get()));
  // The refused revert left the stored value as the second write set it.
  auto value = CFRef<CFTypeRef>::Adopt(StoredValue(key));
  EXPECT_TRUE(value && CFEqual(value.get(), CFSTR("second")));

  // The newest record reverts cleanly; then the first, by force, removes
  // the key it added.
  ASSERT_EQ(Revert(IntegerOf(Field(newest, prefs::kRecordIdKey)), false, &reply), noErr);
  // Reverting the newest record restores the value the first write set.
  value = CFRef<CFTypeRef>::Adopt(StoredValue(key));
  EXPECT_TRUE(value && CFEqual(value.get(), CFSTR("first")));
  // Forcing the first record's revert removes the key, because that record added it.
  ASSERT_EQ(Revert(first_id, true, &reply), noErr);
  EXPECT_EQ(CFRef<CFTypeRef>::Adopt(StoredValue(key)).get(), nullptr);
  records = HistoryOf(key);
  // Two writes and two reverts make four records; the newest names the record it reverted.
  ASSERT_EQ(CFArrayGetCount(records.get()), 4);
  EXPECT_EQ(IntegerOf(Field(CFArrayGetValueAtIndex(records.get(), 0), prefs::kRecordRevertsKey)),
            first_id);

  // INT64_MAX serves as an ID that no record here has.
  EXPECT_EQ(Revert(INT64_MAX, false, &reply), kPreferencesNoSuchRecordErr);
}

// The tool serves a history under the small data limit that bounds what
// a caller sends; the records it decodes are root's, here three as large
// as a 1 MiB request's (20,000 changes), and must not run it out of memory.
TEST_F(JournalRequestTest, AHistoryOfLargeRecordsIsServedUnderTheToolsDataLimit) {
  constexpr int kWrites = 3;
  // All three requests are built in the parent before the fork, so the child needs no memory under
  // the lowered limit to make them.
  CFRef<CFMutableDictionaryRef> requests[kWrites];
  for (int n = 0; n < kWrites; ++n) {
    requests[n].reset(CFDictionaryCreateMutable(kCFAllocatorDefault, 0,
                                                &kCFTypeDictionaryKeyCallBacks,
                                                &kCFTypeDictionaryValueCallBacks));
    const auto value = String("a value of some forty bytes, give or take " + std::to_string(n));
    for (int i = 0; i < 20000; ++i) {
      CFDictionarySetValue(requests[n].get(),
                           String(Tag(("large." + std::to_string(i)).c_str())).get(), value.get());
    }
  }
  const std::string probe = Tag("large.0");
  // Forking confines the lowered data limit to the child; the parent keeps its own limits for the
  // cleanup below.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit;
    getrlimit(RLIMIT_DATA, &limit);
    // The soft limit drops to the tool's data limit but never above the hard one, which setrlimit
    // would refuse.
    limit.rlim_cur = std::min<rlim_t>(kToolDataLimit, limit.rlim_max);
    if (setrlimit(RLIMIT_DATA, &limit) != 0) _exit(3);
    for (const auto &request : requests) {
      // Exit codes 3 to 6 name the failing stage, as the message after waitpid spells out.
      if (Perform(request.get()) != noErr) _exit(4);
    }
    // Each too large for a reply's frame, the records are shown without
    // their values, newest first, rather than left out.
    CFRef<CFDictionaryRef> reply;
    if (Perform(DictionaryOf({{kHistoryKey, String(probe).get()}}).get(), &reply) != noErr) _exit(5);
    const auto shown = static_cast<CFArrayRef>(CFDictionaryGetValue(reply.get(), kHistoryKey));
    // Every one of the three requests wrote the probe key, so its history holds at least three
    // records.
    if (shown == nullptr || CFArrayGetCount(shown) < kWrites) _exit(6);
    for (CFIndex i = 0; i < kWrites; ++i) {
      if (Field(CFArrayGetValueAtIndex(shown, i), prefs::kRecordOmittedKey) != kCFBooleanTrue) {
        _exit(6);
      }
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << " (3: no limit, 4: the write, 5: the history, 6: its reply)";
  // The store the other tests share is left as it was, not a megabyte larger.
  for (int i = 0; i < 20000; ++i) {
    // A null value removes each of the 20,000 keys; the synchronize writes the removal to the
    // store.
    CFPreferencesSetValue(String(Tag(("large." + std::to_string(i)).c_str())).get(), nullptr,
                          kProductPreferencesID, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
  }
  EXPECT_TRUE(CFPreferencesSynchronize(kProductPreferencesID, kCFPreferencesAnyUser,
                                       kCFPreferencesCurrentHost));
}

// Pages of the history through the tool: newest first, each below the one
// before, the reply naming where the next begins, until the first record.
TEST_F(JournalRequestTest, PagesOfTheHistoryReachEveryRecordOfAKey) {
  const std::string key = Tag("paged");
  // Five writes give the key five records to page through.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Perform(DictionaryOf({{String(key).get(), String(std::to_string(i)).get()}}).get()),
              noErr);
  }
  const auto number = [](int64_t value) {
    return CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
  };
  const auto two = number(2);
  std::vector<int64_t> seen;
  CFRef<CFNumberRef> before;
  // With a limit of two, five records take three pages (2, 2 and 1); ten pages bound the loop
  // should no page ever end it.
  for (int page = 0; page < 10; ++page) {
    auto request = before ? DictionaryOf({{kHistoryKey, String(key).get()},
                                          {kHistoryLimitKey, two.get()},
                                          {kHistoryBeforeKey, before.get()}})
                          : DictionaryOf({{kHistoryKey, String(key).get()},
                                          {kHistoryLimitKey, two.get()}});
    CFRef<CFDictionaryRef> reply;
    ASSERT_EQ(Perform(request.get(), &reply), noErr);
    const auto records = static_cast<CFArrayRef>(CFDictionaryGetValue(reply.get(), kHistoryKey));
    ASSERT_NE(records, nullptr);
    ASSERT_LE(CFArrayGetCount(records), 2);
    for (CFIndex i = 0; i < CFArrayGetCount(records); ++i) {
      seen.push_back(IntegerOf(Field(CFArrayGetValueAtIndex(records, i), prefs::kRecordIdKey)));
    }
    const CFTypeRef next = CFDictionaryGetValue(reply.get(), kHistoryNextBeforeKey);
    // A reply without a next marker is the last page.
    if (next == nullptr) break;
    // The marker equals the ID of the page's last record, and it becomes the next request's before
    // value, so the next page starts below it.
    ASSERT_EQ(IntegerOf(next), seen.back());
    before = CFRef<CFNumberRef>::Retain(static_cast<CFNumberRef>(next));
  }
  // Every record is seen once, in strictly falling order.
  ASSERT_EQ(seen.size(), 5u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i], seen[i - 1]);
}

// A caller's file size limit (`ulimit -f 64`) below the store's files once
// killed root's save with SIGXFSZ halfway, leaving its temporary file. Now
// the save raises it, or, where the hard limit cannot be raised (a
// container without CAP_SYS_RESOURCE), refuses at once with EFBIG: either
// way the caller lives, and nothing is left behind.
TEST_F(JournalRequestTest, TheCallersFileSizeLimitNeverReachesTheSave) {
  const std::string key = Tag("limited");
  // A 200 KiB value makes the store's file far larger than the 64 KiB limit set in the child.
  const std::string value(200 * 1024, 'v');
  const std::string folder = prefs::ByHostFolderPath(SystemRoot());
  // With only the soft limit lowered the save must succeed; with the hard one lowered too it may
  // instead be refused with EFBIG.
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "soft and hard" : "soft");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const struct rlimit limit = {64 * 1024, hard ? rlim_t{64 * 1024} : RLIM_INFINITY};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
      const OSStatus status =
          Perform(DictionaryOf({{String(key).get(), String(value + (hard ? "h" : "s")).get()}}).get());
      // Exit 0 means saved, 1 EFBIG, 2 any other status; death by SIGXFSZ shows as a child that
      // did not exit.
      _exit(status == noErr ? 0 : status == EFBIG ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || (hard && WEXITSTATUS(status) == 1))
        << "status " << WEXITSTATUS(status);
    // Neither run may leave a temporary file in the per-host folder.
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp~"), std::string::npos)
          << entry.path();
    }
  }
  // The key is removed so the shared store does not keep the 200 KiB value.
  CFPreferencesSetValue(String(key).get(), nullptr, kProductPreferencesID, kCFPreferencesAnyUser,
                        kCFPreferencesCurrentHost);
  EXPECT_TRUE(CFPreferencesSynchronize(kProductPreferencesID, kCFPreferencesAnyUser,
                                       kCFPreferencesCurrentHost));
}

TEST_F(JournalRequestTest, MalformedRequestsAreRefusedWhole) {
  // The record ID 1, built once and shared by the revert requests below.
  auto one = CFRef<CFNumberRef>::Adopt([] {
    int64_t id = 1;
    return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &id);
  }());
  const auto number = [](int64_t value) {
    return CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
  };
  const auto zero = number(0);
  const auto too_many = number(1001);
  const std::string key = Tag("beside");
  // Each request has a wrong type, mixes kinds of request, or gives a history option without a
  // history key; limits of 0 and 1001 are refused while the paging test's 2 is taken.
  const CFRef<CFDictionaryRef> requests[] = {
      DictionaryOf({{kHistoryKey, kCFBooleanFalse}}),
      DictionaryOf({{kHistoryKey, kCFBooleanTrue}, {String(key).get(), CFSTR("v")}}),
      DictionaryOf({{kRevertRecordKey, CFSTR("1")}}),
      DictionaryOf({{kRevertRecordKey, one.get()}, {kRevertForceKey, CFSTR("yes")}}),
      DictionaryOf({{kRevertRecordKey, one.get()}, {kHistoryKey, kCFBooleanTrue}}),
      DictionaryOf({{kRevertRecordKey, one.get()}, {String(key).get(), CFSTR("v")}}),
      DictionaryOf({{kRevertForceKey, kCFBooleanTrue}, {String(key).get(), CFSTR("v")}}),
      DictionaryOf({{kHistoryKey, kCFBooleanTrue}, {kHistoryLimitKey, zero.get()}}),
      DictionaryOf({{kHistoryKey, kCFBooleanTrue}, {kHistoryLimitKey, too_many.get()}}),
      DictionaryOf({{kHistoryKey, kCFBooleanTrue}, {kHistoryBeforeKey, CFSTR("3")}}),
      DictionaryOf({{kHistoryLimitKey, one.get()}}),
  };
  for (const auto &request : requests) {
    EXPECT_EQ(Perform(request.get()), paramErr);
  }
  // The ordinary key beside the refused parts was never stored, so a refusal writes nothing of the
  // request.
  EXPECT_EQ(CFRef<CFTypeRef>::Adopt(StoredValue(key)).get(), nullptr);
}

}  // namespace
}  // namespace tolvan::test
