// The journal a save keeps beside a domain's file: what each record holds,
// its bounds, its file, what a damaged or cut journal does to a save, and
// the revert of a record.
#include "platform/prefs/preference_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cf/cf_number.h"
#include "platform/prefs/preference_history.hpp"
#include "platform/prefs/preference_store.hpp"
#include "tests/prefs/prefs_test_support.hpp"

namespace tolvan::prefs {
namespace {

using test::Exists;
using test::ListFolder;
using test::ParseDictionaryFile;
using test::ReadFile;
using test::ScratchRoot;
using test::String;
using test::ValueOf;
using test::WriteFile;

std::string JournalPath(const ScratchRoot &root) { return root.FilePath() + ".journal"; }

// key = value for each pair; a null value removes the key.
OSStatus Save(const ScratchRoot &root, std::vector<std::pair<const char *, CFTypeRef>> pairs) {
  StagedChanges changes;
  for (const auto &[key, value] : pairs) EXPECT_EQ(changes.Stage(String(key).get(), value), noErr);
  return SaveDomain(root.path(), test::kTestAppID, changes);
}

OSStatus SaveInteger(const ScratchRoot &root, const char *key, int64_t value) {
  return Save(root, {{key, test::Integer(value).get()}});
}

CFRef<CFArrayRef> History(const ScratchRoot &root, OSStatus expected = noErr) {
  CFRef<CFArrayRef> records;
  EXPECT_EQ(CopyJournal(root.path(), test::kTestAppID, records.out()), expected);
  return records;
}

CFTypeRef Field(CFTypeRef dictionary, const char *key) {
  return CFDictionaryGetValue(static_cast<CFDictionaryRef>(dictionary),
                              TolvanCFStringMakeConstant(key));
}

CFDictionaryRef RecordAt(const CFRef<CFArrayRef> &records, CFIndex i) {
  return static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(records.get(), i));
}

CFArrayRef ChangesOf(CFDictionaryRef record) {
  return static_cast<CFArrayRef>(Field(record, kRecordChangesKey));
}

bool IsApplied(CFDictionaryRef record) {
  return Field(record, kRecordAppliedKey) == kCFBooleanTrue;
}

// "key:before->after" for each change, "-" where there is no value.
std::string Describe(CFDictionaryRef record) {
  std::string text;
  CFArrayRef changes = ChangesOf(record);
  for (CFIndex i = 0; i < CFArrayGetCount(changes); ++i) {
    CFTypeRef change = CFArrayGetValueAtIndex(changes, i);
    char key[64] = "";
    CFStringGetCString(static_cast<CFStringRef>(Field(change, kChangeKeyKey)), key, sizeof key,
                       kCFStringEncodingUTF8);
    auto value = [&](const char *name) {
      CFTypeRef v = Field(change, name);
      return v == nullptr ? std::string("-") : std::to_string(test::IntegerValue(v));
    };
    text += std::string(i ? " " : "") + key + ":" + value(kChangeBeforeKey) + "->" +
            value(kChangeAfterKey);
  }
  return text;
}

std::vector<int64_t> IdsOf(const CFRef<CFArrayRef> &records) {
  std::vector<int64_t> ids;
  for (CFIndex i = 0; i < CFArrayGetCount(records.get()); ++i) {
    ids.push_back(test::IntegerValue(Field(RecordAt(records, i), kRecordIdKey)));
  }
  return ids;
}

std::vector<std::string> AsideJournals(const ScratchRoot &root) {
  std::vector<std::string> found;
  for (const std::string &name : ListFolder(root.Folder())) {
    if (name.rfind(root.FileName() + ".journal.corrupt~", 0) == 0) found.push_back(name);
  }
  return found;
}

TEST(Journal, RecordsWritesOverwritesAndDeletionsWithTheirAuthor) {
  ScratchRoot root;
  ASSERT_EQ(SaveInteger(root, "a", 1), noErr);
  ASSERT_EQ(SaveInteger(root, "a", 2), noErr);
  ASSERT_EQ(Save(root, {{"b", test::Integer(7).get()}, {"a", nullptr}}), noErr);
  // Nothing changed: no record.
  ASSERT_EQ(SaveInteger(root, "b", 7), noErr);
  ASSERT_EQ(Save(root, {{"absent", nullptr}}), noErr);

  auto records = History(root);
  ASSERT_EQ(IdsOf(records), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(Describe(RecordAt(records, 0)), "a:-->1");
  EXPECT_EQ(Describe(RecordAt(records, 1)), "a:1->2");
  EXPECT_EQ(Describe(RecordAt(records, 2)), "a:2->- b:-->7");
  CFDictionaryRef last = RecordAt(records, 2);
  EXPECT_TRUE(IsApplied(last));
  EXPECT_EQ(test::IntegerValue(Field(last, kRecordUidKey)), ::getuid());
  EXPECT_EQ(test::IntegerValue(Field(last, kRecordPidKey)), ::getpid());
  EXPECT_TRUE(CFEqual(Field(last, kRecordAuthorityKey), CFSTR("none")));
  EXPECT_TRUE(CFEqual(Field(last, kRecordProgramKey),
                      String(std::filesystem::read_symlink("/proc/self/exe").c_str()).get()));
  const CFAbsoluteTime at =
      CFDateGetAbsoluteTime(static_cast<CFDateRef>(Field(last, kRecordTimeKey)));
  EXPECT_LT(std::abs(at - CFAbsoluteTimeGetCurrent()), 60);
}

TEST(Journal, IsTheOwnersAloneWhateverItWasBefore) {
  ScratchRoot root;
  ASSERT_EQ(SaveInteger(root, "a", 1), noErr);
  struct stat status{};
  ASSERT_EQ(::lstat(JournalPath(root).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_uid, ::geteuid());
  ASSERT_EQ(::chmod(JournalPath(root).c_str(), 0644), 0);
  ASSERT_EQ(SaveInteger(root, "a", 2), noErr);
  ASSERT_EQ(::lstat(JournalPath(root).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// Whatever stands at the journal's name that is no journal is moved aside,
// never followed or written through, and the save goes on.
TEST(Journal, AnythingElseAtItsNameIsMovedAsideAndTheSaveGoesOn) {
  enum class Planted { kLink, kFolder, kSecondName, kGarbage };
  for (Planted planted : {Planted::kLink, Planted::kFolder, Planted::kSecondName,
                          Planted::kGarbage}) {
    SCOPED_TRACE(static_cast<int>(planted));
    ScratchRoot root;
    root.MakeFolders();
    const std::string target = root.path() + "/target";
    WriteFile(target, "untouched");
    switch (planted) {
      case Planted::kLink:
        ASSERT_EQ(::symlink(target.c_str(), JournalPath(root).c_str()), 0);
        break;
      case Planted::kFolder:
        ASSERT_EQ(::mkdir(JournalPath(root).c_str(), 0700), 0);
        break;
      case Planted::kSecondName:
        ASSERT_EQ(::link(target.c_str(), JournalPath(root).c_str()), 0);
        break;
      case Planted::kGarbage:
        WriteFile(JournalPath(root), std::string(100, 'x'));
        break;
    }
    ASSERT_EQ(SaveInteger(root, "a", 1), noErr);
    EXPECT_EQ(ReadFile(target), "untouched");
    EXPECT_EQ(AsideJournals(root).size(), 1u);
    EXPECT_EQ(IdsOf(History(root)), (std::vector<int64_t>{1}));
  }
}

// A kill during the second save's append, before its header reached the
// disk: the frames end in a record cut short or, on some file systems after
// a crash, a tail of zeros.
TEST(Journal, ATornLastRecordIsIgnoredAndCutAtTheNextSave) {
  for (bool zeros : {false, true}) {
    SCOPED_TRACE(zeros ? "a tail of zeros" : "a record cut short");
    ScratchRoot root;
    ASSERT_EQ(SaveInteger(root, "a", 1), noErr);
    const std::string first = ReadFile(JournalPath(root));
    ASSERT_EQ(SaveInteger(root, "a", 2), noErr);
    std::string bytes = first.substr(0, journal::kJournalHeaderSize) +
                        ReadFile(JournalPath(root)).substr(journal::kJournalHeaderSize);
    if (zeros) {
      std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(first.size()), bytes.end(), '\0');
    } else {
      bytes.resize(first.size() + 20);
    }
    WriteFile(JournalPath(root), bytes);
    ::chmod(JournalPath(root).c_str(), 0600);
    EXPECT_EQ(IdsOf(History(root)), (std::vector<int64_t>{1}));
    ASSERT_EQ(SaveInteger(root, "b", 3), noErr);
    auto records = History(root);
    ASSERT_EQ(IdsOf(records), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(Describe(RecordAt(records, 1)), "b:-->3");
    EXPECT_TRUE(AsideJournals(root).empty());
  }
}

// A save reads the header and the frames from the last save's on; damage
// behind them is found by a history, which reports it, and by the next
// save that reads every frame (a revert here; a rewrite past the bounds
// too), which moves the journal aside and goes on.
TEST(Journal, ADamagedJournalIsMovedAsideAndTheSaveGoesOn) {
  ScratchRoot root;
  ASSERT_EQ(SaveInteger(root, "a", 1), noErr);
  ASSERT_EQ(SaveInteger(root, "a", 2), noErr);
  std::string bytes = ReadFile(JournalPath(root));
  bytes[journal::kJournalHeaderSize + 30] ^= 1;  // inside the first record
  WriteFile(JournalPath(root), bytes);
  ::chmod(JournalPath(root).c_str(), 0600);
  History(root, kPreferencesJournalDamagedErr);
  ASSERT_EQ(SaveInteger(root, "a", 3), noErr);
  History(root, kPreferencesJournalDamagedErr);
  EXPECT_TRUE(AsideJournals(root).empty());

  CFRef<CFArrayRef> changed;
  EXPECT_EQ(RevertInDomain(root.path(), test::kTestAppID, 2, true, ThisProcessAsAuthor(),
                           changed.out()),
            kPreferencesNoSuchRecordErr);
  const auto aside = AsideJournals(root);
  ASSERT_EQ(aside.size(), 1u);
  // The damaged frames are kept as they were, the third record after them.
  const std::string kept = ReadFile(root.Folder() + "/" + aside[0]);
  constexpr size_t kFrames = journal::kJournalHeaderSize;
  EXPECT_EQ(kept.substr(kFrames, bytes.size() - kFrames), bytes.substr(kFrames));
  ASSERT_EQ(SaveInteger(root, "a", 4), noErr);
  auto records = History(root);
  ASSERT_EQ(IdsOf(records), (std::vector<int64_t>{1}));
  EXPECT_EQ(Describe(RecordAt(records, 0)), "a:3->4");
}

// The header only spares a save from reading every frame: whatever is
// wrong with it, the frames hold the history and nothing is lost. A
// journal written before there was a header is read, and the next save
// writes it anew with one.
TEST(Journal, AHeaderThatIsWrongOrMissingCostsAFullReadNotARecord) {
  enum class Header { kDamaged, kZeros, kMissing };
  for (Header header : {Header::kDamaged, Header::kZeros, Header::kMissing}) {
    SCOPED_TRACE(static_cast<int>(header));
    ScratchRoot root;
    ASSERT_EQ(SaveInteger(root, "a", 1), noErr);
    ASSERT_EQ(SaveInteger(root, "a", 2), noErr);
    std::string bytes = ReadFile(JournalPath(root));
    switch (header) {
      case Header::kDamaged:
        bytes[20] ^= 1;
        break;
      case Header::kZeros:
        std::fill(bytes.begin(), bytes.begin() + journal::kJournalHeaderSize, '\0');
        break;
      case Header::kMissing:
        bytes.erase(0, journal::kJournalHeaderSize);
        break;
    }
    WriteFile(JournalPath(root), bytes);
    ::chmod(JournalPath(root).c_str(), 0600);
    EXPECT_EQ(IdsOf(History(root)), (std::vector<int64_t>{1, 2}));
    ASSERT_EQ(SaveInteger(root, "a", 3), noErr);
    ASSERT_EQ(SaveInteger(root, "a", 4), noErr);
    auto records = History(root);
    ASSERT_EQ(IdsOf(records), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(Describe(RecordAt(records, 2)), "a:2->3");
    EXPECT_TRUE(IsApplied(RecordAt(records, 1)));
    EXPECT_EQ(ReadFile(JournalPath(root)).substr(0, 8), "TlvPrfJr");
    EXPECT_TRUE(AsideJournals(root).empty());
  }
}

// A save killed between its record and its rename leaves a record the
// store does not hold, and a header that does not say the save landed
// (here the first save's, as if the second's never reached the disk):
// history says so, and the next save marks it.
TEST(Journal, ARecordWhoseSaveNeverLandedIsMarkedNotApplied) {
  ScratchRoot root;
  ASSERT_EQ(SaveInteger(root, "a", 1), noErr);
  const std::string before = ReadFile(root.FilePath());
  const std::string header_before =
      ReadFile(JournalPath(root)).substr(0, journal::kJournalHeaderSize);
  ASSERT_EQ(SaveInteger(root, "a", 2), noErr);
  // The old file back, as if the rename had never happened.
  WriteFile(root.FilePath(), before);
  WriteFile(JournalPath(root),
            header_before + ReadFile(JournalPath(root)).substr(journal::kJournalHeaderSize));
  ::chmod(JournalPath(root).c_str(), 0600);
  auto records = History(root);
  ASSERT_EQ(CFArrayGetCount(records.get()), 2);
  EXPECT_TRUE(IsApplied(RecordAt(records, 0)));
  EXPECT_FALSE(IsApplied(RecordAt(records, 1)));
  ASSERT_EQ(SaveInteger(root, "b", 1), noErr);
  records = History(root);
  ASSERT_EQ(IdsOf(records), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(IsApplied(RecordAt(records, 1)));
  EXPECT_TRUE(IsApplied(RecordAt(records, 2)));
  // Marked for good: the store holding its values later changes nothing.
  ASSERT_EQ(SaveInteger(root, "a", 2), noErr);
  EXPECT_FALSE(IsApplied(RecordAt(History(root), 1)));
}

// Past its bounds the journal goes whole into an archive and begins anew:
// the journal stays within them, and every record is still listed, in a
// row, to the last save.
TEST(Journal, PastItsBoundsTheJournalGoesIntoAnArchiveAndNoRecordGoes) {
  struct Case {
    const char *what;
    size_t value_size;
    int saves;
  };
  const Case cases[] = {
      {"records", 1, int(kJournalMaxRecords) + 1},
      {"bytes", 200 * 1024, 25},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchRoot root;
    for (int i = 1; i <= c.saves; ++i) {
      std::string text(c.value_size, 'v');
      text += std::to_string(i);
      ASSERT_EQ(Save(root, {{"k", String(text.c_str()).get()}}), noErr);
    }
    auto records = History(root);
    const std::vector<int64_t> ids = IdsOf(records);
    ASSERT_EQ(ids.size(), size_t(c.saves));
    EXPECT_LE(ReadFile(JournalPath(root)).size(), kJournalMaxBytes);
    EXPECT_EQ(ids.back(), c.saves);
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
    for (const std::string &name : ListFolder(root.Folder())) {
      if (name.find(".journal") == std::string::npos) continue;
      struct stat status{};
      ASSERT_EQ(::lstat((root.Folder() + "/" + name).c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0600u) << name;
    }
  }
}

int64_t StoredInteger(const ScratchRoot &root, const char *key) {
  return test::IntegerValue(ValueOf(ParseDictionaryFile(root.FilePath()), key));
}

TEST(Journal, ARevertWritesBackTheValuesBeforeItsRecord) {
  ScratchRoot root;
  const ChangeAuthor author = ThisProcessAsAuthor();
  ASSERT_EQ(Save(root, {{"a", test::Integer(1).get()}, {"b", test::Integer(1).get()}}), noErr);
  ASSERT_EQ(Save(root, {{"a", test::Integer(2).get()}, {"c", test::Integer(2).get()}}), noErr);
  ASSERT_EQ(SaveInteger(root, "b", 3), noErr);
  CFRef<CFArrayRef> changed;
  ASSERT_EQ(RevertInDomain(root.path(), test::kTestAppID, 2, false, author, changed.out()), noErr);
  EXPECT_EQ(StoredInteger(root, "a"), 1);
  EXPECT_EQ(StoredInteger(root, "b"), 3);  // not a key of record 2
  EXPECT_EQ(ValueOf(ParseDictionaryFile(root.FilePath()), "c"), nullptr);
  auto records = History(root);
  ASSERT_EQ(IdsOf(records), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(Describe(RecordAt(records, 3)), "a:2->1 c:2->-");
  EXPECT_EQ(test::IntegerValue(Field(RecordAt(records, 3), kRecordRevertsKey)), 2);

  // Record 1's b changed again since (record 3): refused, unless forced.
  ASSERT_EQ(RevertInDomain(root.path(), test::kTestAppID, 1, false, author, changed.out()),
            kPreferencesChangedSinceErr);
  ASSERT_TRUE(changed);
  ASSERT_EQ(CFArrayGetCount(changed.get()), 1);
  EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(changed.get(), 0), CFSTR("b")));
  EXPECT_EQ(StoredInteger(root, "b"), 3);
  EXPECT_EQ(CFArrayGetCount(History(root).get()), 4);
  changed.reset();
  ASSERT_EQ(RevertInDomain(root.path(), test::kTestAppID, 1, true, author, changed.out()), noErr);
  EXPECT_EQ(CFDictionaryGetCount(ParseDictionaryFile(root.FilePath()).get()), 0);

  EXPECT_EQ(RevertInDomain(root.path(), test::kTestAppID, 99, true, author, changed.out()),
            kPreferencesNoSuchRecordErr);
}

TEST(Journal, NoStoreYetIsAnEmptyHistory) {
  ScratchRoot root;
  EXPECT_EQ(CFArrayGetCount(History(root).get()), 0);
  EXPECT_FALSE(Exists(root.Folder()));
}

}  // namespace
}  // namespace tolvan::prefs
