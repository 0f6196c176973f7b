// The index a save writes beside a domain's file: it gives back exactly
// what parsing the file gives, and a reader handed an index that is stale,
// cut short, damaged, foreign or untrusted parses the file instead and
// still gets the right values.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/prefs/indexed_values.hpp"
#include "platform/prefs/preference_index_builder.hpp"
#include "platform/prefs/preference_index_layout.hpp"
#include "platform/prefs/preference_store.hpp"
#include "platform/prefs/preference_value_encoding.hpp"
#include "platform/prefs/saved_domain_cache.hpp"
#include "platform/prefs/saved_domain_snapshot.hpp"
#include "tests/prefs/prefs_test_support.hpp"

namespace tolvan::prefs {
namespace {

using test::Integer;
using test::ParseDictionaryFile;
using test::ReadFile;
using test::ScratchRoot;
using test::String;
using test::WriteFile;
using Source = SavedDomainSnapshot::Source;

using Pairs = CFRef<CFMutableDictionaryRef>;

// The dictionary retains what Add puts in through the CF type callbacks, so callers can pass in
// temporaries that are released at the end of the statement.
Pairs NewPairs() {
  return Pairs::Adopt(CFDictionaryCreateMutable(kCFAllocatorDefault, 0,
                                                &kCFTypeDictionaryKeyCallBacks,
                                                &kCFTypeDictionaryValueCallBacks));
}

void Add(const Pairs &pairs, CFStringRef key, CFTypeRef value) {
  CFDictionarySetValue(pairs.get(), key, value);
}

void Add(const Pairs &pairs, const char *key, CFTypeRef value) {
  Add(pairs, String(key).get(), value);
}

// A float64 CFNumber. ExpectSameValues compares encodings, so Real(3.0) and an integer 3 count as
// different values.
CFRef<CFTypeRef> Real(double value) {
  return CFRef<CFTypeRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &value));
}

// at is in CFAbsoluteTime seconds; a negative value falls before the reference date.
CFRef<CFTypeRef> Date(double at) {
  return CFRef<CFTypeRef>::Adopt(CFDateCreate(kCFAllocatorDefault, at));
}

// The size is taken from the string, so embedded NUL bytes are kept. The "data" entry needs this,
// since it is built with an explicit length of 11.
CFRef<CFTypeRef> Data(const std::string &bytes) {
  return CFRef<CFTypeRef>::Adopt(CFDataCreate(kCFAllocatorDefault,
                                              reinterpret_cast<const UInt8 *>(bytes.data()),
                                              static_cast<CFIndex>(bytes.size())));
}

// Built from raw UTF-16 units, so it can make strings that a UTF-8 literal cannot, such as a lone
// surrogate.
CFRef<CFStringRef> Utf16(const std::u16string &units) {
  return CFRef<CFStringRef>::Adopt(CFStringCreateWithCharacters(
      kCFAllocatorDefault, reinterpret_cast<const UniChar *>(units.data()),
      static_cast<CFIndex>(units.size())));
}

// An array holding an array ... depth levels down, a string at the bottom.
CFRef<CFTypeRef> Nested(int depth) {
  // Retain, because the CFRef returned by String is a temporary released at the end of this
  // statement.
  CFRef<CFTypeRef> value = CFRef<CFTypeRef>::Retain(String("bottom").get());
  for (int i = 0; i < depth; ++i) {
    const void *member = value.get();
    // reset takes over the Create reference. The new array already holds the previous value, so
    // dropping the old hold leaves that value alive inside the array. Nested(0) is the bare
    // string; Nested(200) is 200 arrays deep.
    value.reset(CFArrayCreate(kCFAllocatorDefault, &member, 1, &kCFTypeArrayCallBacks));
  }
  return value;
}

