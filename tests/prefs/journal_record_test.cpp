// A record is encoded straight from its changes, without making them into
// objects: its bytes must be those the value encoding gives the same record
// made as a dictionary, which is what every journal written so far holds.
#include "platform/prefs/journal_record.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cf/cf.h"
#include "platform/cf/cf_property_list.h"
#include "platform/prefs/preference_value_encoding.hpp"
#include "platform/prefs/staged_changes.hpp"

namespace tolvan::prefs {
namespace {

CFRef<CFTypeRef> Text(const char *text) {
  return CFRef<CFTypeRef>::Adopt(CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8));
}

CFRef<CFTypeRef> Integer(int64_t value) {
  return CFRef<CFTypeRef>::Adopt(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
}

CFRef<CFTypeRef> Real(double value) {
  return CFRef<CFTypeRef>::Adopt(CFNumberCreate(nullptr, kCFNumberFloat64Type, &value));
}

// value inside an array, depth times.
CFRef<CFTypeRef> Nested(CFTypeRef value, int depth) {
  // Retain rather than Adopt, since value is borrowed from the caller (a constant boolean in these
  // tests). Depth 0 hands back value itself, and depth 2 on false gives an array that holds an
  // array that holds false.
  CFRef<CFTypeRef> inner = CFRef<CFTypeRef>::Retain(value);
  for (int i = 0; i < depth; ++i) {
    const void *members[] = {inner.get()};
    // The new array keeps its own hold on inner's current value through kCFTypeArrayCallBacks.
    // Reassigning inner therefore drops only the CFRef's hold, and the value stays alive inside
    // the array.
    inner = CFRef<CFTypeRef>::Adopt(CFArrayCreate(nullptr, members, 1, &kCFTypeArrayCallBacks));
  }
  return inner;
}

// Every EncodeRecord call here uses the same author, so the records differ only in their changes,
// revert count and time.
ChangeAuthor Author() {
  ChangeAuthor author;
  author.uid = 1001;
  author.user = "staff";
  author.program = "/tmp/\x1b]0;x\x07prog";
  author.pid = 4242;
  author.authority = "polkit";
  return author;
}

// One key with its value before and after the change. A null CFRef stands for a side where the key
// is absent.
struct Pair {
  const char *key;
  CFRef<CFTypeRef> before;
  CFRef<CFTypeRef> after;
};

// The changes of pairs, held as a save holds them: keys and values alive
// for as long as the changes are.
struct Changes {
  // Owns the CFStrings that the key fields of list point at.
  std::vector<CFRef<CFTypeRef>> keys;
  // Holds a reference to each after value, because list's after field is a bare CFTypeRef taken
  // with get().
  std::vector<CFRef<CFTypeRef>> afters;
  std::vector<KeyChange> list;

  explicit Changes(const std::vector<Pair> &pairs) {
    for (const Pair &pair : pairs) {
      keys.push_back(Text(pair.key));
      afters.push_back(pair.after);
      // before is copied as a CFRef, while key and after are bare pointers kept alive by keys and
      // afters for as long as this object lives.
      list.push_back({static_cast<CFStringRef>(keys.back().get()), pair.before, pair.after.get()});
    }
  }
};

// Encodes the changes, decodes the bytes, then re-encodes the decoded dictionary with
// AppendEncodedValue. Equal bytes show that the direct encoding is the dictionary's encoding. Each
// decoded change is then checked against the KeyChange it came from.
TEST(JournalRecord, IsEncodedAsTheDictionaryItDecodesTo) {
  const auto date = CFRef<CFTypeRef>::Adopt(CFDateCreate(nullptr, 1000.0));
  const auto data = CFRef<CFTypeRef>::Adopt(CFDataCreate(nullptr, (const UInt8 *)"\0\1\2", 3));
  // The pairs cover a changed text, an added key with no before, a removed key with no after, a
  // non-ASCII key holding a date that becomes data, and nested arrays of different depths.
  const Changes changes({
      {"Greeting", Text("hello"), Text("bonjour")},
      {"New", CFRef<CFTypeRef>(), Integer(-7)},
      {"Removed", Real(2.5), CFRef<CFTypeRef>()},
      {"clé", date, data},
      {"Nested", Nested(kCFBooleanTrue, 3), Nested(kCFBooleanFalse, 2)},
  });
  // The record is encoded with a zero and with a non-zero revert count, and each must round-trip.
  // SCOPED_TRACE tags any failure with the count in use.
  for (const uint64_t reverts : {uint64_t{0}, uint64_t{17}}) {
    SCOPED_TRACE(reverts);
    std::vector<unsigned char> payload;
    ASSERT_EQ(EncodeRecord(Author(), changes.list, reverts, 1700000000, &payload), noErr);
    const auto record =
        CFRef<CFDictionaryRef>::Adopt(CopyDecodedRecord(payload.data(), payload.size()));
    ASSERT_TRUE(record);
    std::vector<unsigned char> again;
    ASSERT_EQ(AppendEncodedValue(record.get(), &again), noErr);
    EXPECT_EQ(again, payload);
    const auto list = static_cast<CFArrayRef>(
        CFDictionaryGetValue(record.get(), TolvanCFStringMakeConstant(kRecordChangesKey)));
    // The decoded changes array keeps the order of changes.list, which the index-by-index
    // comparison below relies on.
    ASSERT_EQ(CFArrayGetCount(list), CFIndex(changes.list.size()));
    for (size_t i = 0; i < changes.list.size(); ++i) {
      const auto change = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(list, CFIndex(i)));
      const auto field = [change](const char *name) {
        return CFDictionaryGetValue(change, TolvanCFStringMakeConstant(name));
      };
      EXPECT_TRUE(CFEqual(field(kChangeKeyKey), changes.list[i].key));
      const CFTypeRef before = changes.list[i].before.get();
      const CFTypeRef after = changes.list[i].after;
      // A null before must decode to an absent field, not to some placeholder value. The same
      // holds for after below.
      EXPECT_TRUE(before == nullptr ? field(kChangeBeforeKey) == nullptr
                                    : CFEqual(field(kChangeBeforeKey), before));
      EXPECT_TRUE(after == nullptr ? field(kChangeAfterKey) == nullptr
                                   : CFEqual(field(kChangeAfterKey), after));
    }
  }
}

// Stages each case's after value, then lists the changes in the order CopyChanges gives the staged
// keys and hands them to KeepChanged with the staged afters. Equal integers, two NaNs, a
// fractional date against its floored whole second, and a key absent on both sides are dropped. An
// integer against an equal real counts as a change.
TEST(JournalRecord, KeepsOnlyTheChangesTheFileTellsApart) {
  const auto fraction = CFRef<CFTypeRef>::Adopt(CFDateCreate(nullptr, 1000.25));
  const auto whole = CFRef<CFTypeRef>::Adopt(CFDateCreate(nullptr, 1000.0));
  StagedChanges staged;
  struct Case {
    const char *key;
    CFRef<CFTypeRef> before;
    CFRef<CFTypeRef> after;
    bool kept;
  };
  const Case cases[] = {
      {"same", Integer(1), Integer(1), false},
      {"other", Text("a"), Text("b"), true},
      {"type", Integer(1), Real(1.0), true},
      {"not a number", Real(std::nan("1")), Real(std::nan("2")), false},
      {"second", fraction, whole, false},
      {"new", CFRef<CFTypeRef>(), Text("x"), true},
      {"gone", Text("x"), CFRef<CFTypeRef>(), true},
      {"never", CFRef<CFTypeRef>(), CFRef<CFTypeRef>(), false},
  };
  std::vector<CFRef<CFTypeRef>> keys;
  std::vector<KeyChange> changes;
  for (const Case &c : cases) {
    keys.push_back(Text(c.key));
    const auto key = static_cast<CFStringRef>(keys.back().get());
    ASSERT_EQ(staged.Stage(key, c.after.get()), noErr);
    // after is left null here; the after values come back from CopyChanges instead.
    changes.push_back({key, c.before, nullptr});
  }
  std::vector<CFStringRef> staged_keys;
  std::vector<CFTypeRef> afters;
  ASSERT_TRUE(staged.CopyChanges(&staged_keys, &afters));
  // The changes listed in the order of the staged keys, values with them.
  std::vector<KeyChange> listed;
  for (CFStringRef key : staged_keys) {
    // Each staged key finds its case by CFEqual, so its before value can be carried across into
    // listed.
    const auto same = std::find_if(changes.begin(), changes.end(), [key](const KeyChange &change) {
      return CFEqual(change.key, key);
    });
    listed.push_back({key, same->before, nullptr});
  }
  // afters pairs with listed by position, since both follow the order of staged_keys.
  KeepChanged(afters, &listed);
  changes = std::move(listed);
  std::vector<std::string> kept;
  for (const KeyChange &change : changes) {
    kept.push_back(CFStringGetCStringPtr(change.key, kCFStringEncodingUTF8));
  }
  // The survivors are expected in sorted key order, not in the order of cases, because listed
  // follows the staged key order.
  EXPECT_EQ(kept, (std::vector<std::string>{"gone", "new", "other", "type"}));
}

// A value sits three containers deep in its record (the record, its
// changes, the change): what would nest past the bound there is refused,
// as it would be were the record made as a dictionary.
TEST(JournalRecord, CountsItsOwnContainersAgainstTheNestingBound) {
  // The two depths sit on either side of the bound once the record's own three containers are
  // added: one more array turns noErr into EINVAL.
  for (const int depth : {kTolvanPropertyListMaxDepth - 4, kTolvanPropertyListMaxDepth - 3}) {
    SCOPED_TRACE(depth);
    const Changes changes({{"deep", CFRef<CFTypeRef>(), Nested(kCFBooleanTrue, depth)}});
    std::vector<unsigned char> payload;
    // The revert count and the time are zero, since only the nesting matters here.
    const OSStatus status = EncodeRecord(Author(), changes.list, 0, 0, &payload);
    EXPECT_EQ(status, depth == kTolvanPropertyListMaxDepth - 4 ? noErr : EINVAL);
    if (status == noErr) {
      // A record accepted at the deepest allowed nesting must also decode.
      EXPECT_TRUE(CFRef<CFDictionaryRef>::Adopt(CopyDecodedRecord(payload.data(), payload.size())));
    }
  }
}

}  // namespace
}  // namespace tolvan::prefs
