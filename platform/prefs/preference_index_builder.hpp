// Building the index of a domain's pairs (preference_index_layout.hpp): by
// a save for the file it has just written, and by a reader for a file that
// has no index that matches it.
#ifndef TOLVAN_PLATFORM_PREFS_PREFERENCE_INDEX_BUILDER_HPP
#define TOLVAN_PLATFORM_PREFS_PREFERENCE_INDEX_BUILDER_HPP

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/prefs/preference_index_layout.hpp"
#include "platform/prefs/preference_index_view.hpp"

namespace tolvan::prefs {

// An index put together entry by entry, in ascending order of the keys'
// bytes: from property-list values, or from encodings taken as they are
// from another index (a save that copies what it did not change). Each
// Append answers noErr, EINVAL for a value no XML file can hold (see
// AppendEncodedValue), EFBIG past index::kMaxIndexSize, or memFullErr.
class IndexAssembler {
 public:
  // Makes room for pairs entries (no more may be appended), about
  // entry_bytes of them in all.
  [[nodiscard]] OSStatus Start(size_t pairs, size_t entry_bytes);
  [[nodiscard]] OSStatus AppendValue(std::string_view key, CFTypeRef value);
  // An entry of another index as it stands there (read and checked).
  [[nodiscard]] OSStatus AppendEncoded(const IndexPair &pair);
  // The slots and the header, recording the domain file store, with
  // exactly the announced number of pairs appended; the bytes go to *index.
  [[nodiscard]] OSStatus Finish(const index::StoreIdentity &store,
                                std::vector<unsigned char> *index);

  // An entry waiting for its slot.
  struct Placement {
    uint32_t first_slot;
    uint32_t hash;
    uint32_t offset;
  };

 private:
  [[nodiscard]] OSStatus AppendEntry(std::string_view key, uint64_t key_hash, size_t value_start);
  [[nodiscard]] OSStatus Place(uint64_t key_hash, size_t offset);

  std::vector<unsigned char> bytes_;
  std::vector<Placement> placements_;
  size_t pairs_ = 0;
  uint32_t slot_count_ = 0;
};

// The index of pairs (string keys, property-list values), recorded as the
// index of the domain file `store`, into *index (replacing its content).
// noErr, EINVAL for pairs no XML file can hold (see AppendEncodedValue),
// EFBIG for an index over index::kMaxIndexSize, or memFullErr.
[[nodiscard]] OSStatus BuildIndex(CFDictionaryRef pairs, const index::StoreIdentity &store,
                                  std::vector<unsigned char> *index);

}  // namespace tolvan::prefs

#endif
