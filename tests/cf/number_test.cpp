// Numbers (exact-fit reads, cross-type equality and hashing), booleans and
// dates.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/cf/cf.h"
#include "platform/cf/cf_ref.hpp"

namespace tolvan {
namespace {

CFRef<CFNumberRef> Integer(int64_t value) {
  return CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
}

CFRef<CFNumberRef> Unsigned(uint64_t value) {
  return CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kTolvanNumberUInt64Type, &value));
}

CFRef<CFNumberRef> Real(double value) {
  return CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &value));
}

constexpr double kTwoTo63 = 9223372036854775808.0;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

template <typename T>
void ExpectRead(CFNumberRef number, CFNumberType type, bool exact, T expected) {
  T value{};
  EXPECT_EQ(static_cast<bool>(CFNumberGetValue(number, type, &value)), exact);
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(value));
      return;
    }
  }
  EXPECT_EQ(value, expected);
}

TEST(Number, ReadsAnswerWhetherTheValueFitsExactly) {
  ExpectRead<int8_t>(Integer(127).get(), kCFNumberSInt8Type, true, 127);
  // 128 does not fit an int8, so the read reports inexact and the stored value saturates at 127
  // instead of wrapping to -128.
  ExpectRead<int8_t>(Integer(128).get(), kCFNumberSInt8Type, false, 127);
  ExpectRead<int8_t>(Integer(-129).get(), kCFNumberSInt8Type, false, -128);
  ExpectRead<int16_t>(Integer(-32768).get(), kCFNumberSInt16Type, true, -32768);
  // kCFNumberShortType reads the same 16-bit width as kCFNumberSInt16Type, so 40000 saturates at
  // 32767.
  ExpectRead<int16_t>(Integer(40000).get(), kCFNumberShortType, false, 32767);
  ExpectRead<int32_t>(Integer(INT32_MIN).get(), kCFNumberSInt32Type, true, INT32_MIN);
  ExpectRead<int32_t>(Integer(int64_t{INT32_MAX} + 1).get(), kCFNumberIntType, false, INT32_MAX);
  ExpectRead<int64_t>(Integer(INT64_MIN).get(), kCFNumberSInt64Type, true, INT64_MIN);
  ExpectRead<long>(Integer(INT64_MAX).get(), kCFNumberLongType, true, LONG_MAX);
  ExpectRead<CFIndex>(Integer(-5).get(), kCFNumberCFIndexType, true, -5);

  // Reals into integers: integral values in range are exact; fractions
  // truncate, out-of-range values and NaN saturate, never undefined casts.
  ExpectRead<int32_t>(Real(42.0).get(), kCFNumberSInt32Type, true, 42);
  // The fraction truncates toward zero: -2.5 gives -2, not -3, and the read reports inexact.
  ExpectRead<int32_t>(Real(-2.5).get(), kCFNumberSInt32Type, false, -2);
  ExpectRead<int32_t>(Real(3e9).get(), kCFNumberSInt32Type, false, INT32_MAX);
  // -2^63 is exactly INT64_MIN and reads exactly, while +2^63 is one past INT64_MAX and saturates.
  ExpectRead<int64_t>(Real(-kTwoTo63).get(), kCFNumberSInt64Type, true, INT64_MIN);
  ExpectRead<int64_t>(Real(kTwoTo63).get(), kCFNumberSInt64Type, false, INT64_MAX);
  ExpectRead<int64_t>(Real(-kInf).get(), kCFNumberSInt64Type, false, INT64_MIN);
  // NaN has no integer value, so it reads as 0 and reports inexact.
  ExpectRead<int64_t>(Real(kNaN).get(), kCFNumberSInt64Type, false, 0);
  ExpectRead<int8_t>(Real(-128.0).get(), kCFNumberSInt8Type, true, -128);
  // 127.5 truncates to 127, which is also the int8 limit, but the lost half still makes the read
  // inexact.
  ExpectRead<int8_t>(Real(127.5).get(), kCFNumberSInt8Type, false, 127);

  // Integers into reals: exact only when the double holds the value.
  ExpectRead<double>(Integer(int64_t{1} << 53).get(), kCFNumberFloat64Type, true, 9007199254740992.0);
  ExpectRead<double>(Integer((int64_t{1} << 53) + 1).get(), kCFNumberDoubleType, false,
                     9007199254740992.0);
  // INT64_MAX has no double of its own and rounds up to 2^63.
  ExpectRead<double>(Integer(INT64_MAX).get(), kCFNumberFloat64Type, false, kTwoTo63);
  // Float keeps 24 significant bits, so 2^24+1 = 16777217 rounds to 16777216 and is inexact. -2^24
  // fits exactly.
  ExpectRead<float>(Integer(16777217).get(), kCFNumberFloat32Type, false, 16777216.0f);
  ExpectRead<float>(Integer(-16777216).get(), kCFNumberFloatType, true, -16777216.0f);

  // Reals into floats.
  ExpectRead<float>(Real(0.5).get(), kCFNumberFloat32Type, true, 0.5f);
  // 0.1 loses bits when narrowed to float. The stored value is the rounded 0.1f.
  ExpectRead<float>(Real(0.1).get(), kCFNumberFloat32Type, false, 0.1f);
  // Doubles beyond float range saturate to plus or minus FLT_MAX rather than turning into
  // infinity, and they report inexact.
  ExpectRead<float>(Real(1e300).get(), kCFNumberFloat32Type, false, FLT_MAX);
  ExpectRead<float>(Real(-1e300).get(), kCFNumberFloat32Type, false, -FLT_MAX);
  // Infinity and NaN keep their meaning in a float, so they count as exact.
  ExpectRead<float>(Real(kInf).get(), kCFNumberFloat32Type, true, std::numeric_limits<float>::infinity());
  ExpectRead<float>(Real(kNaN).get(), kCFNumberFloat32Type, true, std::numeric_limits<float>::quiet_NaN());
  // EXPECT_EQ treats -0.0 and 0.0 as equal, so this checks exactness and value but not the sign
  // bit.
  ExpectRead<double>(Real(-0.0).get(), kCFNumberCGFloatType, true, -0.0);
}

