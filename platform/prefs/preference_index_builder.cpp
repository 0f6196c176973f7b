#include "platform/prefs/preference_index_builder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <string_view>

#include "platform/cf/cf.h"
#include "platform/prefs/preference_value_encoding.hpp"

namespace tolvan::prefs {
namespace {

using namespace index;

// At most two thirds of the slots are taken, so that a probe meets an
// empty slot after a few steps, and there is always one.
uint32_t SlotCountFor(size_t pairs) { return static_cast<uint32_t>(pairs + pairs / 2 + 1); }

// A key and value of a few dozen bytes together.
constexpr size_t kTypicalPairSize = 40;

unsigned char *SlotAt(std::vector<unsigned char> &bytes, uint32_t slot) {
  return bytes.data() + kHeaderSize + size_t{slot} * kSlotSize;
}

using Placement = IndexAssembler::Placement;

void FillSlot(std::vector<unsigned char> &bytes, uint32_t slot, const Placement &entry) {
  StoreU32(SlotAt(bytes, slot) + kSlotHashAt, entry.hash);
  StoreU32(SlotAt(bytes, slot) + kSlotOffsetAt, entry.offset);
}

// Linear probing, filled in order of the entries' first slots so that the
// table is written front to back: placed one by one as they come, entries
// land at random and every placement misses the cache, which made the
// table cost more than the entries. Each entry takes its first slot or the
// next free one after the entry before it; those pushed past the end wrap
// round to the first free slots from the start, as a probe does.
void PlaceEntries(std::vector<unsigned char> &bytes, uint32_t slot_count,
                  const std::vector<Placement> &entries) {
  std::vector<uint32_t> starts(size_t{slot_count} + 1, 0);
  for (const Placement &entry : entries) ++starts[entry.first_slot + 1];
  for (uint32_t slot = 0; slot < slot_count; ++slot) starts[slot + 1] += starts[slot];
  std::vector<uint32_t> order(entries.size());
  for (uint32_t i = 0; i < entries.size(); ++i) order[starts[entries[i].first_slot]++] = i;
  uint64_t next = 0;
  std::vector<uint32_t> wrapped;
  for (uint32_t i : order) {
    const uint64_t slot = std::max<uint64_t>(entries[i].first_slot, next);
    if (slot >= slot_count) {
      wrapped.push_back(i);
      continue;
    }
    FillSlot(bytes, static_cast<uint32_t>(slot), entries[i]);
    next = slot + 1;
  }
  uint32_t slot = 0;
  for (uint32_t i : wrapped) {
    while (LoadU32(SlotAt(bytes, slot) + kSlotOffsetAt) != 0) ++slot;
    FillSlot(bytes, slot, entries[i]);
  }
}

struct Pair {
  std::string_view key;  // UTF-8
  CFTypeRef value;
};

// The pairs in ascending order of their keys' bytes, the order of the
// entries. A dictionary lists string keys in the order of their code
// points, which is that order, so the sort is only a guard. *converted
// holds the keys that are not ASCII.
[[nodiscard]] OSStatus SortedPairs(CFDictionaryRef dictionary, std::vector<Pair> *pairs,
                                   std::deque<std::string> *converted) {
  const auto count = static_cast<size_t>(CFDictionaryGetCount(dictionary));
  std::vector<const void *> keys(count), values(count);
  CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  pairs->resize(count);
  std::string scratch;
  for (size_t i = 0; i < count; ++i) {
    std::string_view key;
    if (CFGetTypeID(keys[i]) != CFStringGetTypeID() ||
        !Utf8OfString(static_cast<CFStringRef>(keys[i]), &scratch, &key)) {
      return EINVAL;
    }
    if (key.data() == scratch.data()) key = converted->emplace_back(key);
    (*pairs)[i] = Pair{key, values[i]};
  }
  auto by_key = [](const Pair &a, const Pair &b) { return a.key < b.key; };
  if (!std::is_sorted(pairs->begin(), pairs->end(), by_key)) {
    std::sort(pairs->begin(), pairs->end(), by_key);
  }
  return noErr;
}

void WriteSlotChecks(std::vector<unsigned char> &bytes, uint32_t slot_count) {
  for (uint32_t slot = 0; slot < slot_count; ++slot) {
    unsigned char *at = SlotAt(bytes, slot);
    StoreU32(at + kSlotCheckAt,
             SlotCheck(slot, LoadU32(at + kSlotHashAt), LoadU32(at + kSlotOffsetAt)));
  }
}

void WriteHeader(std::vector<unsigned char> &bytes, uint32_t slot_count, uint32_t pairs,
                 const StoreIdentity &store) {
  unsigned char *header = bytes.data();
  std::memcpy(header + kMagicAt, kMagic, sizeof kMagic);
  StoreU32(header + kVersionAt, kVersion);
  StoreU32(header + kSlotCountAt, slot_count);
  StoreU64(header + kIndexSizeAt, bytes.size());
  StoreU64(header + kStoreDeviceAt, store.device);
  StoreU64(header + kStoreInodeAt, store.inode);
  StoreU64(header + kStoreSizeAt, store.size);
  StoreU64(header + kStoreMtimeAt, static_cast<uint64_t>(store.mtime_ns));
  StoreU32(header + kPairCountAt, pairs);
  StoreU32(header + kReplacedAt, 0);
  StoreU64(header + kHeaderCheckAt, HeaderCheck(header));
}

[[nodiscard]] OSStatus Build(CFDictionaryRef pairs, const StoreIdentity &store,
                             std::vector<unsigned char> &bytes) {
  const auto count = static_cast<size_t>(CFDictionaryGetCount(pairs));
  std::vector<Pair> sorted;
  std::deque<std::string> converted;
  OSStatus error = SortedPairs(pairs, &sorted, &converted);
  if (error != noErr) return error;
  IndexAssembler assembler;
  // Room for small pairs, the common kind, so that the buffer seldom moves.
  error = assembler.Start(count, count * (kEntryHeaderSize + kTypicalPairSize));
  for (size_t i = 0; error == noErr && i < count; ++i) {
    error = assembler.AppendValue(sorted[i].key, sorted[i].value);
  }
  return error == noErr ? assembler.Finish(store, &bytes) : error;
}

}  // namespace

OSStatus IndexAssembler::Start(size_t pairs, size_t entry_bytes) {
  // Each pair takes a slot and an entry header at least.
  if (pairs > kMaxIndexSize / (kSlotSize + kEntryHeaderSize)) return EFBIG;
  pairs_ = pairs;
  slot_count_ = SlotCountFor(pairs);
  const size_t table_size = kHeaderSize + size_t{slot_count_} * kSlotSize;
  try {
    bytes_.reserve(table_size + std::min(entry_bytes, kMaxIndexSize));
    bytes_.assign(table_size, 0);
    placements_.clear();
    placements_.reserve(pairs);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
  return noErr;
}

// The entry's header, check and placement, once its key and value are in
// place from offset on.
OSStatus IndexAssembler::AppendEntry(std::string_view key, uint64_t key_hash, size_t offset) {
  const OSStatus error = Place(key_hash, offset);
  if (error != noErr) return error;
  const size_t value_length = bytes_.size() - offset - kEntryHeaderSize - key.size();
  unsigned char *entry = bytes_.data() + offset;
  StoreU32(entry + kEntryKeyLengthAt, static_cast<uint32_t>(key.size()));
  StoreU32(entry + kEntryValueLengthAt, static_cast<uint32_t>(value_length));
  StoreU32(entry + kEntryCheckAt,
           EntryCheck(entry, static_cast<uint32_t>(offset), key_hash, key.size(), value_length));
  return noErr;
}

// The entry's slot to be, once the entry is in place at offset.
OSStatus IndexAssembler::Place(uint64_t key_hash, size_t offset) {
  if (bytes_.size() > kMaxIndexSize) return EFBIG;
  // More entries than announced would leave no empty slot.
  if (placements_.size() == pairs_) return EINVAL;
  placements_.push_back(Placement{FirstSlot(key_hash, slot_count_),
                                  static_cast<uint32_t>(key_hash),
                                  static_cast<uint32_t>(offset)});
  return noErr;
}

OSStatus IndexAssembler::AppendValue(std::string_view key, CFTypeRef value) {
  try {
    const size_t offset = bytes_.size();
    if (offset > kMaxIndexSize) return EFBIG;
    bytes_.resize(offset + kEntryHeaderSize + key.size());
    std::memcpy(bytes_.data() + offset + kEntryHeaderSize, key.data(), key.size());
    OSStatus error = AppendEncodedValue(value, &bytes_);
    if (error != noErr) return error;
    return AppendEntry(
        key, KeyHash(reinterpret_cast<const unsigned char *>(key.data()), key.size()), offset);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

OSStatus IndexAssembler::AppendEncoded(const IndexPair &pair) {
  try {
    const size_t offset = bytes_.size();
    const size_t entry_size = kEntryHeaderSize + pair.key.size() + pair.value_size;
    if (offset + entry_size > kMaxIndexSize) return EFBIG;
    // One resize for the entry: it is the splice's step for every pair it
    // keeps.
    bytes_.resize(offset + entry_size);
    unsigned char *entry = bytes_.data() + offset;
    // At its old place an entry is copied whole, header and check
    // included: a save that changes one value of a fixed size (a number,
    // a boolean) hashes nothing else again.
    if (offset == pair.offset) {
      std::memcpy(entry, pair.key.data() - kEntryHeaderSize, entry_size);
      return Place(pair.key_hash, offset);
    }
    std::memcpy(entry + kEntryHeaderSize, pair.key.data(), pair.key.size());
    if (pair.value_size != 0) {
      std::memcpy(entry + kEntryHeaderSize + pair.key.size(), pair.value, pair.value_size);
    }
    return AppendEntry(pair.key, pair.key_hash, offset);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

OSStatus IndexAssembler::Finish(const StoreIdentity &store, std::vector<unsigned char> *index) {
  if (placements_.size() != pairs_) return EINVAL;
  try {
    PlaceEntries(bytes_, slot_count_, placements_);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
  WriteSlotChecks(bytes_, slot_count_);
  WriteHeader(bytes_, slot_count_, static_cast<uint32_t>(pairs_), store);
  *index = std::move(bytes_);
  bytes_.clear();
  placements_.clear();
  return noErr;
}

OSStatus BuildIndex(CFDictionaryRef pairs, const StoreIdentity &store,
                    std::vector<unsigned char> *index) {
  try {
    OSStatus error = Build(pairs, store, *index);
    if (error != noErr) index->clear();
    return error;
  } catch (const std::bad_alloc &) {
    index->clear();
    return memFullErr;
  }
}

}  // namespace tolvan::prefs
