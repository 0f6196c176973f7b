// A save that splices the old file and index writes exactly what a save
// that writes the whole dictionary writes, byte for byte, for every kind
// of change; old files that do not agree with each other are never
// spliced, and the save still writes the right file.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/prefs/preference_file_reader.hpp"
#include "platform/prefs/preference_file_splice.hpp"
#include "platform/prefs/preference_index_builder.hpp"
#include "platform/prefs/preference_index_layout.hpp"
#include "platform/prefs/preference_location.hpp"
#include "platform/prefs/preference_store.hpp"
#include "tests/prefs/prefs_test_support.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::prefs {
namespace {

using test::Integer;
using test::kTestAppID;
using test::ReadFile;
using test::ScratchRoot;
using test::String;
using test::WriteFile;

using Pairs = CFRef<CFMutableDictionaryRef>;
using Value = CFRef<CFTypeRef>;

Pairs NewPairs() {
  return Pairs::Adopt(CFDictionaryCreateMutable(kCFAllocatorDefault, 0,
                                                &kCFTypeDictionaryKeyCallBacks,
                                                &kCFTypeDictionaryValueCallBacks));
}

Value Text(const char *utf8) { return Value::Retain(String(utf8).get()); }
Value Number(int64_t value) { return Value::Retain(Integer(value).get()); }

Value Nested() {
  Pairs inner = NewPairs();
  const auto marked = String("a<b & c\r");
  const void *members[] = {kCFBooleanTrue, marked.get()};
  CFDictionarySetValue(inner.get(), String("list").get(),
                       CFRef<CFArrayRef>::Adopt(CFArrayCreate(kCFAllocatorDefault, members, 2,
                                                              &kCFTypeArrayCallBacks)).get());
  const unsigned char bytes[] = {0, 1, 2, 250, 251, 252, 253, 254, 255, 7, 7, 7};
  CFDictionarySetValue(inner.get(), String("data").get(),
                       CFRef<CFDataRef>::Adopt(CFDataCreate(kCFAllocatorDefault, bytes,
                                                            sizeof bytes)).get());
  double when = 700000000;
  CFDictionarySetValue(inner.get(), String("when").get(),
                       CFRef<CFDateRef>::Adopt(CFDateCreate(kCFAllocatorDefault, when)).get());
  return Value::Retain(inner.get());
}

// A key and its new value; null removes it.
using Change = std::pair<std::string, Value>;

struct SpliceCase {
  const char *name;
  std::vector<Change> base;
  std::vector<Change> changes;
};

Pairs PairsOf(const std::vector<Change> &changes, Pairs pairs = NewPairs()) {
  for (const auto &[key, value] : changes) {
    if (value) {
      CFDictionarySetValue(pairs.get(), String(key.c_str()).get(), value.get());
    } else {
      CFDictionaryRemoveValue(pairs.get(), String(key.c_str()).get());
    }
  }
  return pairs;
}

StagedChanges Staged(const std::vector<Change> &changes) {
  StagedChanges staged;
  for (const auto &[key, value] : changes) {
    EXPECT_EQ(staged.Stage(String(key.c_str()).get(), value.get()), noErr);
  }
  return staged;
}

std::string WholeText(CFDictionaryRef pairs) {
  auto data = CFRef<CFDataRef>::Adopt(CFPropertyListCreateXMLData(kCFAllocatorDefault, pairs));
  if (!data) return {};
  return std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(data.get())),
                     static_cast<size_t>(CFDataGetLength(data.get())));
}

std::vector<unsigned char> WholeIndex(CFDictionaryRef pairs, const index::StoreIdentity &store) {
  std::vector<unsigned char> index;
  EXPECT_EQ(BuildIndex(pairs, store, &index), noErr);
  return index;
}

index::StoreIdentity IdentityOfFile(const std::string &path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return index::IdentityOf(status);
}

