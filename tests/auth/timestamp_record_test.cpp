// Timestamp records: exact round trip, earlier versions and damaged bytes
// refused or harmless, and the judgement of one record by scope, time and
// what it approved.
#include "platform/auth/own/timestamp_record.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace tolvan::auth {
namespace {

constexpr uint64_t kSecond = 1'000'000'000;

SessionScope Scope() {
  SessionScope scope;
  scope.uid = 1001;
  scope.terminal = 34817;
  scope.session = 4242;
  scope.leaderStartTime = 123456789;
  for (unsigned i = 0; i < sizeof scope.bootId.bytes; ++i) scope.bootId.bytes[i] = 0xa0 + i;
  return scope;
}

// Two items approved, as a change of two keys leaves them.
ApprovedItems Approved() {
  ApprovedItems approved;
  approved.count = 2;
  approved.items[0].fill(0x11);
  approved.items[1].fill(0x22);
  return approved;
}

TimestampRecord Granted(uint64_t time) {
  TimestampRecord record;
  record.scope = Scope();
  record.result = TimestampResult::kGranted;
  record.time = time;
  record.approved = Approved();
  return record;
}

TEST(TimestampRecord, RoundTripsExactly) {
  unsigned char bytes[kTimestampRecordSize];
  EncodeTimestampRecord(Granted(77 * kSecond), bytes);
  TimestampRecord decoded;
  ASSERT_TRUE(DecodeTimestampRecord(bytes, sizeof bytes, &decoded));
  EXPECT_TRUE(SameScope(decoded.scope, Scope()));
  EXPECT_EQ(decoded.result, TimestampResult::kGranted);
  EXPECT_EQ(decoded.time, 77 * kSecond);
  EXPECT_EQ(decoded.approved.count, 2u);
  EXPECT_EQ(decoded.approved.items, Approved().items);
  unsigned char again[kTimestampRecordSize];
  EncodeTimestampRecord(decoded, again);
  EXPECT_EQ(0, std::memcmp(bytes, again, sizeof bytes));
}

TEST(TimestampRecord, RefusesWrongLengths) {
  unsigned char bytes[kTimestampRecordSize + 1] = {};
  EncodeTimestampRecord(Granted(1), bytes);
  TimestampRecord decoded;
  EXPECT_FALSE(DecodeTimestampRecord(bytes, kTimestampRecordSize - 1, &decoded));
  EXPECT_FALSE(DecodeTimestampRecord(bytes, kTimestampRecordSize + 1, &decoded));
  EXPECT_FALSE(DecodeTimestampRecord(bytes, 0, &decoded));
}

// What an earlier version wrote, and items that do not read as exactly the
// count given, are not believed.
TEST(TimestampRecord, RefusesEarlierVersionsAndStrayItems) {
  unsigned char good[kTimestampRecordSize];
  EncodeTimestampRecord(Granted(1), good);
  constexpr size_t kVersionAt = 4, kCountAt = 56, kItemsAt = 64;
  const struct {
    const char *what;
    size_t at;
    unsigned char value;
    size_t length;
  } cases[] = {
      {"version 1", kVersionAt, 1, kTimestampRecordSize},
      {"a record of version 1's length", kVersionAt, 1, 64},
      {"a count above the room", kCountAt, kMostApprovedItems + 1, kTimestampRecordSize},
      {"an item beyond the count", kItemsAt + 2 * kApprovedItemSize, 0x33, kTimestampRecordSize},
      {"a zero item within the count", kCountAt, 3, kTimestampRecordSize},
      {"reserved bytes after the count", kCountAt + 2, 1, kTimestampRecordSize},
  };
  for (const auto &c : cases) {
    unsigned char bytes[kTimestampRecordSize];
    std::memcpy(bytes, good, sizeof bytes);
    bytes[c.at] = c.value;
    TimestampRecord decoded;
    EXPECT_FALSE(DecodeTimestampRecord(bytes, c.length, &decoded)) << c.what;
  }
}

// Whatever single bit outside the time is flipped, the record no longer
// grants the request it granted: decoding refuses it, or a field differs.
TEST(TimestampRecord, NoFlippedBitStillGrants) {
  const uint64_t written = 100 * kSecond;
  const uint64_t now = written + kSecond;
  unsigned char good[kTimestampRecordSize];
  EncodeTimestampRecord(Granted(written), good);
  TimestampRecord decoded;
  ASSERT_TRUE(DecodeTimestampRecord(good, sizeof good, &decoded));
  ASSERT_TRUE(RecordGrantsItems(decoded, Scope(), now, Approved()));
  for (size_t bit = 0; bit < kTimestampRecordSize * 8; ++bit) {
    unsigned char bytes[kTimestampRecordSize];
    std::memcpy(bytes, good, sizeof bytes);
    bytes[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    bool grants = DecodeTimestampRecord(bytes, sizeof bytes, &decoded) &&
                  RecordGrantsItems(decoded, Scope(), now, Approved());
    // A flipped bit of the time (bytes 48 to 55) moves it; it may still
    // grant when it stays within the life and not after now.
    bool expected = false;
    if (bit / 8 >= 48 && bit / 8 < 56) {
      uint64_t moved = written ^ (uint64_t{1} << (bit - 48 * 8));
      expected = moved <= now && now - moved < kTimestampLifeNanoseconds;
    }
    EXPECT_EQ(grants, expected) << "bit " << bit;
  }
}

TEST(TimestampRecord, GrantsOnlyTheSameScopeWithinItsLife) {
  const uint64_t written = 1000 * kSecond;
  struct Case {
    const char *what;
    void (*change)(SessionScope *);
    uint64_t now;
    bool grants;
  };
  const Case cases[] = {
      {"same scope, at once", [](SessionScope *) {}, written, true},
      {"same scope, just inside the life", [](SessionScope *) {},
       written + kTimestampLifeNanoseconds - 1, true},
      {"expired", [](SessionScope *) {}, written + kTimestampLifeNanoseconds, false},
      {"dated in the future", [](SessionScope *) {}, written - 1, false},
      {"another user", [](SessionScope *s) { s->uid += 1; }, written, false},
      {"another terminal", [](SessionScope *s) { s->terminal += 1; }, written, false},
      {"no terminal", [](SessionScope *s) { s->terminal = 0; }, written, false},
      {"another session", [](SessionScope *s) { s->session += 1; }, written, false},
      {"a new login in the same session id",
       [](SessionScope *s) { s->leaderStartTime += 1; }, written, false},
      {"another boot", [](SessionScope *s) { s->bootId.bytes[7] ^= 1; }, written, false},
  };
  for (const Case &c : cases) {
    SessionScope asking = Scope();
    c.change(&asking);
    EXPECT_EQ(RecordGrants(Granted(written), asking, c.now), c.grants) << c.what;
  }
  TimestampRecord revoked = Granted(written);
  revoked.result = TimestampResult::kRevoked;
  EXPECT_FALSE(RecordGrants(revoked, Scope(), written)) << "a revoked record";
}

// Bound to what was approved, a record grants a request for some or all of
// its items and nothing else; unbound, it grants only anything at all.
TEST(TimestampRecord, GrantsOnlyItemsItHolds) {
  const uint64_t written = 1000 * kSecond;
  ApprovedItems first = Approved();
  first.count = 1;
  ApprovedItems other;
  other.count = 1;
  other.items[0].fill(0x33);
  ApprovedItems firstAndOther = first;
  firstAndOther.count = 2;
  firstAndOther.items[1] = other.items[0];
  const struct {
    const char *what;
    ApprovedItems asked;
    bool grants;
  } cases[] = {
      {"both items", Approved(), true},
      {"one of them", first, true},
      {"another item", other, false},
      {"one of them and another", firstAndOther, false},
      {"nothing", ApprovedItems(), false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(RecordGrantsItems(Granted(written), Scope(), written, c.asked), c.grants) << c.what;
  }
  TimestampRecord unbound = Granted(written);
  unbound.approved = ApprovedItems();
  EXPECT_FALSE(RecordGrantsItems(unbound, Scope(), written, first)) << "an unbound record";
  EXPECT_TRUE(RecordGrants(unbound, Scope(), written)) << "an unbound record, for anything";
}

}  // namespace
}  // namespace tolvan::auth