// One pair for each value kind, plus the edges: int64 extremes, a uint64 above int64's range,
// negative zero, infinity, NaN, empty string, data, array and dictionary, fractional and negative
// dates, and 200-deep nesting.
Pairs EveryValueType() {
  Pairs pairs = NewPairs();
  Add(pairs, "string", String("Grüße <&> \"quoted\" \r\n\t end").get());
  Add(pairs, "empty string", String("").get());
  Add(pairs, "integer", Integer(42).get());
  Add(pairs, "integer max", Integer(std::numeric_limits<int64_t>::max()).get());
  Add(pairs, "integer min", Integer(std::numeric_limits<int64_t>::min()).get());
  uint64_t big = std::numeric_limits<uint64_t>::max();
  Add(pairs, "unsigned",
      CFRef<CFTypeRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kTolvanNumberUInt64Type, &big))
          .get());
  Add(pairs, "real", Real(-0.1).get());
  Add(pairs, "integral real", Real(3.0).get());
  Add(pairs, "negative zero", Real(-0.0).get());
  Add(pairs, "infinity", Real(-std::numeric_limits<double>::infinity()).get());
  Add(pairs, "not a number", Real(-std::numeric_limits<double>::quiet_NaN()).get());
  Add(pairs, "true", kCFBooleanTrue);
  Add(pairs, "false", kCFBooleanFalse);
  // The explicit length of 11 keeps the leading NUL bytes that a C-string constructor would cut
  // off.
  Add(pairs, "data", Data(std::string("\0\1\2\xff binary", 11)).get());
  Add(pairs, "empty data", Data("").get());
  // The file keeps whole seconds: both read back floored.
  Add(pairs, "date", Date(123456789.75).get());
  Add(pairs, "date before 2001", Date(-0.5).get());
  Pairs inner = NewPairs();
  Add(inner, "z", Integer(1).get());
  Add(inner, "a", Nested(3).get());
  // An empty key holding an empty array, inside the inner dictionary.
  Add(inner, "", CFRef<CFTypeRef>::Adopt(CFArrayCreate(kCFAllocatorDefault, nullptr, 0,
                                                        &kCFTypeArrayCallBacks))
                     .get());
  Add(inner, "empty dictionary", NewPairs().get());
  Add(pairs, "dictionary", inner.get());
  Add(pairs, "deep", Nested(200).get());
  return pairs;
}

// Keys made of whitespace and control characters, XML-special characters, non-ASCII UTF-8, a
// decomposed accent and DEL, plus one 10000-byte key and one made from UTF-16 units. Values count
// up from 0 in the order the keys are added.
Pairs EveryKindOfCharacter() {
  Pairs pairs = NewPairs();
  const char *keys[] = {
      "",        " ",         "plain",        "with space", "tab\there", "new\nline",
      "cr\rin",  "<&>\"'",    "caf\xc3\xa9",  "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x8c\x8d",
      "\xef\xbf\xbd", "e\xcc\x81", "a/b.c:d", "-leading", "~tilde", "\x7f",
  };
  int64_t n = 0;
  for (const char *key : keys) Add(pairs, key, Integer(n++).get());
  Add(pairs, std::string(10000, 'k').c_str(), Integer(n++).get());
  // U+E000 sorts after the astral plane in UTF-16 units, before it in
  // code points.
  Add(pairs, Utf16(u"\ue000private").get(), Integer(n++).get());
  return pairs;
}

// Keys share 100 prefixes: i = 123 gives "group23.key123" with value 123.
Pairs ManyKeys(int count) {
  Pairs pairs = NewPairs();
  for (int i = 0; i < count; ++i) {
    Add(pairs, ("group" + std::to_string(i % 100) + ".key" + std::to_string(i)).c_str(),
        Integer(i).get());
  }
  return pairs;
}

// Stages every pair as an addition, then saves. The first Stage error is returned and nothing is
// saved.
OSStatus SavePairs(const ScratchRoot &root, CFDictionaryRef pairs) {
  StagedChanges changes;
  const auto count = static_cast<size_t>(CFDictionaryGetCount(pairs));
  std::vector<const void *> keys(count), values(count);
  CFDictionaryGetKeysAndValues(pairs, keys.data(), values.data());
  for (size_t i = 0; i < count; ++i) {
    OSStatus error = changes.Stage(static_cast<CFStringRef>(keys[i]), values[i]);
    if (error != noErr) return error;
  }
  return SaveDomain(root.path(), test::kTestAppID, changes);
}

// The encoding serves as a type-exact fingerprint of a value.
std::vector<unsigned char> EncodingOf(CFTypeRef value) {
  std::vector<unsigned char> bytes;
  EXPECT_EQ(AppendEncodedValue(value, &bytes), noErr);
  return bytes;
}

// Equal down to the types: an integer and an equal real differ here,
// where CFEqual would take them for the same.
void ExpectSameValues(CFDictionaryRef expected, CFDictionaryRef actual) {
  ASSERT_TRUE(actual);
  // Equal counts, with every expected key found and its encoding equal, means the two dictionaries
  // hold exactly the same pairs.
  ASSERT_EQ(CFDictionaryGetCount(actual), CFDictionaryGetCount(expected));
  const auto count = static_cast<size_t>(CFDictionaryGetCount(expected));
  std::vector<const void *> keys(count), values(count);
  CFDictionaryGetKeysAndValues(expected, keys.data(), values.data());
  for (size_t i = 0; i < count; ++i) {
    CFTypeRef found = CFDictionaryGetValue(actual, keys[i]);
    ASSERT_TRUE(found) << "key " << i << " missing";
    EXPECT_EQ(EncodingOf(found), EncodingOf(values[i])) << "key " << i;
  }
}

