/*
 * Finds what differs between two index views: each view's pairs are copied out in key order, one
 * merge walk over both lists yields a Change per differing key, and MakeChanges decodes only those
 * values into a key array and before and after dictionaries. Running out of memory while vectors
 * grow is caught in CompareIndexes and answered as memFullErr.
 */
#include "platform/prefs/index_comparison.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/prefs/indexed_values.hpp"
#include "platform/prefs/preference_value_encoding.hpp"

namespace tolvan::prefs {
namespace {

// One differing key: before alone for a removed key, after alone for an added one, both for a
// changed value.
struct Change {
  IndexPair before;  // value null: none
  IndexPair after;
};

// Sizes are compared first, so memcmp never reads past the shorter value; the caller has already
// matched the keys.
bool SameValue(const IndexPair &a, const IndexPair &b) {
  return a.value_size == b.value_size && std::memcmp(a.value, b.value, a.value_size) == 0;
}

// The pairs of an index in order, for walking two side by side.
[[nodiscard]] bool ListPairs(const IndexView &view, std::vector<IndexPair> *pairs) {
  pairs->reserve(view.pair_count());
  return view.VisitPairs([pairs](const IndexPair &pair) {
    pairs->push_back(pair);
    return true;
  }) == IndexRead::kFound;
}

// Both lists are in ascending order of their keys: one pass side by side
// finds the keys on one side only and the values that differ.
std::vector<Change> Differences(const std::vector<IndexPair> &before,
                                const std::vector<IndexPair> &after) {
  std::vector<Change> changes;
  size_t b = 0, a = 0;
  while (b < before.size() || a < after.size()) {
    Change change;
    // Example: before keys {a, c}, after {b, c}: a < b records a as removed, then b < c records b
    // as added, then c meets c and their bytes are compared. Once one list runs out, each
    // remaining entry of the other is one-sided.
    if (a == after.size() || (b < before.size() && before[b].key < after[a].key)) {
      change.before = before[b++];
    } else if (b == before.size() || after[a].key < before[b].key) {
      change.after = after[a++];
    } else if (SameValue(before[b], after[a])) {
      ++b;
      ++a;
      continue;
    } else {
      change.before = before[b++];
      change.after = after[a++];
    }
    changes.push_back(change);
  }
  return changes;
}

// Sets key = the value pair encodes in values, unless pair has none.
bool SetDecoded(CFMutableDictionaryRef values, CFStringRef key, const IndexPair &pair) {
  // An absent side leaves the key out of its dictionary, which is how an addition or removal
  // shows.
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
  if (!keys || !before || !after) return memFullErr;
  for (const Change &change : changes) {
    // Both sides carry the same key whenever both are present, so after names it when it can and
    // before serves removals.
    const IndexPair &named = change.after.value != nullptr ? change.after : change.before;
    auto key = CFRef<CFStringRef>::Adopt(CreateKeyString(named));
    if (!key || !CFArrayAppendValue(keys.get(), key.get()) ||
        !SetDecoded(before.get(), key.get(), change.before) ||
        !SetDecoded(after.get(), key.get(), change.after)) {
      return EBADMSG;
    }
  }
  // Ownership moves into out only after every change succeeded, so a failure leaves out as it was.
  out->keys.reset(keys.release());
  out->old_values.reset(before.release());
  out->new_values.reset(after.release());
  return noErr;
}

}  // namespace

// With no changes the loop never runs, so the only failure left is allocating the three empty
// containers.
OSStatus MakeNoChanges(DomainChanges *changes) { return MakeChanges({}, changes); }

OSStatus CompareIndexes(const IndexView &before, const IndexView &after, DomainChanges *changes) {
  try {
    std::vector<IndexPair> before_pairs, after_pairs;
    if (!ListPairs(before, &before_pairs) || !ListPairs(after, &after_pairs)) return EBADMSG;
    return MakeChanges(Differences(before_pairs, after_pairs), changes);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

}  // namespace tolvan::prefs
