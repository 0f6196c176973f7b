// Reading an index in memory (mapped from its file, or built by a reader),
// checking each part before trusting it: the header when the view is
// opened, each slot and entry when a lookup or a listing reaches it. Any
// bytes are safe to give it; damage shows as kDamaged, never as a wrong
// answer or a read out of bounds.
#ifndef TOLVAN_PLATFORM_PREFS_PREFERENCE_INDEX_VIEW_HPP
#define TOLVAN_PLATFORM_PREFS_PREFERENCE_INDEX_VIEW_HPP

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/prefs/preference_index_layout.hpp"

namespace tolvan::prefs {

enum class IndexRead {
  kFound,
  kAbsent,
  kDamaged,  // a check failed or an offset points outside the file
};

struct IndexPair {
  std::string_view key;  // UTF-8
  const unsigned char *value = nullptr;  // the value's encoding
  size_t value_size = 0;
  uint64_t key_hash = 0;  // index::KeyHash of the key
  // The entry's place in its index: its check holds at that place only.
  uint32_t offset = 0;
};

class IndexView {
 public:
  // Checks the header: the magic, this version, the header's check, the
  // recorded size against size, the slots within the file. False when the
  // bytes are not a whole index of this version. The bytes must outlive
  // the view.
  [[nodiscard]] bool Open(const unsigned char *bytes, size_t size);

  // Whether the save that replaced this index has marked it so since Open
  // (index::kReplacedMark): only a shared mapping of the file can change
  // under the view, and this reads the field as it is now, not a copy.
  bool Replaced() const;

  const index::StoreIdentity &store() const { return store_; }
  uint32_t pair_count() const { return pair_count_; }
  uint32_t slot_count() const { return slot_count_; }

  // The pair whose key is key (UTF-8).
  [[nodiscard]] IndexRead Find(std::string_view key, IndexPair *pair) const;

  // Calls visit(const IndexPair &) for every pair, in the order of the
  // entries (ascending bytes of the keys), checking each entry, that each
  // key comes after the one before, that the entries fill the file to its
  // end, and that there are as many as the header says. A visit that
  // answers false stops the walk, which then answers kAbsent.
  template <typename Visit>
  [[nodiscard]] IndexRead VisitPairs(Visit visit) const {
    uint64_t seen = 0;
    std::string_view previous;
    for (size_t offset = entries_start_; offset < size_; ++seen) {
      IndexPair pair;
      if (ReadEntry(static_cast<uint32_t>(offset), &pair) != IndexRead::kFound) {
        return IndexRead::kDamaged;
      }
      if (seen > 0 && !(previous < pair.key)) return IndexRead::kDamaged;
      if (!visit(pair)) return IndexRead::kAbsent;
      previous = pair.key;
      offset = static_cast<size_t>(pair.value + pair.value_size - bytes_);
    }
    return seen == pair_count_ ? IndexRead::kFound : IndexRead::kDamaged;
  }

 private:
  [[nodiscard]] IndexRead ReadSlot(uint32_t slot, uint32_t *hash, uint32_t *offset) const;
  // The entry at offset, checked.
  [[nodiscard]] IndexRead ReadEntry(uint32_t offset, IndexPair *pair) const;

  const unsigned char *bytes_ = nullptr;
  size_t size_ = 0;
  uint32_t slot_count_ = 0;
  uint32_t pair_count_ = 0;
  size_t entries_start_ = 0;
  index::StoreIdentity store_;
};

}  // namespace tolvan::prefs

#endif