// Splices changes into the domain's saved files. noErr, or what the
// splice answered.
OSStatus SpliceSaved(const ScratchRoot &root, const StagedChanges &changes, bool *opened,
                     SplicedFiles *spliced) {
  UniqueFd folder(::open(root.Folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd file;
  struct stat status;
  OSStatus error = noErr;
  if (OpenPreferenceFile(folder.get(), root.FileName().c_str(), &file, &status, &error) !=
      FileState::kValid) {
    return error;
  }
  SpliceSource source;
  *opened = source.Open(folder.get(), root.FileName(), file.get(), status);
  return *opened ? source.Splice(changes, spliced) : noErr;
}

std::vector<Change> ManyChanges() {
  std::vector<Change> changes;
  for (int i = 0; i < 300; ++i) {
    const std::string key = "many." + std::to_string(1000 + i);
    changes.emplace_back(key, i % 3 == 0 ? Value() : Number(i * 7));
  }
  return changes;
}

std::vector<Change> ManyBase() {
  std::vector<Change> base;
  for (int i = 0; i < 300; i += 2) base.emplace_back("many." + std::to_string(1000 + i), Number(i));
  base.emplace_back("middle", Text("kept"));
  return base;
}

std::vector<Change> SmallBase() {
  return {{"beta", Text("two")},      {"delta", Nested()},          {"gamma", Number(3)},
          {"k&y <1>", Text("marked")}, {"omega", Text("last one")}, {"\xc3\xa9t\xc3\xa9", Number(8)}};
}

const SpliceCase kCases[] = {
    {"AddAfterTheLastKey", SmallBase(), {{"\xe2\x98\x83", Number(1)}}},
    {"AddBeforeTheFirstKey", SmallBase(), {{"Alpha", Number(1)}}},
    {"AddBetweenTwoKeys", SmallBase(), {{"epsilon", Text("between delta and gamma")}}},
    {"ReplaceSameLength", SmallBase(), {{"gamma", Number(4)}}},
    {"ReplaceLonger", SmallBase(), {{"beta", Text("two, and then some more")}}},
    {"ReplaceTheFirstKey", SmallBase(), {{"beta", Number(2)}}},
    {"ReplaceTheLastKey", SmallBase(), {{"\xc3\xa9t\xc3\xa9", Text("summer")}}},
    {"ReplaceAnEscapedKey", SmallBase(), {{"k&y <1>", Text("a\rb&c<d>")}}},
    {"RemoveTheFirstKey", SmallBase(), {{"beta", Value()}}},
    {"RemoveTheLastKey", SmallBase(), {{"\xc3\xa9t\xc3\xa9", Value()}}},
    {"RemoveAMiddleKey", SmallBase(), {{"delta", Value()}}},
    {"RemoveAnAbsentKey", SmallBase(), {{"nothing", Value()}}},
    {"RemoveEveryKey",
     SmallBase(),
     {{"beta", Value()}, {"delta", Value()}, {"gamma", Value()}, {"k&y <1>", Value()},
      {"omega", Value()}, {"\xc3\xa9t\xc3\xa9", Value()}}},
    {"NestedValues", SmallBase(), {{"delta", Nested()}, {"gamma", Nested()}, {"zz", Nested()}}},
    {"SameValueAgain", SmallBase(), {{"omega", Text("last one")}}},
    {"NothingStaged", SmallBase(), {}},
    {"IntoAnEmptyStore", {}, {{"first", Number(1)}, {"second", Nested()}}},
    {"ManyAtOnce", ManyBase(), ManyChanges()},
};

class SpliceTest : public ::testing::TestWithParam<SpliceCase> {};

TEST_P(SpliceTest, WritesWhatTheWholeWriterWrites) {
  const SpliceCase &spliced_case = GetParam();
  ScratchRoot root;
  // An empty store is a save with nothing staged.
  ASSERT_EQ(SaveDomain(root.path(), kTestAppID, Staged(spliced_case.base)), noErr);
  const Pairs expected = PairsOf(spliced_case.changes, PairsOf(spliced_case.base));
  const StagedChanges changes = Staged(spliced_case.changes);

  bool opened = false;
  SplicedFiles spliced;
  ASSERT_EQ(SpliceSaved(root, changes, &opened, &spliced), noErr);
  ASSERT_TRUE(opened) << "the saved index should match its file";
  EXPECT_EQ(std::string(spliced.xml.begin(), spliced.xml.end()), WholeText(expected.get()));
  const index::StoreIdentity some_file{1, 2, 3, 4};
  std::vector<unsigned char> index;
  ASSERT_EQ(spliced.index.Finish(some_file, &index), noErr);
  EXPECT_EQ(index, WholeIndex(expected.get(), some_file));

  // And through a save, twice: the second splices the first's files.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(SaveDomain(root.path(), kTestAppID, changes), noErr);
    EXPECT_EQ(ReadFile(root.FilePath()), WholeText(expected.get()));
    const std::string saved_index = ReadFile(root.IndexPath());
    const std::vector<unsigned char> whole_index =
        WholeIndex(expected.get(), IdentityOfFile(root.FilePath()));
    EXPECT_EQ(std::vector<unsigned char>(saved_index.begin(), saved_index.end()), whole_index);
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, SpliceTest, ::testing::ValuesIn(kCases),
                         [](const auto &test_case) { return std::string(test_case.param.name); });

// Old files that each look sound but do not agree, made by writing the
// file and then an index for it from other pairs or with damage.
struct DisagreementCase {
  const char *name;
  // The file's text, from the pairs.
  std::string (*text)(CFDictionaryRef pairs);
  // The index's pairs, from the file's.
  std::vector<Change> index_changes;
  // What is done to the index after it is built (null: nothing); true
  // when it leaves every entry whole, so that a whole read of the index
  // still serves.
  void (*damage)(std::vector<unsigned char> *index);
  bool entries_whole;
};

void FlipTheLastByte(std::vector<unsigned char> *index) { index->back() ^= 1; }

// The slot of the key "beta" emptied, its check made right: a lookup no
// longer finds the key, a walk of the entries still does.
void EmptyTheSlotOfBeta(std::vector<unsigned char> *bytes) {
  using namespace index;
  const uint32_t slots = LoadU32(bytes->data() + kSlotCountAt);
  for (uint32_t slot = 0; slot < slots; ++slot) {
    unsigned char *at = bytes->data() + kHeaderSize + size_t{slot} * kSlotSize;
    const uint32_t offset = LoadU32(at + kSlotOffsetAt);
    if (offset == 0) continue;
    const unsigned char *entry = bytes->data() + offset;
    const std::string_view key(reinterpret_cast<const char *>(entry + kEntryHeaderSize),
                               LoadU32(entry + kEntryKeyLengthAt));
    if (key != "beta") continue;
    StoreU32(at + kSlotHashAt, 0);
    StoreU32(at + kSlotOffsetAt, 0);
    StoreU32(at + kSlotCheckAt, SlotCheck(slot, 0, 0));
    return;
  }
  FAIL() << "no slot of beta";
}

std::string WrittenText(CFDictionaryRef pairs) { return WholeText(pairs); }

// The same pairs as another writer might lay them out: indented by spaces.
std::string SpacedText(CFDictionaryRef pairs) {
  std::string text = WholeText(pairs);
  for (size_t at = 0; (at = text.find("\n\t", at)) != std::string::npos;) text.replace(at, 2, "\n  ");
  return text;
}

const DisagreementCase kDisagreements[] = {
    {"IndexWithAnotherKey", WrittenText, {{"gamma", Value()}, {"gammb", Number(3)}}, nullptr, true},
    {"IndexWithAKeyLess", WrittenText, {{"omega", Value()}}, nullptr, true},
    {"IndexWithAKeyMore", WrittenText, {{"omicron", Number(1)}}, nullptr, true},
    {"IndexOfAnEmptyStore",
     WrittenText,
     {{"beta", Value()}, {"delta", Value()}, {"gamma", Value()}, {"k&y <1>", Value()},
      {"omega", Value()}, {"\xc3\xa9t\xc3\xa9", Value()}},
     nullptr,
     true},
    {"TextOfAnotherWriter", SpacedText, {}, nullptr, true},
    {"DamagedLastEntry", WrittenText, {}, FlipTheLastByte, false},
    {"SlotsThatMissAnEntry", WrittenText, {}, EmptyTheSlotOfBeta, true},
};

class DisagreementTest : public ::testing::TestWithParam<DisagreementCase> {};

TEST_P(DisagreementTest, IsNeverSpliced) {
  const DisagreementCase &disagreement = GetParam();
  ScratchRoot root;
  ASSERT_EQ(SaveDomain(root.path(), kTestAppID, Staged(SmallBase())), noErr);
  const Pairs saved = PairsOf(SmallBase());
  WriteFile(root.FilePath(), disagreement.text(saved.get()));
  const Pairs indexed = PairsOf(disagreement.index_changes, PairsOf(SmallBase()));
  std::vector<unsigned char> index = WholeIndex(indexed.get(), IdentityOfFile(root.FilePath()));
  if (disagreement.damage != nullptr) disagreement.damage(&index);
  WriteFile(root.IndexPath(), std::string(index.begin(), index.end()));

  // A removal of a key and an addition: the splice counts the pairs it
  // will write by looking both up.
  const std::vector<Change> change = {{"beta", Value()}, {"epsilon", Number(5)}};
  bool opened = false;
  SplicedFiles spliced;
  EXPECT_NE(SpliceSaved(root, Staged(change), &opened, &spliced), noErr);
  EXPECT_TRUE(opened) << "the index should match the file by its identity";

  // The save writes the whole dictionary instead: from the index where it
  // reads whole, else from the file.
  ASSERT_EQ(SaveDomain(root.path(), kTestAppID, Staged(change)), noErr);
  const Pairs expected = PairsOf(change, disagreement.entries_whole ? indexed : PairsOf(SmallBase()));
  EXPECT_EQ(ReadFile(root.FilePath()), WholeText(expected.get()));
}

INSTANTIATE_TEST_SUITE_P(OldFiles, DisagreementTest, ::testing::ValuesIn(kDisagreements),
                         [](const auto &test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace tolvan::prefs
