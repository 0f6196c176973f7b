/*
 * Builds, checks and reads back the change records a journal holds. A save takes each key's
 * current value with ValuesBefore, pairs in the new values with KeepChanged, which drops keys
 * whose encoding did not change, and has EncodeRecord write the record's dictionary encoding
 * straight from those changes through RecordEncoder. A payload read back becomes a record through
 * CopyDecodedRecord only when HasRecordShape finds its exact members and types;
 * CreateKeysChangedSince, CreateHistoryEntry and CreateHistorySummary then work from such a
 * record. Values are compared throughout by their encodings.
 */
#include "platform/prefs/journal_record.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/base/readable_text.hpp"
#include "platform/base/sha256.hpp"
#include "platform/cf/cf_number.h"
#include "platform/cf/cf_string.h"
#include "platform/prefs/preference_value_encoding.hpp"

namespace tolvan::prefs {
namespace {

// Its results are never released in this file, unlike the strings the Create functions return.
CFStringRef Key(const char *name) { return TolvanCFStringMakeConstant(name); }

CFMutableDictionaryRef CreateMutableDictionary() {
  return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
}

// A name as the process gave it: UTF-8 where it is, else each byte as a
// Latin-1 character, so that no name is lost for its bytes.
CFStringRef CreateText(const std::string &text) {
  const auto *bytes = reinterpret_cast<const UInt8 *>(text.data());
  const auto size = static_cast<CFIndex>(text.size());
  CFStringRef string =
      CFStringCreateWithBytes(kCFAllocatorDefault, bytes, size, kCFStringEncodingUTF8, false);
  if (string != nullptr) return string;
  // Latin-1 maps every byte to a character, so this fallback fails only for memory: a lone byte
  // 0xE9, not valid UTF-8, becomes "é".
  return CFStringCreateWithBytes(kCFAllocatorDefault, bytes, size, kCFStringEncodingISOLatin1,
                                 false);
}

// Takes ownership of value: the dictionary retains it and the reference passed in is released; a
// null value, from a create that failed, gives false, so callers pass create calls straight in.
bool SetOwned(CFMutableDictionaryRef dictionary, const char *key, CFTypeRef value) {
  if (value == nullptr) return false;
  CFDictionarySetValue(dictionary, Key(key), value);
  CFRelease(value);
  return true;
}

bool SetInteger(CFMutableDictionaryRef dictionary, const char *key, int64_t value) {
  return SetOwned(dictionary, key, CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
}

// Two absent values match and one absent value never matches another; a value that fails to encode
// counts as different, so its key is kept rather than lost.
bool SameEncoding(CFTypeRef a, CFTypeRef b) {
  if (a == nullptr || b == nullptr) return a == b;
  std::vector<unsigned char> first;
  std::vector<unsigned char> second;
  if (AppendEncodedValue(a, &first) != noErr || AppendEncodedValue(b, &second) != noErr) {
    return false;
  }
  return first == second;
}

bool IsOfType(CFTypeRef value, CFTypeID type) {
  return value != nullptr && CFGetTypeID(value) == type;
}

bool IsInteger(CFDictionaryRef dictionary, const char *key) {
  return IsOfType(CFDictionaryGetValue(dictionary, Key(key)), CFNumberGetTypeID());
}

bool IsText(CFDictionaryRef dictionary, const char *key) {
  return IsOfType(CFDictionaryGetValue(dictionary, Key(key)), CFStringGetTypeID());
}

// A change: a string key, before and after optional, nothing else.
bool IsChange(CFTypeRef value) {
  if (!IsOfType(value, CFDictionaryGetTypeID())) return false;
  const auto change = static_cast<CFDictionaryRef>(value);
  // CFDictionaryContainsKey answers 0 or 1, so expected is the key plus whichever of before and
  // after are present; any other member makes the count differ.
  const CFIndex expected = 1 + CFDictionaryContainsKey(change, Key(kChangeBeforeKey)) +
                           CFDictionaryContainsKey(change, Key(kChangeAfterKey));
  return IsText(change, kChangeKeyKey) && CFDictionaryGetCount(change) == expected;
}

bool HasRecordShape(CFDictionaryRef record) {
  const auto changes = CFDictionaryGetValue(record, Key(kRecordChangesKey));
  if (!IsOfType(changes, CFArrayGetTypeID())) return false;
  const auto list = static_cast<CFArrayRef>(changes);
  for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
    if (!IsChange(CFArrayGetValueAtIndex(list, i))) return false;
  }
  // The seven members are time, uid, pid, user, program, authority and changes; reverts, when
  // present, makes eight and must be a number.
  const bool reverts = CFDictionaryContainsKey(record, Key(kRecordRevertsKey));
  if (reverts && !IsInteger(record, kRecordRevertsKey)) return false;
  return IsOfType(CFDictionaryGetValue(record, Key(kRecordTimeKey)), CFDateGetTypeID()) &&
         IsInteger(record, kRecordUidKey) && IsInteger(record, kRecordPidKey) &&
         IsText(record, kRecordUserKey) && IsText(record, kRecordProgramKey) &&
         IsText(record, kRecordAuthorityKey) && CFDictionaryGetCount(record) == 7 + reverts;
}

// A record encoded straight from its changes, without making them into
// objects first (a request of 20,000 pairs made as many dictionaries): the
// bytes AppendEncodedValue gives the record as a dictionary.
class RecordEncoder {
 public:
  // Appends to out without clearing it; the encoder must not outlive that vector.
  explicit RecordEncoder(std::vector<unsigned char> *out) : out_(*out) {}