TEST(Number, KeepsUnsignedValuesAboveTheSignedRangeExactly) {
  const uint64_t kTop = UINT64_MAX;
  const uint64_t kTwoTo63Integer = uint64_t{1} << 63;
  // Only the unsigned type reads them exactly; the signed ones saturate.
  ExpectRead<uint64_t>(Unsigned(kTop).get(), kTolvanNumberUInt64Type, true, kTop);
  ExpectRead<uint64_t>(Unsigned(kTwoTo63Integer).get(), kTolvanNumberUInt64Type, true, kTwoTo63Integer);
  // UINT64_MAX saturates at INT64_MAX for int64 and at INT32_MAX for int32.
  ExpectRead<int64_t>(Unsigned(kTop).get(), kCFNumberSInt64Type, false, INT64_MAX);
  ExpectRead<long long>(Unsigned(kTwoTo63Integer).get(), kCFNumberLongLongType, false, LLONG_MAX);
  ExpectRead<int32_t>(Unsigned(kTop).get(), kCFNumberSInt32Type, false, INT32_MAX);
  // 2^63 is exactly representable as a double. UINT64_MAX rounds up to 2^64, so that read is
  // inexact.
  ExpectRead<double>(Unsigned(kTwoTo63Integer).get(), kCFNumberFloat64Type, true, kTwoTo63);
  ExpectRead<double>(Unsigned(kTop).get(), kCFNumberFloat64Type, false, 18446744073709551616.0);
  // The unsigned type reads other numbers too, exactly when they fit.
  ExpectRead<uint64_t>(Integer(INT64_MAX).get(), kTolvanNumberUInt64Type, true, INT64_MAX);
  // A negative integer saturates at 0 in the unsigned type.
  ExpectRead<uint64_t>(Integer(-1).get(), kTolvanNumberUInt64Type, false, 0);
  ExpectRead<uint64_t>(Real(kTwoTo63).get(), kTolvanNumberUInt64Type, true, kTwoTo63Integer);
  // 2^64 is one past UINT64_MAX, so it saturates to kTop and reports inexact.
  ExpectRead<uint64_t>(Real(18446744073709551616.0).get(), kTolvanNumberUInt64Type, false, kTop);
  // -0.5 truncates to 0, but the fraction makes the read inexact.
  ExpectRead<uint64_t>(Real(-0.5).get(), kTolvanNumberUInt64Type, false, 0);
  // A plain char of either signedness still saturates at its own limits.
  ExpectRead<char>(Unsigned(kTop).get(), kCFNumberCharType, false, CHAR_MAX);

  // Values at or above 2^63 report the unsigned type. They are integers, not floats, and take 8
  // bytes.
  EXPECT_EQ(CFNumberGetType(Unsigned(kTop).get()), kTolvanNumberUInt64Type);
  EXPECT_FALSE(CFNumberIsFloatType(Unsigned(kTop).get()));
  EXPECT_EQ(CFNumberGetByteSize(Unsigned(kTop).get()), 8);
  // Below 2^63 the unsigned type makes an ordinary integer.
  EXPECT_EQ(CFNumberGetType(Unsigned(INT64_MAX).get()), kCFNumberSInt64Type);
  // The pointers compare equal: an unsigned 200 lands on the same shared small-integer object as a
  // signed 200.
  EXPECT_EQ(Unsigned(200).get(), Integer(200).get());
  auto description = CFRef<CFStringRef>::Adopt(CFCopyDescription(Unsigned(kTop).get()));
  // 32 bytes hold the 20 digits of UINT64_MAX plus the terminating NUL.
  char text[32];
  ASSERT_TRUE(CFStringGetCString(description.get(), text, sizeof text, kCFStringEncodingUTF8));
  // The description prints the full unsigned value, not -1 and not a rounded double.
  EXPECT_STREQ(text, "18446744073709551615");
}

