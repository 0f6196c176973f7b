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

// The changes between before and after for keys (each listed once): one
// dictionary a key whose value differs, in the order of keys; key, and
// before and after where there is a value. Values compare as the file
// keeps them (by their encoding). Null when memory runs out.
[[nodiscard]] CFArrayRef CreateChanges(const std::vector<CFStringRef> &keys,
                                       CFDictionaryRef before, CFDictionaryRef after);

// The payload of a record made at time (seconds since 1970). reverts is 0
// unless the record is a revert's. noErr, EINVAL for a value the store
// cannot hold, memFullErr.
[[nodiscard]] OSStatus EncodeRecord(const ChangeAuthor &author, CFArrayRef changes,
                                    uint64_t reverts, std::time_t time,
                                    std::vector<unsigned char> *payload);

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