  [[nodiscard]] OSStatus Encode(const ChangeAuthor &author, const std::vector<KeyChange> &changes,
                                uint64_t reverts, std::time_t time) {
    std::vector<Member> members;
    // CFDate counts from its own epoch, kCFAbsoluteTimeIntervalSince1970 seconds after the Unix
    // one, so that interval is subtracted from the Unix time.
    members.push_back({kRecordTimeKey, Adopt(CFDateCreate(
        kCFAllocatorDefault,
        static_cast<CFAbsoluteTime>(time) - kCFAbsoluteTimeIntervalSince1970))});
    members.push_back({kRecordUidKey, Integer(author.uid)});
    members.push_back({kRecordPidKey, Integer(author.pid)});
    // A name may hold what XML cannot carry (any user may run a program
    // from a path with an escape character in it): kept readable, it never
    // stops a history's reply.
    members.push_back({kRecordUserKey, Adopt(CreateText(ReadableText(author.user)))});
    members.push_back({kRecordProgramKey, Adopt(CreateText(ReadableText(author.program)))});
    members.push_back({kRecordAuthorityKey, Adopt(CreateText(author.authority))});
    // 0 means no revert; an id above INT64_MAX cannot be stored as a signed 64-bit number, so it
    // is left out too rather than wrapped.
    if (reverts != 0 && reverts <= INT64_MAX) {
      members.push_back({kRecordRevertsKey, Integer(static_cast<int64_t>(reverts))});
    }
    // Any member whose creation failed is reported as memory, checked before the changes
    // placeholder is added, since that one has no value by design.
    for (const Member &member : members) {
      if (!member.value) return memFullErr;
    }
    members.push_back({kRecordChangesKey, CFRef<CFTypeRef>()});
    // Sorted by name because a dictionary's members are encoded in ascending order, so the bytes
    // match what AppendEncodedValue would give; the changes member lands in its own slot.
    std::sort(members.begin(), members.end(),
              [](const Member &a, const Member &b) { return a.key < b.key; });
    OSStatus error = AppendEncodedHead(EncodedContainer::kDictionary, members.size(), &out_);
    for (size_t i = 0; error == noErr && i < members.size(); ++i) {
      error = AppendEncodedKey(members[i].key, &out_);
      if (error != noErr) break;
      // The record's own values sit one container deep, inside the record's dictionary; the empty
      // slot is the changes member, encoded in place from the vector.
      error = members[i].value ? AppendEncodedValue(members[i].value.get(), &out_, 1)
                               : EncodeChanges(changes);
    }
    return error;
  }

