// The history against those it records: a user who is not an administrator
// (one the policy lets change a key without a password) tries to make the
// administrators' records disappear, by many writes, by large values, by a
// record too large to show; the journal's archives, its space bound and its
// pages; and the rate at which such a user may add to the history.
#include "platform/prefs/journal_archives.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cf/cf_property_list.h"
#include "platform/prefs/history_rate.hpp"
#include "platform/prefs/preference_history.hpp"
#include "platform/prefs/preference_journal.hpp"
#include "platform/prefs/preference_store.hpp"
#include "tests/prefs/prefs_test_support.hpp"

namespace tolvan::prefs {
namespace {

using test::ScratchRoot;
using test::String;

constexpr uid_t kStaffUid = 4242;

ChangeAuthor Administrator() {
  ChangeAuthor author = ThisProcessAsAuthor();
  author.uid = 0;
  author.user = "root";
  return author;
}

// No rate bound: the tests of the space bound and the archives fill the
// history faster than any rate would let them.
constexpr HistoryRate kNoRateBound{UINT64_MAX / 2, UINT64_MAX / 2};

// A member of a keys-without-password group.
ChangeAuthor Staff(uint64_t space = 0, HistoryRate rate = kNoRateBound, uid_t uid = kStaffUid) {
  ChangeAuthor author;
  author.uid = uid;
  author.user = "staff";
  author.program = "/usr/bin/tolvan-prefs";
  author.pid = 4243;
  author.authority = "own";
  author.administrator = false;
  author.history_space = space;
  author.history_rate = rate;
  return author;
}

OSStatus SaveAs(const ScratchRoot &root, const ChangeAuthor &author, const char *key,
                CFTypeRef value, std::time_t now = std::time(nullptr)) {
  StagedChanges changes;
  EXPECT_EQ(changes.Stage(String(key).get(), value), noErr);
  return SaveDomainAs(root.path(), test::kTestAppID, changes, author, kLockWait, now);
}

OSStatus SaveText(const ScratchRoot &root, const ChangeAuthor &author, const char *key,
                  const std::string &text, std::time_t now = std::time(nullptr)) {
  return SaveAs(root, author, key, String(text.c_str()).get(), now);
}

CFTypeRef Field(CFTypeRef dictionary, const char *key) {
  return CFDictionaryGetValue(static_cast<CFDictionaryRef>(dictionary),
                              TolvanCFStringMakeConstant(key));
}

struct Listed {
  std::vector<int64_t> ids;
  std::vector<int64_t> uids;
};

Listed ListHistory(const ScratchRoot &root) {
  CFRef<CFArrayRef> records;
  EXPECT_EQ(CopyJournal(root.path(), test::kTestAppID, records.out()), noErr);
  Listed listed;
  for (CFIndex i = 0; records && i < CFArrayGetCount(records.get()); ++i) {
    CFTypeRef record = CFArrayGetValueAtIndex(records.get(), i);
    listed.ids.push_back(test::IntegerValue(Field(record, kRecordIdKey)));
    listed.uids.push_back(test::IntegerValue(Field(record, kRecordUidKey)));
  }
  return listed;
}

std::vector<std::string> Archives(const ScratchRoot &root) {
  std::vector<std::string> found;
  for (const std::string &name : test::ListFolder(root.Folder())) {
    if (name.rfind(root.FileName() + ".journal.archive~", 0) == 0) found.push_back(name);
  }
  return found;
}

uint64_t HistoryBytes(const ScratchRoot &root) {
  uint64_t total = test::ReadFile(root.FilePath() + ".journal").size();
  for (const std::string &name : Archives(root)) {
    total += test::ReadFile(root.Folder() + "/" + name).size();
  }
  return total;
}

// Three administrators' records first, then the attempt; they must all be
// listed after it, every id once, in order.
void ExpectAdministratorsKept(const ScratchRoot &root) {
  const Listed listed = ListHistory(root);
  ASSERT_GE(listed.ids.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(listed.ids[i], int64_t(i + 1));
    EXPECT_EQ(listed.uids[i], 0);
  }
  for (size_t i = 1; i < listed.ids.size(); ++i) EXPECT_EQ(listed.ids[i], listed.ids[i - 1] + 1);
}

void SaveAdministratorsRecords(const ScratchRoot &root) {
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(SaveAs(root, Administrator(), "Locked", test::Integer(i).get()), noErr);
  }
}

TEST(JournalArchives, ChurnOfSmallWritesPushesNoRecordOut) {
  ScratchRoot root;
  SaveAdministratorsRecords(root);
  const int churn = int(kJournalMaxRecords) + 1;
  for (int i = 0; i < churn; ++i) {
    ASSERT_EQ(SaveAs(root, Staff(), "Greeting", test::Integer(i).get()), noErr);
  }
  ExpectAdministratorsKept(root);
  EXPECT_EQ(ListHistory(root).ids.size(), size_t(3 + churn));
  EXPECT_EQ(Archives(root).size(), 1u);
  // The journal begun anew is small: the archive took the rest whole.
  EXPECT_LT(test::ReadFile(root.FilePath() + ".journal").size(), 4096u);
}

// Large values fill the space bound; past it the staff's write is refused
// with a status of its own and changes nothing, while an administrator's
// still goes through and nothing is dropped for it.
TEST(JournalArchives, LargeValuesMeetTheSpaceBoundNotTheRecords) {
  ScratchRoot root;
  SaveAdministratorsRecords(root);
  constexpr uint64_t kSpace = 8u << 20;
  const std::string large(900 * 1024, 'v');
  OSStatus status = noErr;
  int written = 0;
  for (; written < 40 && status == noErr; ++written) {
    status = SaveText(root, Staff(kSpace), "Greeting", large + std::to_string(written));
  }
  ASSERT_EQ(status, kPreferencesHistoryFullErr);
  EXPECT_FALSE(Archives(root).empty());
  // The refused write left the store and the history as they were.
  const size_t listed = ListHistory(root).ids.size();
  auto saved = test::ParseDictionaryFile(root.FilePath());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(CFEqual(CFDictionaryGetValue(saved.get(), String("Greeting").get()),
                      String((large + std::to_string(written - 2)).c_str()).get()));
  ExpectAdministratorsKept(root);
  EXPECT_LE(HistoryBytes(root), kSpace + kJournalMaxBytes + large.size() + 4096);

  ChangeAuthor administrator = Administrator();
  administrator.history_space = kSpace;
  ASSERT_EQ(SaveText(root, administrator, "Greeting", large), noErr);
  EXPECT_EQ(ListHistory(root).ids.size(), listed + 1);
  ExpectAdministratorsKept(root);
}

// Past the bound, archives kept long enough make room, whoever saves; a
// younger one never does.
TEST(JournalArchives, OnlyArchivesPastTheirTimeMakeRoom) {
  ScratchRoot root;
  SaveAdministratorsRecords(root);
  constexpr uint64_t kSpace = 8u << 20;
  const std::string large(900 * 1024, 'w');
  OSStatus status = noErr;
  for (int i = 0; i < 40 && status == noErr; ++i) {
    status = SaveText(root, Staff(kSpace), "Greeting", large + std::to_string(i));
  }
  ASSERT_EQ(status, kPreferencesHistoryFullErr);
  const auto archives = Archives(root);
  ASSERT_FALSE(archives.empty());
  const std::string oldest = root.Folder() + "/" + archives.front();
  const struct timeval long_ago[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimes(oldest.c_str(), long_ago), 0);
  EXPECT_EQ(SaveText(root, Staff(kSpace), "Greeting", "small"), noErr);
  EXPECT_FALSE(test::Exists(oldest));
  EXPECT_EQ(ListHistory(root).ids.front(), 1 + static_cast<int64_t>(std::stoull(
                                                   archives.front().substr(archives.front().size() - 20))));
}

TEST(JournalArchives, ARecordInAnArchiveIsRevertedAsOneInTheJournal) {
  ScratchRoot root;
  ASSERT_EQ(SaveAs(root, Administrator(), "Locked", test::Integer(7).get()), noErr);
  for (int i = 0; i < int(kJournalMaxRecords); ++i) {
    ASSERT_EQ(SaveAs(root, Staff(), "Greeting", test::Integer(i).get()), noErr);
  }
  ASSERT_EQ(Archives(root).size(), 1u);
  CFRef<CFArrayRef> changed;
  ASSERT_EQ(RevertInDomain(root.path(), test::kTestAppID, 1, false, Administrator(),
                           changed.out()),
            noErr);
  auto saved = test::ParseDictionaryFile(root.FilePath());
  EXPECT_EQ(CFDictionaryGetValue(saved.get(), String("Locked").get()), nullptr);
}

// A crash between the journal's rename into its archive and the new
// journal's: the next save begins a journal whose ids go on.
TEST(JournalArchives, AJournalLostAfterItsArchiveGoesOnFromTheArchivedIds) {
  ScratchRoot root;
  SaveAdministratorsRecords(root);
  const std::string journal = root.FilePath() + ".journal";
  ASSERT_EQ(::rename(journal.c_str(), (journal + ".archive~00000000000000000003").c_str()), 0);
  ASSERT_EQ(SaveAs(root, Staff(), "Greeting", test::Integer(1).get()), noErr);
  EXPECT_EQ(ListHistory(root).ids, (std::vector<int64_t>{1, 2, 3, 4}));
}

std::vector<int64_t> PageIds(const ScratchRoot &root, uint64_t before, size_t limit,
                             bool *more) {
  CFRef<CFArrayRef> records;
  EXPECT_EQ(CopyJournalPage(root.path(), test::kTestAppID, before, limit, nullptr, records.out(),
                            more),
            noErr);
  std::vector<int64_t> ids;
  for (CFIndex i = 0; records && i < CFArrayGetCount(records.get()); ++i) {
    ids.push_back(test::IntegerValue(Field(CFArrayGetValueAtIndex(records.get(), i), kRecordIdKey)));
  }
  return ids;
}

// Pages newest first, across the journal and its archives, reach every
// record once.
TEST(JournalArchives, PagesReachEveryRecordOnce) {
  ScratchRoot root;
  const int saves = int(kJournalMaxRecords) + 20;
  for (int i = 0; i < saves; ++i) {
    ASSERT_EQ(SaveAs(root, Staff(), "Greeting", test::Integer(i).get()), noErr);
  }
  std::vector<int64_t> seen;
  uint64_t before = 0;
  bool more = true;
  for (int pages = 0; more && pages < 100; ++pages) {
    const std::vector<int64_t> ids = PageIds(root, before, 97, &more);
    ASSERT_FALSE(ids.empty());
    seen.insert(seen.end(), ids.begin(), ids.end());
    before = static_cast<uint64_t>(ids.back());
  }
  ASSERT_EQ(seen.size(), size_t(saves));
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], int64_t(saves - i));
  bool ignored = false;
  EXPECT_EQ(PageIds(root, 3, 10, &ignored), (std::vector<int64_t>{2, 1}));
}

