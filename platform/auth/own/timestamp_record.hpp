// One remembered authentication: who, in which session and on which
// terminal, during which boot, when, and what was approved
// (approved_items.hpp). Records are fixed-size and versioned; decoding
// checks every field, and only a record that names exactly the asking user,
// session, session leader, terminal and boot, is not dated in the future
// and is less than five minutes old, grants; bound to what was approved,
// only a request for items it holds.
#ifndef TOLVAN_PLATFORM_AUTH_OWN_TIMESTAMP_RECORD_HPP
#define TOLVAN_PLATFORM_AUTH_OWN_TIMESTAMP_RECORD_HPP

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/auth/own/approved_items.hpp"
#include "platform/auth/process_identity.hpp"

namespace tolvan::auth {

// A header of 64 bytes, then room for every approved item.
constexpr size_t kTimestampRecordSize = 64 + kMostApprovedItems * kApprovedItemSize;
constexpr uint64_t kTimestampLifeNanoseconds = 5ull * 60 * 1'000'000'000;

// Where a request comes from: the scope within which an authentication is
// remembered.
struct SessionScope {
  uid_t uid = 0;
  uint32_t terminal = 0;
  pid_t session = 0;
  // Start time of the session leader: a new login that reuses the session
  // id gets a new one.
  uint64_t leaderStartTime = 0;
  BootId bootId;
};

enum class TimestampResult : uint32_t {
  // Written by a revocation: grants nothing.
  kRevoked = 0x52564b44,  // "RVKD"
  kGranted = 0x47524e54,  // "GRNT"
};

struct TimestampRecord {
  SessionScope scope;
  TimestampResult result = TimestampResult::kRevoked;
  // CLOCK_BOOTTIME, which keeps counting through suspend.
  uint64_t time = 0;
  // None for a grant whose request could not be bound (kept only where the
  // policy remembers for the whole session).
  ApprovedItems approved;
};

void EncodeTimestampRecord(const TimestampRecord &record,
                           unsigned char bytes[kTimestampRecordSize]) noexcept;

// False unless length is the record size and magic, version, size, result,
// the count of approved items and the reserved bytes are exactly as
// written: no item beyond the count, none zero within it. A record of an
// earlier version is not believed.
[[nodiscard]] bool DecodeTimestampRecord(const unsigned char *bytes, size_t length,
                                         TimestampRecord *out) noexcept;

[[nodiscard]] bool SameScope(const SessionScope &a, const SessionScope &b) noexcept;

// The judgement on one record for a request from scope at time now, for
// anything the session asks.
[[nodiscard]] bool RecordGrants(const TimestampRecord &record, const SessionScope &scope,
                                uint64_t now) noexcept;

// The same, for a request of the items asked: every one approved.
[[nodiscard]] bool RecordGrantsItems(const TimestampRecord &record, const SessionScope &scope,
                                     uint64_t now, const ApprovedItems &asked) noexcept;

}  // namespace tolvan::auth

#endif