 private:
  // One of the record's own members; the changes have no value here.
  struct Member {
    std::string_view key;
    CFRef<CFTypeRef> value;
  };

  static CFRef<CFTypeRef> Adopt(CFTypeRef value) { return CFRef<CFTypeRef>::Adopt(value); }

  static CFRef<CFTypeRef> Integer(int64_t value) {
    return Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
  }

  // The array of changes, the record's member: its values sit three
  // containers deep, which counts against the nesting bound as it would in
  // a dictionary.
  [[nodiscard]] OSStatus EncodeChanges(const std::vector<KeyChange> &changes) {
    static_assert(std::string_view(kChangeAfterKey) < std::string_view(kChangeBeforeKey) &&
                      std::string_view(kChangeBeforeKey) < std::string_view(kChangeKeyKey),
                  "a change's members are encoded in ascending order of their names");
    // The record's dictionary, the changes array and a change's dictionary: three containers above
    // each before and after value.
    constexpr int kValueContainers = 3;
    // A change of a short key and value takes about 50 bytes: room for the
    // usual ones at once, so that a record of 20,000 changes is not moved a
    // dozen times while it grows.
    constexpr size_t kTypicalChangeSize = 64;
    // Example: 20,000 changes reserve 1,280,000 more bytes up front.
    out_.reserve(out_.size() + changes.size() * kTypicalChangeSize);
    OSStatus error = AppendEncodedHead(EncodedContainer::kArray, changes.size(), &out_);
    for (const KeyChange &change : changes) {
      if (error != noErr) break;
      // Example: an added key has after and key, 2 members; a removed one before and key, 2; a
      // changed one all three.
      const size_t count = 1 + (change.before ? 1 : 0) + (change.after != nullptr ? 1 : 0);
      error = AppendEncodedHead(EncodedContainer::kDictionary, count, &out_);
      if (error == noErr && change.after != nullptr) {
        error = AppendMember(kChangeAfterKey, change.after, kValueContainers);
      }
      if (error == noErr && change.before) {
        error = AppendMember(kChangeBeforeKey, change.before.get(), kValueContainers);
      }
      if (error == noErr) error = AppendMember(kChangeKeyKey, change.key, kValueContainers);
    }
    return error;
  }

  [[nodiscard]] OSStatus AppendMember(std::string_view key, CFTypeRef value, int containers) {
    const OSStatus error = AppendEncodedKey(key, &out_);
    return error == noErr ? AppendEncodedValue(value, &out_, containers) : error;
  }