// Any user may run a program from a path with an escape or a C1 control in
// it: the record keeps it readable, so the history still goes into XML.
TEST(JournalArchives, ANameXMLCannotCarryIsKeptReadable) {
  ScratchRoot root;
  ChangeAuthor author = Staff();
  author.program = "/tmp/\x1b[2J\xc2\x9b" "evil";
  ASSERT_EQ(SaveAs(root, author, "Greeting", test::Integer(1).get()), noErr);
  CFRef<CFArrayRef> records;
  ASSERT_EQ(CopyJournal(root.path(), test::kTestAppID, records.out()), noErr);
  ASSERT_EQ(CFArrayGetCount(records.get()), 1);
  auto xml = CFRef<CFDataRef>::Adopt(CFPropertyListCreateXMLData(kCFAllocatorDefault, records.get()));
  ASSERT_TRUE(xml);
  char program[128] = "";
  CFStringGetCString(static_cast<CFStringRef>(Field(CFArrayGetValueAtIndex(records.get(), 0),
                                                    kRecordProgramKey)),
                     program, sizeof program, kCFStringEncodingUTF8);
  EXPECT_STREQ(program, "/tmp/\\x1b[2J\\u009bevil");
}

// A record too large to show is summed up: its head, each value's size and
// digest, none of the values.
TEST(JournalArchives, ASummaryShowsSizesAndDigestsNotValues) {
  ScratchRoot root;
  const std::string large(300 * 1024, 'z');
  ASSERT_EQ(SaveText(root, Staff(), "Greeting", large), noErr);
  CFRef<CFArrayRef> records;
  ASSERT_EQ(CopyJournal(root.path(), test::kTestAppID, records.out()), noErr);
  auto summary = CFRef<CFDictionaryRef>::Adopt(
      CreateHistorySummary(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(records.get(), 0))));
  ASSERT_TRUE(summary);
  EXPECT_EQ(Field(summary.get(), kRecordOmittedKey), kCFBooleanTrue);
  EXPECT_EQ(test::IntegerValue(Field(summary.get(), kRecordIdKey)), 1);
  EXPECT_EQ(test::IntegerValue(Field(summary.get(), kRecordChangesTotalKey)), 1);
  const auto changes = static_cast<CFArrayRef>(Field(summary.get(), kRecordChangesKey));
  ASSERT_EQ(CFArrayGetCount(changes), 1);
  CFTypeRef change = CFArrayGetValueAtIndex(changes, 0);
  EXPECT_EQ(Field(change, kChangeAfterKey), nullptr);
  EXPECT_EQ(Field(change, kChangeBeforeSizeKey), nullptr);
  EXPECT_GT(test::IntegerValue(Field(change, kChangeAfterSizeKey)), int64_t(large.size()));
  EXPECT_EQ(CFStringGetLength(static_cast<CFStringRef>(Field(change, kChangeAfterDigestKey))), 64);
  auto xml = CFRef<CFDataRef>::Adopt(CFPropertyListCreateXMLData(kCFAllocatorDefault, summary.get()));
  ASSERT_TRUE(xml);
  EXPECT_LT(CFDataGetLength(xml.get()), 4096);
}