// With kUse the snapshot may serve from the index file; with kIgnore it parses. source() tells
// which happened.
SavedDomainSnapshot Load(const ScratchRoot &root, IndexUse use = IndexUse::kUse) {
  SavedDomainSnapshot snapshot;
  EXPECT_EQ(SavedDomainSnapshot::Load(root.path(), test::kTestAppID, use, &snapshot), noErr);
  return snapshot;
}

// Everything a reader can ask of the domain, through a fresh cache (which
// parses the file when a lookup finds the index damaged).
void ExpectReaderSees(const ScratchRoot &root, CFDictionaryRef expected) {
  SavedDomainCache cache;
  CFRef<CFDictionaryRef> all;
  // One Read that copies every pair through whatever view the cache gives, whether from the index
  // or from a parse.
  ASSERT_EQ(cache.Read(root.path(), test::kTestAppID,
                       [&all](const IndexView &view) { return CopyIndexedPairs(view, all.out()); }),
            noErr);
  ExpectSameValues(expected, all.get());
  const auto count = static_cast<size_t>(CFDictionaryGetCount(expected));
  std::vector<const void *> keys(count), values(count);
  CFDictionaryGetKeysAndValues(expected, keys.data(), values.data());
  // A cache of its own, so that each lookup goes through the index until
  // one finds it damaged.
  SavedDomainCache one_by_one;
  // Each key is looked up in its own Read call on one_by_one, so a damaged entry is met by the
  // lookup that reaches it.
  for (size_t i = 0; i < count; ++i) {
    CFRef<CFTypeRef> value;
    ASSERT_EQ(one_by_one.Read(root.path(), test::kTestAppID,
                         [&](const IndexView &view) {
                           return CopyIndexedValue(view, static_cast<CFStringRef>(keys[i]),
                                                   value.out());
                         }),
              noErr);
    ASSERT_TRUE(value) << "key " << i;
    EXPECT_EQ(EncodingOf(value.get()), EncodingOf(values[i])) << "key " << i;
  }
  // A missing key must answer noErr with a null value, not an error.
  CFRef<CFTypeRef> missing;
  EXPECT_EQ(cache.Read(root.path(), test::kTestAppID,
                       [&missing](const IndexView &view) {
                         return CopyIndexedValue(view, String("no such key").get(), missing.out());
                       }),
            noErr);
  EXPECT_FALSE(missing);
}

struct StoreCase {
  const char *name;
  Pairs pairs;
};

// Each case is saved, the file is parsed on its own, and the index snapshot must agree with the
// parse in count, pairs, key order and reader results. An index rebuilt from a parse must agree
// too.
TEST(PreferenceIndex, GivesBackWhatTheFileHolds) {
  Pairs one = NewPairs();
  Add(one, "answer", Integer(42).get());
  const StoreCase cases[] = {
      {"empty", NewPairs()},
      {"one key", one},
      {"every value type", EveryValueType()},
      {"every kind of character in keys", EveryKindOfCharacter()},
      {"100,000 keys", ManyKeys(100000)},
  };
  for (const StoreCase &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchRoot root;
    ASSERT_EQ(SavePairs(root, c.pairs.get()), noErr);
    auto parsed = ParseDictionaryFile(root.FilePath());
    ASSERT_TRUE(parsed);

    SavedDomainSnapshot snapshot = Load(root);
    // A fresh save must leave an index that the loader accepts.
    ASSERT_EQ(snapshot.source(), Source::kIndexFile);
    EXPECT_EQ(snapshot.view().pair_count(), CFDictionaryGetCount(parsed.get()));
    CFRef<CFDictionaryRef> indexed;
    ASSERT_EQ(CopyIndexedPairs(snapshot.view(), indexed.out()), noErr);
    ExpectSameValues(parsed.get(), indexed.get());
    ExpectReaderSees(root, parsed.get());

    // The keys come in the order a dictionary lists them.
    CFRef<CFArrayRef> keys;
    ASSERT_EQ(CopyIndexedKeys(snapshot.view(), keys.out()), noErr);
    const auto count = static_cast<size_t>(CFDictionaryGetCount(parsed.get()));
    std::vector<const void *> expected(count);
    CFDictionaryGetKeysAndValues(parsed.get(), expected.data(), nullptr);
    ASSERT_EQ(CFArrayGetCount(keys.get()), static_cast<CFIndex>(count));
    // The keys must match position by position, not just as sets.
    for (size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(CFEqual(CFArrayGetValueAtIndex(keys.get(), static_cast<CFIndex>(i)),
                          expected[i]))
          << "key " << i;
    }

    // A reader that parses builds the same index.
    SavedDomainSnapshot reparsed = Load(root, IndexUse::kIgnore);
    ASSERT_EQ(reparsed.source(), Source::kParsedFile);
    CFRef<CFDictionaryRef> rebuilt;
    ASSERT_EQ(CopyIndexedPairs(reparsed.view(), rebuilt.out()), noErr);
    ExpectSameValues(parsed.get(), rebuilt.get());
  }
}

