#include "platform/prefs/index_comparison.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/prefs/indexed_values.hpp"
#include "platform/prefs/preference_value_encoding.hpp"

namespace tolvan::prefs {
namespace {

struct Change {
  IndexPair before;  // value null: none
  IndexPair after;
};

bool SameValue(const IndexPair &a, const IndexPair &b) {
  return a.value_size == b.value_size && std::memcmp(a.value, b.value, a.value_size) == 0;
}

// The pairs of from whose value in other differs (or is missing), added to
// changes with from's side in one member and other's in the other.
[[nodiscard]] IndexRead CollectChanges(const IndexView &from, const IndexView &other,
                                       IndexPair Change::*from_side, IndexPair Change::*other_side,
                                       bool only_missing, std::vector<Change> *changes) {
  IndexRead damage = IndexRead::kFound;
  const IndexRead walk = from.VisitPairs([&](const IndexPair &pair) {
    IndexPair found;
    const IndexRead read = other.Find(pair.key, &found);
    if (read == IndexRead::kDamaged) {
      damage = read;
      return false;
    }
    if (read == IndexRead::kFound && (only_missing || SameValue(pair, found))) return true;
    Change change;
    change.*from_side = pair;
    if (read == IndexRead::kFound) change.*other_side = found;
    changes->push_back(change);
    return true;
  });
  return damage == IndexRead::kDamaged || walk == IndexRead::kDamaged ? IndexRead::kDamaged : walk;
}

// Sets key = the value pair encodes in values, unless pair has none.
bool SetDecoded(CFMutableDictionaryRef values, CFStringRef key, const IndexPair &pair) {
  if (pair.value == nullptr) return true;
  auto value = CFRef<CFTypeRef>::Adopt(CopyDecodedValue(pair.value, pair.value_size));
  return value && CFDictionarySetValue(values, key, value.get());
}

CFMutableDictionaryRef CreateValues() {
  return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
}

[[nodiscard]] OSStatus MakeChanges(const std::vector<Change> &changes, DomainChanges *out) {
  auto keys = CFRef<CFMutableArrayRef>::Adopt(
      CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  auto before = CFRef<CFMutableDictionaryRef>::Adopt(CreateValues());
  auto after = CFRef<CFMutableDictionaryRef>::Adopt(CreateValues());
  if (!keys || !before || !after) return ENOMEM;
  for (const Change &change : changes) {
    const IndexPair &named = change.after.value != nullptr ? change.after : change.before;
    auto key = CFRef<CFStringRef>::Adopt(CreateKeyString(named));
    if (!key || !CFArrayAppendValue(keys.get(), key.get()) ||
        !SetDecoded(before.get(), key.get(), change.before) ||
        !SetDecoded(after.get(), key.get(), change.after)) {
      return EBADMSG;
    }
  }
  out->keys.reset(keys.release());
  out->old_values.reset(before.release());
  out->new_values.reset(after.release());
  return noErr;
}

}  // namespace

OSStatus MakeNoChanges(DomainChanges *changes) { return MakeChanges({}, changes); }

OSStatus CompareIndexes(const IndexView &before, const IndexView &after, DomainChanges *changes) {
  try {
    std::vector<Change> found;
    if (CollectChanges(after, before, &Change::after, &Change::before, false, &found) ==
            IndexRead::kDamaged ||
        CollectChanges(before, after, &Change::before, &Change::after, true, &found) ==
            IndexRead::kDamaged) {
      return EBADMSG;
    }
    auto key_of = [](const Change &change) {
      return change.after.value != nullptr ? change.after.key : change.before.key;
    };
    std::sort(found.begin(), found.end(),
              [&key_of](const Change &a, const Change &b) { return key_of(a) < key_of(b); });
    return MakeChanges(found, changes);
  } catch (const std::bad_alloc &) {
    return ENOMEM;
  }
}

}  // namespace tolvan::prefs
