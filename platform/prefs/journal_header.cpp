/*
 * Writes and reads the journal's fixed 64-byte header. EncodeHeader stores each field at its
 * offset and then the hash of the bytes before the check; DecodeHeader accepts bytes only when
 * magic, version, zero word and hash match and the decoded offsets and ids are in order.
 */
#include "platform/prefs/journal_header.hpp"

#include <cstring>

#include "platform/prefs/preference_index_layout.hpp"

namespace tolvan::prefs::journal {
namespace {

using index::HashBytes;
using index::LoadU32;
using index::LoadU64;
using index::StoreU32;
using index::StoreU64;

constexpr unsigned char kMagic[8] = {'T', 'l', 'v', 'P', 'r', 'f', 'J', 'r'};
constexpr uint32_t kVersion = 1;
constexpr uint64_t kJournalHeaderSeed = 0x6f2d9a4be1c37058;
// The check fills the last 8 bytes, at 64 - 8 = 56.
constexpr size_t kCheckAt = kJournalHeaderSize - 8;

}  // namespace

void EncodeHeader(const JournalHeader &header, unsigned char (&bytes)[kJournalHeaderSize]) {
  std::memcpy(bytes, kMagic, sizeof kMagic);
  StoreU32(bytes + 8, kVersion);
  StoreU32(bytes + 12, 0);
  StoreU64(bytes + 16, header.end);
  StoreU64(bytes + 24, header.checked_from);
  StoreU64(bytes + 32, header.records);
  StoreU64(bytes + 40, header.newest);
  StoreU64(bytes + 48, header.applied);
  StoreU64(bytes + kCheckAt, HashBytes(bytes, kCheckAt, kJournalHeaderSeed));
}

bool DecodeHeader(const unsigned char *bytes, size_t size, JournalHeader *header) {
  if (size < kJournalHeaderSize || std::memcmp(bytes, kMagic, sizeof kMagic) != 0 ||
      LoadU32(bytes + 8) != kVersion || LoadU32(bytes + 12) != 0 ||
      LoadU64(bytes + kCheckAt) != HashBytes(bytes, kCheckAt, kJournalHeaderSeed)) {
    return false;
  }
  // Decoded into a local, so header changes only when every check holds.
  JournalHeader decoded;
  decoded.end = LoadU64(bytes + 16);
  decoded.checked_from = LoadU64(bytes + 24);
  decoded.records = LoadU64(bytes + 32);
  decoded.newest = LoadU64(bytes + 40);
  decoded.applied = LoadU64(bytes + 48);
  // Example: checked_from 40 would point inside the header itself and is rejected, as is applied 9
  // with newest 7.
  if (decoded.checked_from < kJournalHeaderSize || decoded.checked_from > decoded.end ||
      decoded.applied > decoded.newest) {
    return false;
  }
  *header = decoded;
  return true;
}

}  // namespace tolvan::prefs::journal
