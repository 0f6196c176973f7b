/*
 * Reads an index from bytes it does not trust: Open checks the header once and caches the slot
 * count, pair count, start of the entries and the recorded store identity. Find hashes the key,
 * probes the slots from FirstSlot onward, and reads an entry only when the slot's stored low hash
 * matches. ReadSlot and ReadEntry each verify their own check before returning a value, so damage
 * surfaces as kDamaged. Replaced rereads the header's mark from the live bytes rather than from
 * anything cached.
 */
#include "platform/prefs/preference_index_view.hpp"

#include <cstring>

namespace tolvan::prefs {

using namespace index;

bool IndexView::Open(const unsigned char *bytes, size_t size) {
  if (size < kHeaderSize || size > kMaxIndexSize) return false;
  if (std::memcmp(bytes + kMagicAt, kMagic, sizeof kMagic) != 0) return false;
  if (LoadU32(bytes + kVersionAt) != kVersion) return false;
  if (LoadU64(bytes + kHeaderCheckAt) != HeaderCheck(bytes)) return false;
  if (LoadU64(bytes + kIndexSizeAt) != size || LoadU32(bytes + kReplacedAt) != 0) return false;
  const uint32_t slot_count = LoadU32(bytes + kSlotCountAt);
  const uint32_t pair_count = LoadU32(bytes + kPairCountAt);
  // Computed in 64 bits, so the largest count cannot overflow: 0xFFFFFFFF slots times 12 is about
  // 51 GB, which then fails the entries_start > size test.
  const uint64_t entries_start = kHeaderSize + uint64_t{slot_count} * kSlotSize;
  // An empty slot must remain, or a probe for a missing key never ends.
  if (slot_count == 0 || pair_count >= slot_count || entries_start > size) return false;
  bytes_ = bytes;
  size_ = size;
  slot_count_ = slot_count;
  pair_count_ = pair_count;
  entries_start_ = static_cast<size_t>(entries_start);
  store_ = StoreIdentity{LoadU64(bytes + kStoreDeviceAt), LoadU64(bytes + kStoreInodeAt),
                         LoadU64(bytes + kStoreSizeAt),
                         static_cast<int64_t>(LoadU64(bytes + kStoreMtimeAt))};
  return true;
}

bool IndexView::Replaced() const {
  // Open checked the field was zero; another process may write it since.
  // Offset 60 of a mapping (page-aligned) or of a vector (new-aligned) is
  // aligned for the load.
  return __atomic_load_n(reinterpret_cast<const uint32_t *>(bytes_ + kReplacedAt),
                         __ATOMIC_ACQUIRE) != 0;
}

IndexRead IndexView::ReadSlot(uint32_t slot, uint32_t *hash, uint32_t *offset) const {
  // The slot is below slot_count_, and Open checked that all the slots end within the file, so
  // this read stays in bounds.
  const unsigned char *at = bytes_ + kHeaderSize + size_t{slot} * kSlotSize;
  *hash = LoadU32(at + kSlotHashAt);
  *offset = LoadU32(at + kSlotOffsetAt);
  if (LoadU32(at + kSlotCheckAt) != SlotCheck(slot, *hash, *offset)) return IndexRead::kDamaged;
  // The check is tested first, so an emptied slot that kept its old check reads as kDamaged rather
  // than kAbsent; no entry can sit at offset 0, which is inside the header.
  return *offset == 0 ? IndexRead::kAbsent : IndexRead::kFound;
}

IndexRead IndexView::ReadEntry(uint32_t offset, IndexPair *pair) const {
  // offset > size_ is tested before size_ - offset, so the subtraction never wraps.
  if (offset < entries_start_ || offset > size_ || size_ - offset < kEntryHeaderSize) {
    return IndexRead::kDamaged;
  }
  const unsigned char *entry = bytes_ + offset;
  const uint64_t key_length = LoadU32(entry + kEntryKeyLengthAt);
  const uint64_t value_length = LoadU32(entry + kEntryValueLengthAt);
  // Both lengths are 32-bit values widened to 64, so their sum cannot overflow; with size_ 200 and
  // offset 100, key and value may total at most 88 bytes.
  if (key_length + value_length > size_ - offset - kEntryHeaderSize) return IndexRead::kDamaged;
  // The hash is recomputed from the stored key, so a key altered in place fails EntryCheck.
  const uint64_t key_hash = KeyHash(entry + kEntryHeaderSize, static_cast<size_t>(key_length));
  if (LoadU32(entry + kEntryCheckAt) !=
      EntryCheck(entry, offset, key_hash, key_length, value_length)) {
    return IndexRead::kDamaged;
  }
  pair->key = std::string_view(reinterpret_cast<const char *>(entry + kEntryHeaderSize),
                               static_cast<size_t>(key_length));
  pair->value = entry + kEntryHeaderSize + key_length;
  pair->value_size = static_cast<size_t>(value_length);
  pair->key_hash = key_hash;
  pair->offset = offset;
  return IndexRead::kFound;
}

IndexRead IndexView::Find(std::string_view key, IndexPair *pair) const {
  const uint64_t hash = KeyHash(reinterpret_cast<const unsigned char *>(key.data()), key.size());
  uint32_t slot = FirstSlot(hash, slot_count_);
  // Bounded by the slot count, so a damaged table with no empty slot still ends.
  for (uint32_t probed = 0; probed < slot_count_; ++probed) {
    uint32_t slot_hash, offset;
    const IndexRead read = ReadSlot(slot, &slot_hash, &offset);
    if (read != IndexRead::kFound) return read;
    if (slot_hash == static_cast<uint32_t>(hash)) {
      // A matching slot that points at a bad entry is damage, not absence.
      if (ReadEntry(offset, pair) != IndexRead::kFound) return IndexRead::kDamaged;
      if (pair->key == key) return IndexRead::kFound;
    }
    slot = slot + 1 == slot_count_ ? 0 : slot + 1;
  }
  return IndexRead::kAbsent;
}

}  // namespace tolvan::prefs
