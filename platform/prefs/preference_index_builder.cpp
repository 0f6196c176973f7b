#include "platform/prefs/preference_index_builder.hpp"

#include <cerrno>
#include <cstdint>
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

unsigned char *SlotAt(std::vector<unsigned char> &bytes, uint32_t slot) {
  return bytes.data() + kHeaderSize + size_t{slot} * kSlotSize;
}

void PlaceInSlot(std::vector<unsigned char> &bytes, uint32_t slot_count, uint64_t hash,
                 uint32_t offset) {
  uint32_t slot = FirstSlot(hash, slot_count);
  while (LoadU32(SlotAt(bytes, slot) + kSlotOffsetAt) != 0) {
    slot = slot + 1 == slot_count ? 0 : slot + 1;
  }
  StoreU32(SlotAt(bytes, slot) + kSlotHashAt, static_cast<uint32_t>(hash));
  StoreU32(SlotAt(bytes, slot) + kSlotOffsetAt, offset);
}

// Appends the entry of one pair and places it in its slot.
[[nodiscard]] OSStatus AppendEntry(std::vector<unsigned char> &bytes, uint32_t slot_count,
                                   std::string_view key, CFTypeRef value) {
  const size_t offset = bytes.size();
  if (offset > kMaxIndexSize) return EFBIG;
  bytes.resize(offset + kEntryHeaderSize);
  bytes.insert(bytes.end(), key.begin(), key.end());
  const size_t value_start = bytes.size();
  OSStatus error = AppendEncodedValue(value, &bytes);
  if (error != noErr) return error;
  if (bytes.size() > kMaxIndexSize) return EFBIG;
  const size_t value_length = bytes.size() - value_start;
  unsigned char *entry = bytes.data() + offset;
  StoreU32(entry + kEntryKeyLengthAt, static_cast<uint32_t>(key.size()));
  StoreU32(entry + kEntryValueLengthAt, static_cast<uint32_t>(value_length));
  StoreU32(entry + kEntryCheckAt,
           EntryCheck(entry, static_cast<uint32_t>(offset), key.size(), value_length));
  PlaceInSlot(bytes, slot_count,
              KeyHash(reinterpret_cast<const unsigned char *>(key.data()), key.size()),
              static_cast<uint32_t>(offset));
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
  StoreU32(header + kReservedAt, 0);
  StoreU64(header + kHeaderCheckAt, HeaderCheck(header));
}

[[nodiscard]] OSStatus Build(CFDictionaryRef pairs, const StoreIdentity &store,
                             std::vector<unsigned char> &bytes) {
  const auto count = static_cast<size_t>(CFDictionaryGetCount(pairs));
  // Each pair takes a slot and an entry header at least.
  if (count > kMaxIndexSize / (kSlotSize + kEntryHeaderSize)) return EFBIG;
  const uint32_t slot_count = SlotCountFor(count);
  std::vector<const void *> keys(count), values(count);
  CFDictionaryGetKeysAndValues(pairs, keys.data(), values.data());
  bytes.assign(kHeaderSize + size_t{slot_count} * kSlotSize, 0);
  std::string scratch;
  for (size_t i = 0; i < count; ++i) {
    std::string_view key;
    if (CFGetTypeID(keys[i]) != CFStringGetTypeID() ||
        !Utf8OfString(static_cast<CFStringRef>(keys[i]), &scratch, &key)) {
      return EINVAL;
    }
    OSStatus error = AppendEntry(bytes, slot_count, key, values[i]);
    if (error != noErr) return error;
  }
  WriteSlotChecks(bytes, slot_count);
  WriteHeader(bytes, slot_count, static_cast<uint32_t>(count), store);
  return noErr;
}

}  // namespace

OSStatus BuildIndex(CFDictionaryRef pairs, const StoreIdentity &store,
                    std::vector<unsigned char> *index) {
  try {
    OSStatus error = Build(pairs, store, *index);
    if (error != noErr) index->clear();
    return error;
  } catch (const std::bad_alloc &) {
    index->clear();
    return ENOMEM;
  }
}

}  // namespace tolvan::prefs