// Creation normalises the type. Every integer input widens to kCFNumberSInt64Type and every float
// to kCFNumberFloat64Type, so an int8 reports 8 bytes.
TEST(Number, KeepsTheTypeItWasMadeWith) {
  int8_t small = -3;
  float single = 1.5f;
  auto from_small = CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt8Type, &small));
  auto from_float = CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloatType, &single));
  EXPECT_EQ(CFNumberGetType(from_small.get()), kCFNumberSInt64Type);
  EXPECT_FALSE(CFNumberIsFloatType(from_small.get()));
  EXPECT_EQ(CFNumberGetType(from_float.get()), kCFNumberFloat64Type);
  EXPECT_EQ(CFNumberGetType(Real(2.0).get()), kCFNumberFloat64Type) << "an integral double stays a real";
  EXPECT_TRUE(CFNumberIsFloatType(Real(2.0).get()));
  EXPECT_EQ(CFNumberGetByteSize(from_small.get()), 8);
  // A null value pointer and an unknown type code both make creation return null rather than a
  // number.
  EXPECT_FALSE(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, nullptr));
  EXPECT_FALSE(CFNumberCreate(kCFAllocatorDefault, 99, &small));
}

// Each case is checked in both argument orders, against CFEqual, and, when the values are equal,
// for matching hashes.
TEST(Number, EqualityAndOrderAreByValueAcrossTypes) {
  struct Case {
    const char *name;
    CFRef<CFNumberRef> a, b;
    CFComparisonResult order;
  };
  const Case cases[] = {
      {"1 and 1.0", Integer(1), Real(1.0), kCFCompareEqualTo},
      {"0 and -0.0", Integer(0), Real(-0.0), kCFCompareEqualTo},
      {"0.0 and -0.0", Real(0.0), Real(-0.0), kCFCompareEqualTo},
      {"2^53+1 is not its rounded double", Integer((int64_t{1} << 53) + 1),
       Real(9007199254740992.0), kCFCompareGreaterThan},
      {"INT64_MAX below 2^63", Integer(INT64_MAX), Real(kTwoTo63), kCFCompareLessThan},
      {"INT64_MIN equals -2^63", Integer(INT64_MIN), Real(-kTwoTo63), kCFCompareEqualTo},
      {"fraction above", Integer(2), Real(2.5), kCFCompareLessThan},
      {"negative fraction", Integer(-2), Real(-2.5), kCFCompareGreaterThan},
      {"NaN equals NaN", Real(kNaN), Real(kNaN), kCFCompareEqualTo},
      {"NaN after integers", Integer(INT64_MAX), Real(kNaN), kCFCompareLessThan},
      {"NaN after infinity", Real(kInf), Real(kNaN), kCFCompareLessThan},
      {"integers", Integer(-7), Integer(300), kCFCompareLessThan},
      {"2^63 unsigned equals 2^63", Unsigned(uint64_t{1} << 63), Real(kTwoTo63), kCFCompareEqualTo},
      {"unsigned made small", Unsigned(12345), Integer(12345), kCFCompareEqualTo},
      {"unsigned above every signed", Integer(INT64_MAX), Unsigned(uint64_t{1} << 63),
       kCFCompareLessThan},
      {"unsigned above a negative", Integer(-1), Unsigned(UINT64_MAX), kCFCompareLessThan},
      {"unsigned by value", Unsigned((uint64_t{1} << 63) + 1), Unsigned(UINT64_MAX),
       kCFCompareLessThan},
      {"2^64-1 is not its rounded double", Unsigned(UINT64_MAX), Real(18446744073709551616.0),
       kCFCompareLessThan},
      {"unsigned above a real", Unsigned(UINT64_MAX), Real(1e19), kCFCompareGreaterThan},
      {"2^64 - 2048 equals its double", Unsigned(UINT64_MAX - 2047), Real(18446744073709549568.0),
       kCFCompareEqualTo},
      {"NaN after unsigned", Unsigned(UINT64_MAX), Real(kNaN), kCFCompareLessThan},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CFNumberCompare(c.a.get(), c.b.get(), nullptr), c.order);
    // Swapping the operands must negate the result. This relies on CFComparisonResult being -1, 0
    // or 1.
    EXPECT_EQ(CFNumberCompare(c.b.get(), c.a.get(), nullptr), -c.order);
    EXPECT_EQ(static_cast<bool>(CFEqual(c.a.get(), c.b.get())), c.order == kCFCompareEqualTo);
    if (c.order == kCFCompareEqualTo) {
      // Values that compare equal across types, such as 1 and 1.0, must hash alike so that they
      // find each other as dictionary keys.
      EXPECT_EQ(CFHash(c.a.get()), CFHash(c.b.get()));
    }
  }
  // Booleans are a separate type, so true never equals the number 1 and false never equals 0.
  EXPECT_FALSE(CFEqual(Integer(1).get(), kCFBooleanTrue)) << "booleans are not numbers";
  EXPECT_FALSE(CFEqual(Integer(0).get(), kCFBooleanFalse));
}