  std::vector<unsigned char> &out_;
};

}  // namespace

// The before values are retained, so they outlive later changes to store; a key the store lacks
// gets no before. changes keeps the order of keys, which KeepChanged relies on.
std::vector<KeyChange> ValuesBefore(const std::vector<CFStringRef> &keys, CFDictionaryRef store) {
  std::vector<KeyChange> changes(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    changes[i].key = keys[i];
    changes[i].before = CFRef<CFTypeRef>::Retain(CFDictionaryGetValue(store, keys[i]));
  }
  return changes;
}

// afters must line up with the changes ValuesBefore made, one per key in the same order; they are
// kept as raw pointers, not retained, so they must stay alive until the record is encoded. A key
// whose before and after encode alike, both absent included, is removed.
void KeepChanged(const std::vector<CFTypeRef> &afters, std::vector<KeyChange> *changes) {
  for (size_t i = 0; i < changes->size(); ++i) (*changes)[i].after = afters[i];
  std::erase_if(*changes, [](const KeyChange &change) {
    return SameEncoding(change.before.get(), change.after);
  });
}

OSStatus EncodeRecord(const ChangeAuthor &author, const std::vector<KeyChange> &changes,
                      uint64_t reverts, std::time_t time, std::vector<unsigned char> *payload) {
  try {
    // Running out of memory while a vector grows inside the encoder comes back as memFullErr.
    return RecordEncoder(payload).Encode(author, changes, reverts, time);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

CFDictionaryRef CopyDecodedRecord(const unsigned char *payload, size_t size) {
  auto value = CFRef<CFTypeRef>::Adopt(CopyDecodedValue(payload, size));
  // A payload that does not decode, is no dictionary, or has other members is rejected, and the
  // decoded value is released by the CFRef.
  if (!IsOfType(value.get(), CFDictionaryGetTypeID())) return nullptr;
  if (!HasRecordShape(static_cast<CFDictionaryRef>(value.get()))) return nullptr;
  return static_cast<CFDictionaryRef>(value.release());
}

// record must already have passed HasRecordShape, as its members are cast unchecked. A key is
// listed when the store's current value no longer encodes as the record's after, so a key the
// record removed that is still absent is left out.
CFArrayRef CreateKeysChangedSince(CFDictionaryRef record, CFDictionaryRef store) {
  auto keys = CFRef<CFMutableArrayRef>::Adopt(
      CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  if (!keys) return nullptr;
  const auto changes =
      static_cast<CFArrayRef>(CFDictionaryGetValue(record, Key(kRecordChangesKey)));
  for (CFIndex i = 0; i < CFArrayGetCount(changes); ++i) {
    const auto change = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(changes, i));
    const auto key = CFDictionaryGetValue(change, Key(kChangeKeyKey));
    if (SameEncoding(CFDictionaryGetValue(change, Key(kChangeAfterKey)),
                     CFDictionaryGetValue(store, key))) {
      continue;
    }
    if (!CFArrayAppendValue(keys.get(), key)) return nullptr;
  }
  return keys.release();
}

// The copy gains the id, which must fit a signed 64-bit number or null is returned, and the
// applied flag; record itself is untouched.
CFDictionaryRef CreateHistoryEntry(CFDictionaryRef record, uint64_t id, bool applied) {
  auto entry = CFRef<CFMutableDictionaryRef>::Adopt(
      CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, record));
  if (!entry || id > INT64_MAX) return nullptr;
  if (!SetInteger(entry.get(), kRecordIdKey, static_cast<int64_t>(id))) return nullptr;
  CFDictionarySetValue(entry.get(), Key(kRecordAppliedKey),
                       applied ? kCFBooleanTrue : kCFBooleanFalse);
  return entry.release();
}

namespace {

// A string's characters as UTF-8 (a lone surrogate as '?'), at most limit
// bytes of them.
std::string Utf8Of(CFTypeRef value, size_t limit) {
  if (!IsOfType(value, CFStringGetTypeID())) return "?";
  const auto string = static_cast<CFStringRef>(value);
  // CFStringGetBytes converts whole characters only while they fit in limit bytes: with limit 4,
  // "héllo" gives "hél" (1 + 2 + 1 bytes), and used says how many bytes were written.
  std::string bytes(limit, '\0');
  CFIndex used = 0;
  (void)CFStringGetBytes(string, CFRangeMake(0, CFStringGetLength(string)), kCFStringEncodingUTF8,
                         '?', false, reinterpret_cast<UInt8 *>(bytes.data()),
                         static_cast<CFIndex>(limit), &used);
  bytes.resize(static_cast<size_t>(used));
  return bytes;
}

// The readable form of a name, cut (before escaping) at limit bytes.
bool SetReadable(CFMutableDictionaryRef dictionary, const char *key, CFTypeRef value,
                 size_t limit) {
  // The cut comes before ReadableText, so escaping can make the result longer than limit.
  return SetOwned(dictionary, key, CreateText(ReadableText(Utf8Of(value, limit))));
}

std::string HexOf(const Sha256Digest &digest) {
  // High nibble first: byte 0xA5 gives "a5", so a 32-byte SHA-256 digest gives 64 characters.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// The size and digest of a value's encoding under the two keys; nothing
// for an absent value.
bool SetSizeAndDigest(CFMutableDictionaryRef change, const char *size_key, const char *digest_key,
                      CFTypeRef value, int64_t *total) {
  if (value == nullptr) return true;
  std::vector<unsigned char> encoded;
  if (AppendEncodedValue(value, &encoded) != noErr) return false;
  *total += static_cast<int64_t>(encoded.size());
  return SetInteger(change, size_key, static_cast<int64_t>(encoded.size())) &&
         SetOwned(change, digest_key,
                  CreateText(HexOf(Sha256(encoded.data(), encoded.size()))));
}

}  // namespace

CFDictionaryRef CreateHistorySummary(CFDictionaryRef entry) {
  auto summary = CFRef<CFMutableDictionaryRef>::Adopt(CreateMutableDictionary());
  if (!summary) return nullptr;
  CFMutableDictionaryRef s = summary.get();
  for (const char *copied : {kRecordIdKey, kRecordTimeKey, kRecordUidKey, kRecordPidKey,
                             kRecordAppliedKey, kRecordRevertsKey}) {
    // Copied only when present: reverts is optional, and id and applied exist only on entries
    // CreateHistoryEntry made.
    if (CFTypeRef value = CFDictionaryGetValue(entry, Key(copied))) {
      CFDictionarySetValue(s, Key(copied), value);
    }
  }
  for (const char *named : {kRecordUserKey, kRecordProgramKey, kRecordAuthorityKey}) {
    // Names get four times the room of a shown key.
    if (!SetReadable(s, named, CFDictionaryGetValue(entry, Key(named)), kSummaryKeyBytes * 4)) {
      return nullptr;
    }
  }
  const CFTypeRef listed = CFDictionaryGetValue(entry, Key(kRecordChangesKey));
  if (!IsOfType(listed, CFArrayGetTypeID())) return nullptr;
  const auto changes = static_cast<CFArrayRef>(listed);
  auto shown = CFRef<CFMutableArrayRef>::Adopt(
      CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  if (!shown) return nullptr;
  int64_t size = 0;
  for (CFIndex i = 0; i < CFArrayGetCount(changes); ++i) {
    const CFTypeRef value = CFArrayGetValueAtIndex(changes, i);
    if (!IsOfType(value, CFDictionaryGetTypeID())) return nullptr;
    const auto change = static_cast<CFDictionaryRef>(value);
    auto brief = CFRef<CFMutableDictionaryRef>::Adopt(CreateMutableDictionary());
    // Sizes and digests are worked out for every change, so the record's size covers all of them,
    // though only the first kSummaryChanges briefs are kept.
    if (!brief ||
        !SetSizeAndDigest(brief.get(), kChangeBeforeSizeKey, kChangeBeforeDigestKey,
                          CFDictionaryGetValue(change, Key(kChangeBeforeKey)), &size) ||
        !SetSizeAndDigest(brief.get(), kChangeAfterSizeKey, kChangeAfterDigestKey,
                          CFDictionaryGetValue(change, Key(kChangeAfterKey)), &size)) {
      return nullptr;
    }
    // Past the limit a change adds to the size alone; its brief is dropped.
    if (static_cast<size_t>(i) >= kSummaryChanges) continue;
    if (!SetReadable(brief.get(), kChangeKeyKey, CFDictionaryGetValue(change, Key(kChangeKeyKey)),
                     kSummaryKeyBytes) ||
        !CFArrayAppendValue(shown.get(), brief.get())) {
      return nullptr;
    }
  }
  CFDictionarySetValue(s, Key(kRecordChangesKey), shown.get());
  // Set on every summary: its changes carry sizes and digests in place of values.
  CFDictionarySetValue(s, Key(kRecordOmittedKey), kCFBooleanTrue);
  if (!SetInteger(s, kRecordSizeKey, size) ||
      !SetInteger(s, kRecordChangesTotalKey, CFArrayGetCount(changes))) {
    return nullptr;
  }
  return summary.release();
}

}  // namespace tolvan::prefs
