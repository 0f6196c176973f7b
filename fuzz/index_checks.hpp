// What the index fuzzers share: the checks of arbitrary bytes made right,
// so that mutations get past them to the slots, entries and values.
#ifndef TOLVAN_FUZZ_INDEX_CHECKS_HPP
#define TOLVAN_FUZZ_INDEX_CHECKS_HPP

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/prefs/preference_index_layout.hpp"

namespace tolvan::prefs::index {

// The checks of every part that lies within the bytes, made right.
inline void MakeChecksRight(std::vector<unsigned char> &bytes) {
  if (bytes.size() < kHeaderSize) return;
  unsigned char *header = bytes.data();
  std::memcpy(header + kMagicAt, kMagic, sizeof kMagic);
  StoreU32(header + kVersionAt, kVersion);
  StoreU64(header + kIndexSizeAt, bytes.size());
  StoreU32(header + kReplacedAt, 0);
  StoreU64(header + kHeaderCheckAt, HeaderCheck(header));
  const uint64_t slot_count = LoadU32(header + kSlotCountAt);
  if (kHeaderSize + slot_count * kSlotSize > bytes.size()) return;
  for (uint32_t slot = 0; slot < slot_count; ++slot) {
    unsigned char *at = header + kHeaderSize + size_t{slot} * kSlotSize;
    const uint32_t offset = LoadU32(at + kSlotOffsetAt);
    StoreU32(at + kSlotCheckAt, SlotCheck(slot, LoadU32(at + kSlotHashAt), offset));
    if (offset == 0 || offset > bytes.size() || bytes.size() - offset < kEntryHeaderSize) continue;
    unsigned char *entry = header + offset;
    const uint64_t lengths =
        uint64_t{LoadU32(entry + kEntryKeyLengthAt)} + LoadU32(entry + kEntryValueLengthAt);
    if (lengths > bytes.size() - offset - kEntryHeaderSize) continue;
    const uint32_t key_length = LoadU32(entry + kEntryKeyLengthAt);
    StoreU32(entry + kEntryCheckAt,
             EntryCheck(entry, offset, KeyHash(entry + kEntryHeaderSize, key_length), key_length,
                        LoadU32(entry + kEntryValueLengthAt)));
  }
}

}  // namespace tolvan::prefs::index

#endif