// Keys whose probes all start at the last slot (and some at the first, in
// the way of the ones that wrap round): every one is found.
TEST(PreferenceIndex, KeysPushedPastTheLastSlotWrapRoundToTheFirst) {
  constexpr size_t kPairs = 10;
  // For 10 pairs this gives 10 + 5 + 1 = 16 slots.
  constexpr uint32_t kSlots = kPairs + kPairs / 2 + 1;  // as the builder sizes it
  std::vector<std::string> at_end, at_start, elsewhere;
  // Scans k0, k1, ... until it has 4 keys whose first slot is 15, 2 whose first slot is 0 and 4
  // others, which is 10 keys in all.
  for (int i = 0; at_end.size() < 4 || at_start.size() < 2 || elsewhere.size() < 4; ++i) {
    const std::string key = "k" + std::to_string(i);
    const uint32_t first = index::FirstSlot(
        index::KeyHash(reinterpret_cast<const unsigned char *>(key.data()), key.size()), kSlots);
    if (first == kSlots - 1) {
      if (at_end.size() < 4) at_end.push_back(key);
    } else if (first == 0) {
      if (at_start.size() < 2) at_start.push_back(key);
    } else if (elsewhere.size() < 4) {
      elsewhere.push_back(key);
    }
  }
  Pairs pairs = NewPairs();
  int64_t n = 0;
  for (const auto *group : {&at_end, &at_start, &elsewhere}) {
    for (const std::string &key : *group) Add(pairs, key.c_str(), Integer(n++).get());
  }
  ASSERT_EQ(CFDictionaryGetCount(pairs.get()), static_cast<CFIndex>(kPairs));
  std::vector<unsigned char> bytes;
  ASSERT_EQ(BuildIndex(pairs.get(), index::StoreIdentity{}, &bytes), noErr);
  IndexView view;
  ASSERT_TRUE(view.Open(bytes.data(), bytes.size()));
  ASSERT_EQ(view.slot_count(), kSlots);
  // Read off the table: the entries that sit before their first slot.
  int wrapped = 0;
  for (uint32_t slot = 0; slot < kSlots; ++slot) {
    const unsigned char *at = bytes.data() + index::kHeaderSize + slot * index::kSlotSize;
    const uint32_t offset = index::LoadU32(at + index::kSlotOffsetAt);
    if (offset == 0) continue;
    const unsigned char *entry = bytes.data() + offset;
    const uint32_t key_length = index::LoadU32(entry + index::kEntryKeyLengthAt);
    const uint64_t hash = index::KeyHash(entry + index::kEntryHeaderSize, key_length);
    if (index::FirstSlot(hash, kSlots) > slot) ++wrapped;
  }
  // Four keys have slot 15 as their first slot. One takes it, and the other three wrap round; keys
  // pushed forward from slot 0 sit above their first slot and are not counted.
  EXPECT_EQ(wrapped, 3);
  CFRef<CFDictionaryRef> all;
  ASSERT_EQ(CopyIndexedPairs(view, all.out()), noErr);
  ExpectSameValues(pairs.get(), all.get());
  for (const auto *group : {&at_end, &at_start, &elsewhere}) {
    for (const std::string &key : *group) {
      CFRef<CFTypeRef> value;
      ASSERT_EQ(CopyIndexedValue(view, String(key.c_str()).get(), value.out()), noErr);
      EXPECT_TRUE(CFEqual(value.get(), CFDictionaryGetValue(pairs.get(), String(key.c_str()).get())))
          << key;
    }
  }
}

