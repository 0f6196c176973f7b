// Immutable arrays and dictionaries with the CFType callbacks that take
// over the caller's references to their members instead of retaining them.
// A reader that made every member itself hands them on this way, saving a
// locked increment and decrement per member. Whatever the outcome, the
// caller no longer owns the members: they are the container's, or released
// when the container cannot be made (null).
#ifndef TOLVAN_PLATFORM_CF_CONTAINER_HANDOVER_HPP
#define TOLVAN_PLATFORM_CF_CONTAINER_HANDOVER_HPP

#include "platform/cf/cf_array.h"
#include "platform/cf/cf_dictionary.h"

namespace tolvan::cf {

CFArrayRef CreateArrayTakingValues(CFAllocatorRef allocator, const void **values, CFIndex count);
// As CFDictionaryCreate, duplicate keys keep the first key and the last
// value; the dictionary then counts fewer pairs than given.
CFDictionaryRef CreateDictionaryTakingPairs(CFAllocatorRef allocator, const void **keys,
                                            const void **values, CFIndex count);

}  // namespace tolvan::cf

#endif
