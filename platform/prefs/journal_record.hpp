// What one journal record holds: its payload is one encoded value
// (preference_value_encoding.hpp), a dictionary of the author, the time
// and the changes, under the keys preference_history.hpp names. The frame
// around it carries the id.
#ifndef TOLVAN_PLATFORM_PREFS_JOURNAL_RECORD_HPP
#define TOLVAN_PLATFORM_PREFS_JOURNAL_RECORD_HPP

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_array.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/prefs/preference_history.hpp"

namespace tolvan::prefs {

// One key's change: its value before and after (null: none). before is
// held, since applying the changes releases it from the store.
struct KeyChange {
  CFStringRef key = nullptr;
  CFRef<CFTypeRef> before;
  CFTypeRef after = nullptr;
};

// Each of keys (listed once) with its value in store, taken before the
// changes apply.
[[nodiscard]] std::vector<KeyChange> ValuesBefore(const std::vector<CFStringRef> &keys,
                                                  CFDictionaryRef store);

// Each change's value after, entry for entry from afters (null for a
// removal), and only the changes whose value differs as the file keeps
// values (by their encoding), in their order.
void KeepChanged(const std::vector<CFTypeRef> &afters, std::vector<KeyChange> *changes);

// The payload of a record of changes made at time (seconds since 1970): a
// dictionary whose changes are one dictionary a change, key, and before
// and after where there is a value. reverts is 0 unless the record is a
// revert's. noErr, EINVAL for a value the store cannot hold, memFullErr.
[[nodiscard]] OSStatus EncodeRecord(const ChangeAuthor &author,
                                    const std::vector<KeyChange> &changes, uint64_t reverts,
                                    std::time_t time, std::vector<unsigned char> *payload);

// The record a payload holds, when it has the shape EncodeRecord gives
// (null otherwise, or when memory runs out). Any bytes are safe to pass.
CFDictionaryRef CopyDecodedRecord(const unsigned char *payload, size_t size);

// The keys of record whose value in store is not the one the record left
// (its after value, or none). Null when memory runs out.
[[nodiscard]] CFArrayRef CreateKeysChangedSince(CFDictionaryRef record, CFDictionaryRef store);

// record with its id and whether it was applied added.
[[nodiscard]] CFDictionaryRef CreateHistoryEntry(CFDictionaryRef record, uint64_t id, bool applied);

}  // namespace tolvan::prefs

#endif