// Keys the file cannot hold (a control character, a lone surrogate) make the save fail. The
// earlier index must stay byte for byte, still load, and leave only the saved files in the folder.
TEST(PreferenceIndex, ASaveThatNoFileCanHoldWritesNeitherFileNorIndex) {
  ScratchRoot root;
  Pairs one = NewPairs();
  Add(one, "answer", Integer(42).get());
  ASSERT_EQ(SavePairs(root, one.get()), noErr);
  const std::string index_before = ReadFile(root.IndexPath());
  for (CFRef<CFStringRef> key : {String("control\x01"), Utf16(u"lone \xd800 surrogate")}) {
    Pairs bad = NewPairs();
    Add(bad, key.get(), Integer(1).get());
    EXPECT_NE(SavePairs(root, bad.get()), noErr);
  }
  EXPECT_EQ(ReadFile(root.IndexPath()), index_before);
  EXPECT_EQ(Load(root).source(), Source::kIndexFile);
  EXPECT_EQ(test::ListFolder(root.Folder()), root.SavedFiles());
}

// ---- an index that does not serve ----------------------------------------

Pairs Generation(int64_t generation) {
  // Every value but the nested list depends on the generation, so a reader served from an older
  // index gets visibly different values.
  Pairs pairs = NewPairs();
  Add(pairs, "generation", Integer(generation).get());
  Add(pairs, "name", String(("value " + std::to_string(generation)).c_str()).get());
  Add(pairs, "list", Nested(2).get());
  Add(pairs, "flag", generation % 2 == 0 ? kCFBooleanTrue : kCFBooleanFalse);
  return pairs;
}

// The store holds generation 2; the damage is done to its index.
struct Damage {
  const char *name;
  void (*apply)(const ScratchRoot &root, const std::string &earlier_index);
};