// Two separate creates of 255 return one object, and an int8 -1 reaches the same object as an
// int64 -1 after widening. 256 is not shared.
TEST(Number, SmallIntegersAreSharedConstants) {
  auto a = Integer(255), b = Integer(255);
  EXPECT_EQ(a.get(), b.get());
  int8_t minus_one = -1;
  auto c = CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt8Type, &minus_one));
  EXPECT_EQ(c.get(), Integer(-1).get());
  EXPECT_NE(Integer(256).get(), Integer(256).get());
  EXPECT_NE(Real(1.0).get(), Real(1.0).get()) << "reals are never shared";
}

TEST(Boolean, TwoImmortalConstants) {
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
  EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
  EXPECT_NE(CFBooleanGetTypeID(), CFNumberGetTypeID());
  // Five releases that were never matched by retains still leave the constant usable, so the
  // boolean constants are not freed by their reference count.
  for (int i = 0; i < 5; ++i) CFRelease(kCFBooleanTrue);
  EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
  EXPECT_FALSE(CFEqual(kCFBooleanTrue, kCFBooleanFalse));
  EXPECT_NE(CFHash(kCFBooleanTrue), CFHash(kCFBooleanFalse));
}

TEST(Date, KeepsItsTimeAndCompares) {
  auto early = CFRef<CFDateRef>::Adopt(CFDateCreate(kCFAllocatorDefault, -1.5));
  auto late = CFRef<CFDateRef>::Adopt(CFDateCreate(kCFAllocatorDefault, 1e9));
  auto again = CFRef<CFDateRef>::Adopt(CFDateCreate(kCFAllocatorDefault, 1e9));
  // The time is stored as given, so exact double equality holds.
  EXPECT_EQ(CFDateGetAbsoluteTime(early.get()), -1.5);
  EXPECT_EQ(CFDateCompare(early.get(), late.get(), nullptr), kCFCompareLessThan);
  EXPECT_EQ(CFDateCompare(late.get(), again.get(), nullptr), kCFCompareEqualTo);
  EXPECT_TRUE(CFEqual(late.get(), again.get()));
  EXPECT_EQ(CFHash(late.get()), CFHash(again.get()));
  // A date and a real holding the same number of seconds are different types and are never equal.
  EXPECT_FALSE(CFEqual(late.get(), Real(1e9).get())) << "a date is not a number";
  // Now is after 2020 and before 2100 on any machine running this.
  double now = CFAbsoluteTimeGetCurrent();
  EXPECT_GT(now, 19.0 * 365 * 86400);
  EXPECT_LT(now, 99.0 * 365 * 86400);
}

// A wrong object type or an unknown number type aborts with a message naming what was expected.
// EXPECT_DEATH matches that message as a regular expression. By contrast, CFNumberCreate with the
// unknown type 99 returns null instead of aborting.
TEST(NumberDeathTest, WrongTypesAbort) {
  int64_t value = 0;
  EXPECT_DEATH(CFNumberGetValue(reinterpret_cast<CFNumberRef>(kCFBooleanTrue), kCFNumberSInt64Type, &value),
               "expected a CFNumber, got CFBoolean");
  EXPECT_DEATH(CFBooleanGetValue(reinterpret_cast<CFBooleanRef>(Integer(1000).get())),
               "expected a CFBoolean");
  EXPECT_DEATH(CFNumberGetValue(Integer(1000).get(), 99, &value), "unknown number type");
}

}  // namespace
}  // namespace tolvan
