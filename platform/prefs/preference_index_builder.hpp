// Building the index of a domain's pairs (preference_index_layout.hpp): by
// a save for the file it has just written, and by a reader for a file that
// has no index that matches it.
#ifndef TOLVAN_PLATFORM_PREFS_PREFERENCE_INDEX_BUILDER_HPP
#define TOLVAN_PLATFORM_PREFS_PREFERENCE_INDEX_BUILDER_HPP

#include <vector>

#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/prefs/preference_index_layout.hpp"

namespace tolvan::prefs {

// The index of pairs (string keys, property-list values), recorded as the
// index of the domain file `store`, into *index (replacing its content).
// noErr, EINVAL for pairs no XML file can hold (see AppendEncodedValue),
// EFBIG for an index over index::kMaxIndexSize, or memFullErr.
[[nodiscard]] OSStatus BuildIndex(CFDictionaryRef pairs, const index::StoreIdentity &store,
                                  std::vector<unsigned char> *index);

}  // namespace tolvan::prefs

#endif
