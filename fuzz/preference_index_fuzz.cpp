// The preference index reader on arbitrary bytes, three ways: as an index
// as it is (the checks themselves are met), as an index whose checks are
// made right (so that mutations reach the slots, entries and values behind
// them), and as one encoded value. Whatever the bytes, nothing reads out of
// bounds; a lookup finds only a pair of the key it was given; and a value
// that decodes encodes back to exactly its bytes (there is one encoding of
// each value).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/cf/cf.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/prefs/indexed_values.hpp"
#include "platform/prefs/preference_index_layout.hpp"
#include "platform/prefs/preference_index_view.hpp"
#include "platform/prefs/preference_value_encoding.hpp"

namespace {

using namespace tolvan::prefs;
using namespace tolvan::prefs::index;

void ExpectEncodesBackTo(CFTypeRef value, const unsigned char *bytes, size_t size) {
  std::vector<unsigned char> again;
  if (AppendEncodedValue(value, &again) != noErr || again.size() != size ||
      std::memcmp(again.data(), bytes, size) != 0) {
    std::abort();
  }
}

void DecodeValue(const unsigned char *bytes, size_t size) {
  auto value = tolvan::CFRef<CFTypeRef>::Adopt(CopyDecodedValue(bytes, size));
  if (value) ExpectEncodesBackTo(value.get(), bytes, size);
}

void ReadIndex(const std::vector<unsigned char> &bytes) {
  IndexView view;
  if (!view.Open(bytes.data(), bytes.size())) return;
  (void)view.VisitPairs([&view](const IndexPair &pair) {
    IndexPair found;
    const IndexRead read = view.Find(pair.key, &found);
    if (read == IndexRead::kFound && found.key != pair.key) std::abort();
    DecodeValue(pair.value, pair.value_size);
    return true;
  });
  tolvan::CFRef<CFDictionaryRef> pairs;
  (void)CopyIndexedPairs(view, pairs.out());
  tolvan::CFRef<CFArrayRef> keys;
  (void)CopyIndexedKeys(view, keys.out());
  IndexPair pair;
  (void)view.Find("", &pair);
}

// The checks of every part that lies within the bytes, made right.
void MakeChecksRight(std::vector<unsigned char> &bytes) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<unsigned char> bytes(data, data + size);
  ReadIndex(bytes);
  MakeChecksRight(bytes);
  ReadIndex(bytes);
  DecodeValue(data, size);
  return 0;
}