// The history rate: what one user who is not an administrator may add
// within an hour and a day, counted at a clock the tests set.
constexpr std::time_t kMorning = 1'700'000'000;
constexpr uid_t kOtherStaffUid = 4343;

// Saves values of 8,000 bytes as author at now, each under a key of its
// own (so that a record holds no value before), until one is refused or
// most went through; the status of the last, and how many went through.
OSStatus SaveUntilRefused(const ScratchRoot &root, const ChangeAuthor &author, std::time_t now,
                          int most, int *saved) {
  const std::string value(8000, 'c');
  OSStatus status = noErr;
  for (*saved = 0; *saved < most; ++*saved) {
    const std::string key = "Greeting." + std::to_string(author.uid) + "." +
                            std::to_string(now) + "." + std::to_string(*saved);
    status = SaveText(root, author, key.c_str(), value, now);
    if (status != noErr) break;
  }
  return status;
}

// Churn past the bound is refused with a status of its own and writes
// nothing, while an administrator and another user go on.
TEST(HistoryRate, ChurnPastTheBoundIsRefusedOthersGoOn) {
  ScratchRoot root;
  const HistoryRate rate{64 * 1024, 1024 * 1024};
  int saved = 0;
  // Records of a little over 8,000 bytes: seven fit in 64 KiB.
  ASSERT_EQ(SaveUntilRefused(root, Staff(0, rate), kMorning, 100, &saved),
            kPreferencesHistoryRateErr);
  EXPECT_EQ(saved, 7);
  const std::string journal = test::ReadFile(root.FilePath() + ".journal");
  const std::string store = test::ReadFile(root.FilePath());
  const std::set<std::string> files = test::ListFolder(root.Folder());
  const std::string another(8000, 'd');
  EXPECT_EQ(SaveText(root, Staff(0, rate), "Greeting", another, kMorning + 1),
            kPreferencesHistoryRateErr);
  EXPECT_TRUE(test::ReadFile(root.FilePath() + ".journal") == journal);
  EXPECT_TRUE(test::ReadFile(root.FilePath()) == store);
  EXPECT_EQ(test::ListFolder(root.Folder()), files);

  ChangeAuthor administrator = Administrator();
  administrator.history_rate = rate;
  EXPECT_EQ(SaveUntilRefused(root, administrator, kMorning, 20, &saved), noErr);
  EXPECT_EQ(SaveUntilRefused(root, Staff(0, rate, kOtherStaffUid), kMorning, 3, &saved), noErr);
  // Nothing of the others' counts against the first user, nor theirs
  // against the others.
  EXPECT_EQ(SaveText(root, Staff(0, rate), "Greeting", another, kMorning + 2),
            kPreferencesHistoryRateErr);
  EXPECT_EQ(ListHistory(root).ids.size(), size_t(7 + 20 + 3));
}

