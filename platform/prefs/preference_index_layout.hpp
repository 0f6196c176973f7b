// The layout of a domain's index, "<file>.index" beside the domain's file:
// a hash table of the saved keys with their values encoded, which a reader
// maps and searches without parsing the XML. docs/preferences.md describes
// it byte by byte; this header is the one place both the builder and the
// reader take it from.
//
// Every number is little-endian and every position is an offset from the
// start of the file, so the file means the same wherever it is mapped.
// Nothing is aligned: every field is read with memcpy.
//
//   header   72 bytes (fields below)
//   slots    slot count x 12 bytes: key hash (low 32 bits), entry offset
//            (0: empty), check
//   entries  to the end, in ascending order of the keys' bytes: check, key
//            length, value length (4 bytes each), the key's UTF-8, the
//            value's encoding (preference_value_encoding)
//
// Each part carries its own check, so that a reader verifies what it
// touches (the header, the slots it probes, the entries it reads) and a
// lookup costs the same in a store of ten keys as in one of a hundred
// thousand. The entries' order is the one dictionaries enumerate in (code
// points), so that all the pairs are read in order without sorting.
#ifndef TOLVAN_PLATFORM_PREFS_PREFERENCE_INDEX_LAYOUT_HPP
#define TOLVAN_PLATFORM_PREFS_PREFERENCE_INDEX_LAYOUT_HPP

#include <sys/stat.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tolvan::prefs::index {

inline constexpr unsigned char kMagic[8] = {'T', 'l', 'v', 'P', 'r', 'f', 'I', 'x'};
// A reader uses only the version it knows; any other makes it parse the
// XML, and the next save writes its own version.
inline constexpr uint32_t kVersion = 1;

// Four times the largest domain file: the index of a file the store wrote
// is always smaller than this, so a larger index was not written by the
// store and is not mapped.
inline constexpr size_t kMaxIndexSize = 64 * 1024 * 1024;

// Header fields: their offsets.
inline constexpr size_t kMagicAt = 0;
inline constexpr size_t kVersionAt = 8;        // u32
inline constexpr size_t kSlotCountAt = 12;     // u32, at least 1
inline constexpr size_t kIndexSizeAt = 16;     // u64, the whole file
inline constexpr size_t kStoreDeviceAt = 24;   // u64, st_dev of the domain's file
inline constexpr size_t kStoreInodeAt = 32;    // u64, st_ino
inline constexpr size_t kStoreSizeAt = 40;     // u64, st_size
inline constexpr size_t kStoreMtimeAt = 48;    // i64, st_mtime in nanoseconds since the epoch
inline constexpr size_t kPairCountAt = 56;     // u32
inline constexpr size_t kReplacedAt = 60;      // u32, zero; kReplacedMark once replaced
inline constexpr size_t kHeaderCheckAt = 64;   // u64, HashBytes(bytes 0-63, kHeaderSeed)
inline constexpr size_t kHeaderSize = 72;

// What the save that replaces an index writes at kReplacedAt of the old one,
// in place and under the store's lock, before it renames the new one over
// it: a reader that holds the old one mapped learns from its own mapping,
// with no system call, that the domain has changed. The header's check
// covers the field, so no reader opens an index so marked.
inline constexpr uint32_t kReplacedMark = 1;

inline constexpr size_t kSlotSize = 12;
inline constexpr size_t kSlotHashAt = 0;
inline constexpr size_t kSlotOffsetAt = 4;
inline constexpr size_t kSlotCheckAt = 8;

inline constexpr size_t kEntryHeaderSize = 12;
inline constexpr size_t kEntryCheckAt = 0;
inline constexpr size_t kEntryKeyLengthAt = 4;
inline constexpr size_t kEntryValueLengthAt = 8;

inline constexpr uint64_t kHeaderSeed = 0x7c1f5e0a9d3b2468;
inline constexpr uint64_t kKeySeed = 0x2b6e4a8c1d3f5071;
inline constexpr uint64_t kSlotSeed = 0x51ed270b3c9a4f86;
inline constexpr uint64_t kEntrySeed = 0x0d94a6e3b5c72f18;

