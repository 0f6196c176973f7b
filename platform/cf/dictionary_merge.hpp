// Setting every pair of one dictionary in another in one call. Set one
// pair at a time, a dictionary that takes 20,000 new pairs grows its
// entries and its index about a dozen times each; here room for all of
// them is made first.
#ifndef TOLVAN_PLATFORM_CF_DICTIONARY_MERGE_HPP
#define TOLVAN_PLATFORM_CF_DICTIONARY_MERGE_HPP

#include "platform/cf/cf_dictionary.h"

namespace tolvan::cf {

// As CFDictionarySetValue for each pair of source, in source's key order:
// a key destination holds takes source's value. False when a new key found
// no room (a fixed capacity, or no memory); the other pairs are set.
bool SetValuesFrom(CFMutableDictionaryRef destination, CFDictionaryRef source);

}  // namespace tolvan::cf

#endif