// Each window lets the user go on once the records leave it: the hour's
// after an hour, the day's after a day.
TEST(HistoryRate, TheWindowsMoveOnWithTheClock) {
  ScratchRoot root;
  const HistoryRate rate{64 * 1024, 160 * 1024};
  struct Step {
    std::time_t at;
    int saved;  // before the refusal
  };
  // Seven records in the first hour, seven in the next; then the day's
  // bound leaves room for five. A day after the first hour, its seven have
  // left the day, and the hour's bound is the nearer again.
  const Step steps[] = {{kMorning, 7},
                        {kMorning + kRateHourSeconds + 1, 7},
                        {kMorning + 2 * kRateHourSeconds + 2, 5},
                        {kMorning + kRateDaySeconds + 1, 7}};
  for (const Step &step : steps) {
    int saved = 0;
    EXPECT_EQ(SaveUntilRefused(root, Staff(0, rate), step.at, 100, &saved),
              kPreferencesHistoryRateErr)
        << step.at - kMorning;
    EXPECT_EQ(saved, step.saved) << step.at - kMorning;
  }
}

// The window reaches into the archive when the journal is rotated in the
// middle of it.
TEST(HistoryRate, RecordsMovedIntoAnArchiveStillCount) {
  ScratchRoot root;
  const HistoryRate rate{1536 * 1024, 16 * 1024 * 1024};
  const std::string large(600 * 1024, 'r');
  ASSERT_EQ(SaveText(root, Staff(0, rate), "Greeting.1", large, kMorning), noErr);
  for (int i = 0; Archives(root).empty() && i < 10; ++i) {
    const std::string key = "Locked." + std::to_string(i);
    ASSERT_EQ(SaveText(root, Administrator(), key.c_str(), large, kMorning), noErr);
  }
  ASSERT_EQ(Archives(root).size(), 1u);
  ASSERT_EQ(SaveText(root, Staff(0, rate), "Greeting.2", large, kMorning + 60), noErr);
  EXPECT_EQ(SaveText(root, Staff(0, rate), "Greeting.3", large, kMorning + 120),
            kPreferencesHistoryRateErr);
  // Once the first (in the archive) is past the hour, one more fits.
  EXPECT_EQ(SaveText(root, Staff(0, rate), "Greeting.3", large, kMorning + kRateHourSeconds + 1),
            noErr);
}

}  // namespace
}  // namespace tolvan::prefs
