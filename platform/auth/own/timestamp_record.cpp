// Layout (native byte order: only this machine's root reads it):
//   0  magic "TvTs"         16 terminal (u32)           32 boot id (16 bytes)
//   4  version (u16) = 2    20 session id (u32)         48 time (u64, ns, boottime)
//   6  record size (u16)    24 leader start (u64)       56 approved items (u16)
//   8  uid (u32)                                        58 reserved, zero (6 bytes)
//   12 result (u32)                                     64 the items, 16 bytes each,
//                                                          zero beyond their count
#include "platform/auth/own/timestamp_record.hpp"

#include <algorithm>
#include <cstring>

#include "platform/auth/native_fields.hpp"

namespace tolvan::auth {
namespace {

constexpr unsigned char kMagic[4] = {'T', 'v', 'T', 's'};
// Version 1 records bound nothing: they are read as not granting.
constexpr uint16_t kVersion = 2;

constexpr size_t kVersionOffset = 4;
constexpr size_t kSizeOffset = 6;
constexpr size_t kUidOffset = 8;
constexpr size_t kResultOffset = 12;
constexpr size_t kTerminalOffset = 16;
constexpr size_t kSessionOffset = 20;
constexpr size_t kLeaderStartOffset = 24;
constexpr size_t kBootIdOffset = 32;
constexpr size_t kTimeOffset = 48;
constexpr size_t kItemCountOffset = 56;
constexpr size_t kReservedOffset = 58;
constexpr size_t kReservedSize = 6;
constexpr size_t kItemsOffset = 64;
static_assert(kBootIdOffset + sizeof(BootId::bytes) == kTimeOffset);
static_assert(kReservedOffset + kReservedSize == kItemsOffset);
static_assert(kItemsOffset + kMostApprovedItems * kApprovedItemSize == kTimestampRecordSize);
static_assert(kTimestampRecordSize <= UINT16_MAX);

bool IsZero(const unsigned char *bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Set items within the count and nothing beyond it: a zero digest is no
// one's name, so a grown count cannot pass for more approved items.
bool DecodeItems(const unsigned char *bytes, ApprovedItems *out) {
  const size_t count = GetField<uint16_t>(bytes, kItemCountOffset);
  if (count > kMostApprovedItems) return false;
  for (size_t i = 0; i < kMostApprovedItems; ++i) {
    const unsigned char *item = bytes + kItemsOffset + i * kApprovedItemSize;
    if (IsZero(item, kApprovedItemSize) != (i >= count)) return false;
    if (i < count) std::memcpy(out->items[i].data(), item, kApprovedItemSize);
  }
  out->count = count;
  return true;
}

bool IsKnownResult(uint32_t result) {
  return result == static_cast<uint32_t>(TimestampResult::kGranted) ||
         result == static_cast<uint32_t>(TimestampResult::kRevoked);
}

}  // namespace

void EncodeTimestampRecord(const TimestampRecord &record,
                           unsigned char bytes[kTimestampRecordSize]) noexcept {
  std::memset(bytes, 0, kTimestampRecordSize);
  std::memcpy(bytes, kMagic, sizeof kMagic);
  PutField<uint16_t>(bytes, kVersionOffset, kVersion);
  PutField<uint16_t>(bytes, kSizeOffset, kTimestampRecordSize);
  PutField<uint32_t>(bytes, kUidOffset, record.scope.uid);
  PutField<uint32_t>(bytes, kResultOffset, static_cast<uint32_t>(record.result));
  PutField<uint32_t>(bytes, kTerminalOffset, record.scope.terminal);
  PutField<uint32_t>(bytes, kSessionOffset, static_cast<uint32_t>(record.scope.session));
  PutField<uint64_t>(bytes, kLeaderStartOffset, record.scope.leaderStartTime);
  std::memcpy(bytes + kBootIdOffset, record.scope.bootId.bytes, sizeof record.scope.bootId.bytes);
  PutField<uint64_t>(bytes, kTimeOffset, record.time);
  const size_t count = std::min(record.approved.count, kMostApprovedItems);
  PutField<uint16_t>(bytes, kItemCountOffset, static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(bytes + kItemsOffset + i * kApprovedItemSize, record.approved.items[i].data(),
                kApprovedItemSize);
  }
}

bool DecodeTimestampRecord(const unsigned char *bytes, size_t length,
                           TimestampRecord *out) noexcept {
  if (length != kTimestampRecordSize) return false;
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return false;
  if (GetField<uint16_t>(bytes, kVersionOffset) != kVersion) return false;
  if (GetField<uint16_t>(bytes, kSizeOffset) != kTimestampRecordSize) return false;
  if (!IsZero(bytes + kReservedOffset, kReservedSize)) return false;
  uint32_t result = GetField<uint32_t>(bytes, kResultOffset);
  if (!IsKnownResult(result)) return false;
  TimestampRecord record;
  if (!DecodeItems(bytes, &record.approved)) return false;
  record.scope.uid = GetField<uint32_t>(bytes, kUidOffset);
  record.result = static_cast<TimestampResult>(result);
  record.scope.terminal = GetField<uint32_t>(bytes, kTerminalOffset);
  record.scope.session = static_cast<pid_t>(GetField<uint32_t>(bytes, kSessionOffset));
  record.scope.leaderStartTime = GetField<uint64_t>(bytes, kLeaderStartOffset);
  std::memcpy(record.scope.bootId.bytes, bytes + kBootIdOffset, sizeof record.scope.bootId.bytes);
  record.time = GetField<uint64_t>(bytes, kTimeOffset);
  *out = record;
  return true;
}

bool SameScope(const SessionScope &a, const SessionScope &b) noexcept {
  return a.uid == b.uid && a.terminal == b.terminal && a.session == b.session &&
         a.leaderStartTime == b.leaderStartTime &&
         std::memcmp(a.bootId.bytes, b.bootId.bytes, sizeof a.bootId.bytes) == 0;
}

bool RecordGrants(const TimestampRecord &record, const SessionScope &scope,
                  uint64_t now) noexcept {
  // A different boot id voids records written before this boot, whatever
  // their time says; a time after now cannot have been written by us.
  return record.result == TimestampResult::kGranted && SameScope(record.scope, scope) &&
         record.time <= now && now - record.time < kTimestampLifeNanoseconds;
}

bool RecordGrantsItems(const TimestampRecord &record, const SessionScope &scope, uint64_t now,
                       const ApprovedItems &asked) noexcept {
  return RecordGrants(record, scope, now) && record.approved.Covers(asked);
}

}  // namespace tolvan::auth
