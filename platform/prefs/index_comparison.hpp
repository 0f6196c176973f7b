// Which pairs differ between two readings of a domain.
#ifndef TOLVAN_PLATFORM_PREFS_INDEX_COMPARISON_HPP
#define TOLVAN_PLATFORM_PREFS_INDEX_COMPARISON_HPP

#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_array.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/prefs/preference_index_view.hpp"

namespace tolvan::prefs {

struct DomainChanges {
  // The keys whose values changed, in ascending order of their UTF-8.
  CFRef<CFArrayRef> keys;
  // Their values before and after; a key is absent where it had no value
  // (added, removed).
  CFRef<CFDictionaryRef> old_values;
  CFRef<CFDictionaryRef> new_values;
};

// The pairs of before and after that differ, found in one pass over both
// (their entries are in key order). Values are compared by their
// encodings, without decoding them (so an integer 1 and a real 1.0
// differ); only the changed ones are decoded. noErr, EBADMSG when either
// index is damaged or a changed value does not decode, or memFullErr.
[[nodiscard]] OSStatus CompareIndexes(const IndexView &before, const IndexView &after,
                                      DomainChanges *changes);

// Changes with no keys, for a look that found nothing new. noErr or memFullErr.
[[nodiscard]] OSStatus MakeNoChanges(DomainChanges *changes);

}  // namespace tolvan::prefs

#endif