// An assertion failure here returns only from this helper, which is why the caller checks
// HasFatalFailure after applying a damage.
void Overwrite(const std::string &path, const std::string &bytes) {
  // In place, as another program might: the same inode, new content.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// The header check is recomputed after the version is rewritten, so the only fault left is the
// version itself, not a bad checksum.
std::string WithVersion(std::string index, uint32_t version) {
  auto *bytes = reinterpret_cast<unsigned char *>(index.data());
  index::StoreU32(bytes + index::kVersionAt, version);
  index::StoreU64(bytes + index::kHeaderCheckAt, index::HeaderCheck(bytes));
  return index;
}

const Damage kDamages[] = {
    {"an index of the file before",
     [](const ScratchRoot &root, const std::string &earlier) {
       // earlier is generation 1's index: well formed, but built for different content.
       Overwrite(root.IndexPath(), earlier);
     }},
    {"no index", [](const ScratchRoot &root, const std::string &) {
       ::unlink(root.IndexPath().c_str());
     }},
    {"an empty index", [](const ScratchRoot &root, const std::string &) {
       Overwrite(root.IndexPath(), "");
     }},
    {"an index cut short", [](const ScratchRoot &root, const std::string &) {
       std::string index = ReadFile(root.IndexPath());
       // Only the last byte is dropped.
       Overwrite(root.IndexPath(), index.substr(0, index.size() - 1));
     }},
    {"a header cut short", [](const ScratchRoot &root, const std::string &) {
       // One byte short of a whole header.
       Overwrite(root.IndexPath(), ReadFile(root.IndexPath()).substr(0, index::kHeaderSize - 1));
     }},
    {"a later version", [](const ScratchRoot &root, const std::string &) {
       // One version past the current one, with a valid header check.
       Overwrite(root.IndexPath(), WithVersion(ReadFile(root.IndexPath()), index::kVersion + 1));
     }},
    {"an index over the size bound", [](const ScratchRoot &root, const std::string &) {
       // Sparse: costs no disk space.
       ASSERT_EQ(::truncate(root.IndexPath().c_str(), index::kMaxIndexSize + 1), 0);
     }},
    {"a file rewritten in place by another program",
     [](const ScratchRoot &root, const std::string &) {
       // Same inode, new content: generation 2 again, as another writer
       // lays it out.
       Overwrite(root.FilePath(),
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                 "<key>generation</key><integer>2</integer>"
                 "<key>name</key><string>value 2</string>"
                 "<key>list</key><array><array><string>bottom</string></array></array>"
                 "<key>flag</key><true/></dict></plist>\n");
     }},
    {"a file replaced by another program", [](const ScratchRoot &root, const std::string &) {
       // A copy with the same content is renamed over the file, so the file gets a new inode while
       // its text stays the same.
       std::string content = ReadFile(root.FilePath());
       WriteFile(root.FilePath() + ".new", content);
       ::chmod((root.FilePath() + ".new").c_str(), 0644);
       ASSERT_EQ(::rename((root.FilePath() + ".new").c_str(), root.FilePath().c_str()), 0);
     }},
    {"an index a save killed before its renames marked replaced",
     [](const ScratchRoot &root, const std::string &) {
       std::string index = ReadFile(root.IndexPath());
       // Sets the replaced mark, leaving the rest of the index untouched.
       index[index::kReplacedAt] = static_cast<char>(index::kReplacedMark);
       Overwrite(root.IndexPath(), index);
     }},
    {"an index writable by its group", [](const ScratchRoot &root, const std::string &) {
       // The index is made writable by its group.
       ASSERT_EQ(::chmod(root.IndexPath().c_str(), 0664), 0);
     }},
    {"an index with a second name", [](const ScratchRoot &root, const std::string &) {
       // A hard link gives the index a link count of 2.
       ASSERT_EQ(::link(root.IndexPath().c_str(), (root.path() + "/elsewhere").c_str()), 0);
     }},
    {"a link to the file's own index", [](const ScratchRoot &root, const std::string &) {
       const std::string moved = root.path() + "/moved.index";
       ASSERT_EQ(::rename(root.IndexPath().c_str(), moved.c_str()), 0);
       // The index name now resolves through a symlink to the real index.
       ASSERT_EQ(::symlink(moved.c_str(), root.IndexPath().c_str()), 0);
     }},
    {"a FIFO", [](const ScratchRoot &root, const std::string &) {
       ::unlink(root.IndexPath().c_str());
       // A FIFO takes the index's name.
       ASSERT_EQ(::mkfifo(root.IndexPath().c_str(), 0644), 0);
     }},
    {"a folder", [](const ScratchRoot &root, const std::string &) {
       ::unlink(root.IndexPath().c_str());
       // A folder takes the index's name.
       ASSERT_EQ(::mkdir(root.IndexPath().c_str(), 0755), 0);
     }},
};

// Saves generation 1 and keeps its index, saves generation 2, then applies each damage. The loader
// must not use the index, readers must still see generation 2, and the next save must leave an
// index that the loader uses again.
TEST(PreferenceIndex, AReaderGivenAnIndexThatDoesNotServeParsesTheFile) {
  const Pairs expected = Generation(2);
  for (const Damage &damage : kDamages) {
    SCOPED_TRACE(damage.name);
    ScratchRoot root;
    ASSERT_EQ(SavePairs(root, Generation(1).get()), noErr);
    const std::string earlier = ReadFile(root.IndexPath());
    ASSERT_EQ(SavePairs(root, expected.get()), noErr);
    damage.apply(root, earlier);
    // Stops the test when a damage's own assertion failed inside its lambda.
    if (::testing::Test::HasFatalFailure()) return;

    EXPECT_NE(Load(root).source(), Source::kIndexFile);
    ExpectReaderSees(root, expected.get());
    // The next save mends the index; only a folder at its name, which the
    // rename cannot replace, makes the save fail, as at the file's name.
    struct stat status;
    // lstat, so the name itself is checked rather than what a symlink points at.
    if (::lstat(root.IndexPath().c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      EXPECT_EQ(SavePairs(root, expected.get()), EISDIR);
      continue;
    }
    ASSERT_EQ(SavePairs(root, expected.get()), noErr);
    EXPECT_EQ(Load(root).source(), Source::kIndexFile);
    ExpectReaderSees(root, expected.get());
  }
}

// Writes one byte of the file in place.
void Patch(const std::string &path, size_t offset, char byte) {
  // Opened without O_TRUNC and written with pwrite, so the inode and size stay the same and only
  // one byte changes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
}

// Whether reading the index whole, or looking up each of its keys, meets
// the damage.
bool DamageSeen(const ScratchRoot &root, CFDictionaryRef pairs) {
  // True when the loader rejects the index, or when a full copy or any key's lookup answers
  // EBADMSG.
  SavedDomainSnapshot snapshot = Load(root);
  if (snapshot.source() != Source::kIndexFile) return true;
  CFRef<CFDictionaryRef> all;
  if (CopyIndexedPairs(snapshot.view(), all.out()) == EBADMSG) return true;
  const auto count = static_cast<size_t>(CFDictionaryGetCount(pairs));
  std::vector<const void *> keys(count);
  CFDictionaryGetKeysAndValues(pairs, keys.data(), nullptr);
  for (const void *key : keys) {
    CFRef<CFTypeRef> value;
    if (CopyIndexedValue(snapshot.view(), static_cast<CFStringRef>(key), value.out()) == EBADMSG) {
      return true;
    }
  }
  return false;
}

// A flipped bit never gives a reader a wrong value. Every flip in the
// header, in a slot that holds a pair or in an entry is seen by reading
// the index whole or looking its keys up; one in an empty slot is seen by
// the lookups whose probes reach it (the missing key of ExpectReaderSees).
TEST(PreferenceIndex, EveryFlippedBitIsCaught) {
  ScratchRoot root;
  const Pairs expected = Generation(2);
  ASSERT_EQ(SavePairs(root, expected.get()), noErr);
  const std::string index = ReadFile(root.IndexPath());
  const auto *bytes = reinterpret_cast<const unsigned char *>(index.data());
  // Read from the undamaged bytes, to map a byte offset to its slot.
  const size_t slot_count = index::LoadU32(bytes + index::kSlotCountAt);
  auto in_empty_slot = [&](size_t at) {
    // Bytes in the header or among the entries lie outside the slot table, so they are never in an
    // empty slot.
    if (at < index::kHeaderSize || at >= index::kHeaderSize + slot_count * index::kSlotSize) {
      return false;
    }
    // For example, at = kHeaderSize + 2 * kSlotSize + 1 falls in slot 2.
    const size_t slot = (at - index::kHeaderSize) / index::kSlotSize;
    const unsigned char *entry = bytes + index::kHeaderSize + slot * index::kSlotSize;
    return index::LoadU32(entry + index::kSlotOffsetAt) == 0;
  };
  int caught = 0, empty_slot_bits = 0;
  for (size_t bit = 0; bit < index.size() * 8; ++bit) {
    SCOPED_TRACE("bit " + std::to_string(bit));
    const size_t at = bit / 8;
    // Flips bit bit % 8 of byte bit / 8; bit 19 is bit 3 of byte 2.
    Patch(root.IndexPath(), at, static_cast<char>(index[at] ^ (1 << (bit % 8))));
    ExpectReaderSees(root, expected.get());
    // Stops at the first failure, rather than repeating it for every later bit.
    if (::testing::Test::HasFailure()) return;
    if (in_empty_slot(at)) {
      ++empty_slot_bits;
    } else {
      EXPECT_TRUE(DamageSeen(root, expected.get()));
      ++caught;
    }
    // Restores the byte, so each flip is tested on an otherwise sound index.
    Patch(root.IndexPath(), at, index[at]);
  }
  // The counts go into the test report.
  RecordProperty("caught", caught);
  RecordProperty("in_empty_slots", empty_slot_bits);
}

// One cache must see a save, another program's rewrite in place, EPERM once the file is
// world-writable, and no value once the file is removed.
TEST(PreferenceIndex, AReaderSeesEveryKindOfChangeToTheFile) {
  ScratchRoot root;
  ASSERT_EQ(SavePairs(root, Generation(1).get()), noErr);
  SavedDomainCache cache;
  auto generation = [&]() {
    CFRef<CFTypeRef> value;
    EXPECT_EQ(cache.Read(root.path(), test::kTestAppID,
                         [&value](const IndexView &view) {
                           return CopyIndexedValue(view, String("generation").get(), value.out());
                         }),
              noErr);
    return test::IntegerValue(value.get());
  };
  EXPECT_EQ(generation(), 1);
  ASSERT_EQ(SavePairs(root, Generation(2).get()), noErr);
  EXPECT_EQ(generation(), 2);
  // Another program's write in place: the same inode.
  std::string content = ReadFile(root.FilePath());
  // "<integer>2</integer>" is 20 bytes. The replacement is a byte longer, so the file's size
  // changes as well as its content.
  content.replace(content.find("<integer>2</integer>"), 20, "<integer>30</integer>");
  Overwrite(root.FilePath(), content);
  // Seen although the inode is the same.
  EXPECT_EQ(generation(), 30);
  // A file that is no longer trusted is no longer read.
  ASSERT_EQ(::chmod(root.FilePath().c_str(), 0666), 0);
  CFRef<CFTypeRef> value;
  EXPECT_EQ(cache.Read(root.path(), test::kTestAppID,
                       [&value](const IndexView &view) {
                         return CopyIndexedValue(view, String("generation").get(), value.out());
                       }),
            EPERM);
  ASSERT_EQ(::chmod(root.FilePath().c_str(), 0644), 0);
  ::unlink(root.FilePath().c_str());
  // The test expects -1 once the file is gone and the lookup finds nothing.
  EXPECT_EQ(generation(), -1);
}

// A cache that trusts the saves' marks sees every save at its next read
// with no lstat: its recheck interval here is longer than the test.
TEST(PreferenceIndex, ACacheTrustingTheMarkSeesEverySaveAtOnce) {
  ScratchRoot root;
  ASSERT_EQ(SavePairs(root, Generation(1).get()), noErr);
  auto generation_in = [&](SavedDomainCache &cache) {
    CFRef<CFTypeRef> value;
    EXPECT_EQ(cache.Read(root.path(), test::kTestAppID,
                         [&value](const IndexView &view) {
                           return CopyIndexedValue(view, String("generation").get(), value.out());
                         }),
              noErr);
    return test::IntegerValue(value.get());
  };
  // The one-hour recheck interval outlasts the test, so any change this cache sees must come from
  // the saves' marks rather than from a timed lstat.
  SavedDomainCache cache(Freshness::kSavesAtOnce, std::chrono::hours(1));
  EXPECT_EQ(generation_in(cache), 1);
  EXPECT_EQ(generation_in(cache), 1);
  for (int64_t generation = 2; generation <= 4; ++generation) {
    ASSERT_EQ(SavePairs(root, Generation(generation).get()), noErr);
    EXPECT_EQ(generation_in(cache), generation);
  }

  // A save killed after its mark: the file is unchanged, and the marked
  // index serves no reader, old or new, until the next save replaces it.
  std::string index = ReadFile(root.IndexPath());
  index[index::kReplacedAt] = static_cast<char>(index::kReplacedMark);
  Overwrite(root.IndexPath(), index);
  // The marked index is refused and the loader parses the file.
  EXPECT_EQ(Load(root).source(), Source::kParsedFile);
  // The cache still gives 4, from the unchanged file.
  EXPECT_EQ(generation_in(cache), 4);
  ASSERT_EQ(SavePairs(root, Generation(5).get()), noErr);
  EXPECT_EQ(generation_in(cache), 5);
  EXPECT_EQ(Load(root).source(), Source::kIndexFile);

  // The save writes its mark only into a file no other name shares (a
  // reader that mapped it before the link sees the save at its recheck).
  const std::string elsewhere = root.path() + "/elsewhere";
  ASSERT_EQ(::link(root.IndexPath().c_str(), elsewhere.c_str()), 0);
  const std::string linked = ReadFile(elsewhere);
  ASSERT_EQ(SavePairs(root, Generation(6).get()), noErr);
  EXPECT_EQ(ReadFile(elsewhere), linked);
  ::unlink(elsewhere.c_str());
  // A fresh cache, made after the link is removed, sees generation 6.
  SavedDomainCache later(Freshness::kSavesAtOnce, std::chrono::hours(1));
  EXPECT_EQ(generation_in(later), 6);

  // What no save does (another program's write in place) shows once the
  // last lstat is older than the interval.
  SavedDomainCache brief(Freshness::kSavesAtOnce, std::chrono::milliseconds(20));
  EXPECT_EQ(generation_in(brief), 6);
  std::string content = ReadFile(root.FilePath());
  // "<integer>6</integer>" is 20 bytes, matching the length passed to replace.
  content.replace(content.find("<integer>6</integer>"), 20, "<integer>30</integer>");
  Overwrite(root.FilePath(), content);
  ::usleep(60 * 1000);
  EXPECT_EQ(generation_in(brief), 30);
}

// The whole encoding decodes, and re-encoding it gives back the same bytes. Every shorter prefix,
// from 0 bytes up to one short, must fail to decode.
TEST(PreferenceIndex, AValueEncodingCutAnywhereDoesNotDecode) {
  const Pairs pairs = EveryValueType();
  const std::vector<unsigned char> whole = EncodingOf(pairs.get());
  auto decoded = CFRef<CFTypeRef>::Adopt(CopyDecodedValue(whole.data(), whole.size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(EncodingOf(decoded.get()), whole);
  for (size_t length = 0; length < whole.size(); ++length) {
    EXPECT_EQ(CopyDecodedValue(whole.data(), length), nullptr) << "cut at " << length;
  }
  std::vector<unsigned char> longer = whole;
  longer.push_back(0);
  // One trailing byte past a complete value must also be refused.
  EXPECT_EQ(CopyDecodedValue(longer.data(), longer.size()), nullptr);
}

}  // namespace
}  // namespace tolvan::prefs
