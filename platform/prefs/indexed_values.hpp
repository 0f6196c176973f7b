// The property-list objects an index view holds, for the copy functions
// and the watch. Each answers noErr, EBADMSG when the index turns out
// damaged past its header (a failed check, a value that does not decode:
// the caller then parses the domain's file instead), or memFullErr.
#ifndef TOLVAN_PLATFORM_PREFS_INDEXED_VALUES_HPP
#define TOLVAN_PLATFORM_PREFS_INDEXED_VALUES_HPP

#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_array.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/cf/cf_string.h"
#include "platform/prefs/preference_index_view.hpp"

namespace tolvan::prefs {

// The value of key, owned by the caller, or null when the index has none.
[[nodiscard]] OSStatus CopyIndexedValue(const IndexView &view, CFStringRef key, CFTypeRef *value);

// Every pair, as an immutable dictionary owned by the caller.
[[nodiscard]] OSStatus CopyIndexedPairs(const IndexView &view, CFDictionaryRef *pairs);

// Every key, as an array of strings owned by the caller, in the order of
// the entries: ascending code points, as dictionaries enumerate them.
[[nodiscard]] OSStatus CopyIndexedKeys(const IndexView &view, CFArrayRef *keys);

// The key of a pair as a string owned by the caller; null when it is not
// UTF-8 or memory runs out.
CFStringRef CreateKeyString(const IndexPair &pair);

}  // namespace tolvan::prefs

#endif