// The domain file an index was built for, as its header records it: a
// reader uses the index only for a file it opened that has all four.
struct StoreIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const StoreIdentity &) const = default;
};

inline StoreIdentity IdentityOf(const struct stat &status) {
  return StoreIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                       static_cast<uint64_t>(status.st_size),
                       static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                           status.st_mtim.tv_nsec};
}

inline uint32_t LoadU32(const unsigned char *at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
  return value;
}

inline uint64_t LoadU64(const unsigned char *at) {
  uint64_t value;
  std::memcpy(&value, at, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  return value;
}

inline void StoreU32(unsigned char *at, uint32_t value) {
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
  std::memcpy(at, &value, sizeof value);
}

inline void StoreU64(unsigned char *at, uint64_t value) {
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  std::memcpy(at, &value, sizeof value);
}

// The two halves of the 128-bit product folded together: every bit of
// either factor reaches every bit of the result.
inline uint64_t Mix(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// The hash of keys and the check of the header and entries: sixteen bytes
// a step, in two lanes that do not wait for each other. It finds damage
// and spreads keys; it is not meant to resist someone choosing keys to
// collide, and only root writes the store.
inline uint64_t HashBytes(const unsigned char *bytes, size_t length, uint64_t seed) {
  constexpr uint64_t kStep = 0x9e3779b97f4a7c15;
  constexpr uint64_t kOtherStep = 0xc2b2ae3d27d4eb4f;
  uint64_t hash = Mix(seed ^ 0xa0761d6478bd642f, static_cast<uint64_t>(length) ^ kStep);
  uint64_t other = hash ^ kOtherStep;
  for (; length >= 16; bytes += 16, length -= 16) {
    hash = Mix(hash ^ LoadU64(bytes), kStep);
    other = Mix(other ^ LoadU64(bytes + 8), kOtherStep);
  }
  if (length >= 8) {
    hash = Mix(hash ^ LoadU64(bytes), kStep);
    bytes += 8;
    length -= 8;
  }
  uint64_t tail = 0;
  for (size_t i = 0; i < length; ++i) tail |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return Mix(Mix(hash ^ tail, kStep) ^ other, 0xe7037ed1a0b428db);
}

inline uint64_t KeyHash(const unsigned char *key, size_t length) {
  return HashBytes(key, length, kKeySeed);
}

// Where the probe for a key starts: the high half of its hash scaled to the
// slot count (the low half is stored in the slot).
inline uint32_t FirstSlot(uint64_t key_hash, uint32_t slot_count) {
  return static_cast<uint32_t>(((key_hash >> 32) * slot_count) >> 32);
}

// A slot's check binds its hash and offset to its place, so that a damaged
// slot, and a slot moved or emptied, is seen for what it is.
inline uint32_t SlotCheck(uint32_t slot, uint32_t hash, uint32_t offset) {
  return static_cast<uint32_t>(
      Mix(kSlotSeed ^ slot, (static_cast<uint64_t>(offset) << 32 | hash) ^ 0x8ebc6af09c88c6e3));
}

// An entry's check covers its lengths, its key (through the key's hash,
// which the builder has and a lookup computes anyway) and its value, and
// binds them to the entry's offset. entry points at the entry; its lengths
// have been checked against the file.
inline uint32_t EntryCheck(const unsigned char *entry, uint32_t offset, uint64_t key_hash,
                           size_t key_length, size_t value_length) {
  const uint64_t value = HashBytes(entry + kEntryHeaderSize + key_length, value_length,
                                   kEntrySeed ^ offset ^ key_hash);
  return static_cast<uint32_t>(Mix(value ^ LoadU64(entry + kEntryKeyLengthAt), 0x94d049bb133111eb));
}

inline uint64_t HeaderCheck(const unsigned char *header) {
  return HashBytes(header, kHeaderCheckAt, kHeaderSeed);
}

}  // namespace tolvan::prefs::index

#endif
