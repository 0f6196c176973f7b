// Numbers: a 64-bit integer (signed, or unsigned above the signed range) or
// a double, compared by value across the kinds.
// The integers -1 to 255 are shared immortal objects, as they make up most
// numbers in preference files.
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/cf/cf_number.h"
#include "platform/cf/number.hpp"
#include "platform/cf/number_text.hpp"
#include "platform/cf/string.hpp"

using tolvan::cf::Object;

// One header and one 8-byte payload; the live union member is told by the kind bits in
// header.bits: kNumberReal for real, kNumberBig for big, neither for integer.
struct TolvanCFNumber {
  Object header;
  union {
    int64_t integer = 0;
    uint64_t big;  // above INT64_MAX, and only then (kNumberBig)
    double real;
  };
};

namespace tolvan::cf {
namespace {

// Each create path below sets one of these bits or none, so a number never carries both.
enum : uint16_t { kNumberReal = 1, kNumberBig = 2 };

constexpr int64_t kSmallestCached = -1;
constexpr int64_t kLargestCached = 255;

// 257 objects, index i holding the value i - 1: -1 sits at index 0 and 255 at index 256.
// CreateInteger hands these out instead of allocating.
struct SmallIntegers {
  TolvanCFNumber numbers[kLargestCached - kSmallestCached + 1];
  // constexpr lets the type id, immortal flag and values be filled in at compile time; constinit
  // on small_integers requires it, so the objects exist before any dynamic initializer could ask
  // for one.
  constexpr SmallIntegers() {
    for (int64_t i = 0; i <= kLargestCached - kSmallestCached; ++i) {
      numbers[i].header.type = kNumberTypeID;
      numbers[i].header.flags = kImmortal;
      numbers[i].integer = i + kSmallestCached;
    }
  }
};
constinit SmallIntegers small_integers;

const TolvanCFNumber *CheckedNumber(CFNumberRef number, const char *function) {
  return Checked<TolvanCFNumber>(number, kNumberTypeID, function);
}

bool IsReal(const TolvanCFNumber *number) { return (number->header.bits & kNumberReal) != 0; }
bool IsBig(const TolvanCFNumber *number) { return (number->header.bits & kNumberBig) != 0; }

// Both are exact powers of two as doubles, so they mark where the signed and big ranges end
// without rounding.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// A big value always lies in [2^63, 2^64): a real under 2^63 is below every big and one at or
// above 2^64 is above every big. Between them the double is integral, so its cast to uint64_t is
// exact. Example: big 2^63 + 1 against 9223372036854775808.0 gives whole 2^63, so the answer is 1.
int CompareBigReal(uint64_t big, double real) {
  if (std::isnan(real)) return -1;  // NaN orders after every number
  if (real >= kTwoTo64) return -1;
  if (real < kTwoTo63) return 1;
  // Doubles this large are whole numbers.
  const auto whole = static_cast<uint64_t>(real);
  return big < whole ? -1 : big > whole ? 1 : 0;
}

// Integer is int64_t or uint64_t (the big ones).
template <typename T, typename Integer>
bool FromInteger(Integer value, T *out) {
  using Limits = std::numeric_limits<T>;
  // A float target converts first and then compares the result back with the exact comparators, so
  // rounding is reported. Example: int64 2^53 + 1 becomes 2^53 as a double, compares unequal, and
  // 2^53 is stored with false.
  if constexpr (std::is_floating_point_v<T>) {
    *out = static_cast<T>(value);
    if constexpr (std::is_signed_v<Integer>) {
      return CompareIntegerReal(value, static_cast<double>(*out)) == 0;
    } else {
      return CompareBigReal(value, static_cast<double>(*out)) == 0;
    }
  } else {
    // std::cmp_less refuses char, which kCFNumberCharType reads into.
    using Compared = std::conditional_t<std::is_same_v<T, char>,
                                        std::conditional_t<Limits::is_signed, signed char, unsigned char>, T>;
    // An integer target clamps to its range and answers false, so 300 read as int8_t stores 127.
    // cmp_less and cmp_greater compare signed and unsigned by value, so a big value is never taken
    // as negative.
    if (std::cmp_less(value, std::numeric_limits<Compared>::min())) {
      *out = Limits::min();
      return false;
    }
    if (std::cmp_greater(value, std::numeric_limits<Compared>::max())) {
      *out = Limits::max();
      return false;
    }
    *out = static_cast<T>(value);
    return true;
  }
}

template <typename T>
bool FromReal(double value, T *out) {
  using Limits = std::numeric_limits<T>;
  // A finite value beyond the target's range is clamped to ±max and reported inexact, so 1e300
  // read as float gives FLT_MAX. Infinities and NaN pass through and count as exact. Otherwise the
  // result is exact only if it reads back as the same double: 0.1 stores 0.1f but answers false.
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isfinite(value) && std::fabs(value) > static_cast<double>(Limits::max())) {
      *out = std::signbit(value) ? -Limits::max() : Limits::max();
      return false;
    }
    *out = static_cast<T>(value);
    return std::isnan(value) ? true : static_cast<double>(*out) == value;
  } else {
    // NaN has no integer value, so 0 is stored and false returned.
    if (std::isnan(value)) {
      *out = 0;
      return false;
    }
    // Compared as doubles, which hold both bounds exactly (the upper one as
    // max + 1, a power of two).
    if (value < static_cast<double>(Limits::min())) {
      *out = Limits::min();
      return false;
    }
    if (value >= static_cast<double>(Limits::max()) + 1.0) {
      *out = Limits::max();
      return false;
    }
    // The fraction is dropped toward zero and reported: 3.7 stores 3 and -3.7 stores -3, both
    // false, while 3.0 stores 3 and answers true.
    double whole = std::trunc(value);
    *out = static_cast<T>(whole);
    return whole == value;
  }
}

// Converts whatever kind the number holds into T and copies it out by memcpy, so value_ptr need
// not be aligned for T. The value is written even when the answer is false.
template <typename T>
bool Store(const TolvanCFNumber *number, void *value_ptr) {
  T value;
  bool exact = IsReal(number)  ? FromReal(number->real, &value)
               : IsBig(number) ? FromInteger(number->big, &value)
                               : FromInteger(number->integer, &value);
  std::memcpy(value_ptr, &value, sizeof value);
  return exact;
}

// memcpy lets valuePtr be unaligned for T.
template <typename T>
T Load(const void *value_ptr) {
  T value;
  std::memcpy(&value, value_ptr, sizeof value);
  return value;
}

// Against a number of any kind; a is not a real.
int CompareIntegerNumber(const TolvanCFNumber *a, const TolvanCFNumber *b) {
  // A real b goes to the exact comparators. Otherwise, since big is used only above INT64_MAX, any
  // big exceeds any signed integer, so differing kinds decide the order on their own.
  if (IsReal(b)) return IsBig(a) ? CompareBigReal(a->big, b->real) : CompareIntegerReal(a->integer, b->real);
  if (IsBig(a) != IsBig(b)) return IsBig(a) ? 1 : -1;
  if (IsBig(a)) return a->big < b->big ? -1 : a->big > b->big ? 1 : 0;
  return a->integer < b->integer ? -1 : a->integer > b->integer ? 1 : 0;
}

// Real against integer swaps the operands and negates the result, so CompareIntegerNumber only
// ever gets a non-real first argument.
int CompareNumberObjects(const TolvanCFNumber *a, const TolvanCFNumber *b) {
  if (!IsReal(a)) return CompareIntegerNumber(a, b);
  if (!IsReal(b)) return -CompareIntegerNumber(b, a);
  return CompareReals(a->real, b->real);
}

const TolvanCFNumber *AsNumber(const Object *object) {
  return reinterpret_cast<const TolvanCFNumber *>(object);
}

// Equality is defined as a comparison of 0, so 1 and 1.0 are equal and NaN equals NaN; the depth
// is unused because numbers hold no children.
bool EqualNumbers(const Object *a, const Object *b, int) {
  return CompareNumberObjects(AsNumber(a), AsNumber(b)) == 0;
}

int CompareNumbers(const Object *a, const Object *b, int) {
  return CompareNumberObjects(AsNumber(a), AsNumber(b));
}

// The hash follows the equality across kinds: an integer hashes its 64-bit pattern and HashReal
// hashes an integral real the same way, so 2 and 2.0 hash alike.
CFHashCode HashNumber(const Object *object) {
  const TolvanCFNumber *number = AsNumber(object);
  if (IsReal(number)) return HashReal(number->real);
  return IsBig(number) ? MixHash(number->big) : MixHash(static_cast<uint64_t>(number->integer));
}

// The formatted text is plain ASCII, so it is appended as Latin-1; the builder's result is passed
// up.
bool DescribeNumber(const Object *object, StringBuilder &out, int) {
  const TolvanCFNumber *number = AsNumber(object);
  char text[kNumberTextCapacity];
  size_t length = IsReal(number)  ? FormatReal(number->real, text)
                  : IsBig(number) ? FormatInteger(number->big, text)
                                  : FormatInteger(number->integer, text);
  return out.AppendLatin1(reinterpret_cast<const unsigned char *>(text), static_cast<CFIndex>(length));
}

// Values from -1 to 255 come from the shared table, so repeated creates return the same pointer;
// null means allocation failed. This path sets no kind bit, which is what marks an integer.
CFNumberRef CreateInteger(CFAllocatorRef allocator, int64_t value) {
  if (value >= kSmallestCached && value <= kLargestCached) {
    return &small_integers.numbers[value - kSmallestCached];
  }
  auto *number = Create<TolvanCFNumber>(allocator, kNumberTypeID, sizeof(TolvanCFNumber));
  if (number == nullptr) return nullptr;
  number->integer = value;
  return number;
}

// Unsigned values that fit int64 become ordinary integers, so each value has one representation,
// as the comparisons and hashing need. An unsigned 255, for example, returns the cached 255
// object.
CFNumberRef CreateUnsigned(CFAllocatorRef allocator, uint64_t value) {
  if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return CreateInteger(allocator, static_cast<int64_t>(value));
  }
  auto *number = Create<TolvanCFNumber>(allocator, kNumberTypeID, sizeof(TolvanCFNumber));
  if (number == nullptr) return nullptr;
  number->header.bits = kNumberBig;
  number->big = value;
  return number;
}

// Reals are never cached; a float input arrives here widened to double, which loses nothing.
CFNumberRef CreateReal(CFAllocatorRef allocator, double value) {
  auto *number = Create<TolvanCFNumber>(allocator, kNumberTypeID, sizeof(TolvanCFNumber));
  if (number == nullptr) return nullptr;
  number->header.bits = kNumberReal;
  number->real = value;
  return number;
}

}  // namespace

// Orders an integer against a double without converting the integer, which would round above 2^53.
// Outside ±2^63 the real alone decides; otherwise the truncated real is compared as int64, and a
// tie falls to the sign of the fraction. Example: 3 against 3.5 ties at 3 with fraction 0.5,
// giving -1; 3 against -3.5 truncates to -3, giving 1.
int CompareIntegerReal(int64_t integer, double real) {
  if (std::isnan(real)) return -1;  // NaN orders after every number
  if (real >= kTwoTo63) return -1;
  if (real < -kTwoTo63) return 1;
  double whole = std::trunc(real);
  auto whole_integer = static_cast<int64_t>(whole);
  if (integer != whole_integer) return integer < whole_integer ? -1 : 1;
  double fraction = real - whole;
  return fraction > 0 ? -1 : fraction < 0 ? 1 : 0;
}

// NaN equals NaN and orders above every other value, which gives sorting a total order; -0.0 and
// 0.0 compare equal.
int CompareReals(double a, double b) {
  bool a_nan = std::isnan(a), b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  return a < b ? -1 : a > b ? 1 : 0;
}

// NaNs of any payload hash alike, matching CompareReals. Integral reals in [2^63, 2^64) hash as
// the uint64 of a big number with the same value, and all other non-integral or out-of-range reals
// hash their bit pattern.
CFHashCode HashReal(double real) {
  if (std::isnan(real)) return MixHash(0x7FF8000000000000ULL);
  if (real >= -kTwoTo63 && real < kTwoTo63 && std::trunc(real) == real) {
    // Integral values hash as the equal integer would (and -0.0 as 0).
    return MixHash(static_cast<uint64_t>(static_cast<int64_t>(real)));
  }
  if (real >= kTwoTo63 && real < kTwoTo64) return MixHash(static_cast<uint64_t>(real));
  uint64_t bits;
  std::memcpy(&bits, &real, sizeof bits);
  return MixHash(bits);
}

const Class kNumberClass = {"CFNumber", nullptr, EqualNumbers, CompareNumbers, HashNumber,
                            DescribeNumber};

}  // namespace tolvan::cf

using namespace tolvan::cf;

CFTypeID CFNumberGetTypeID(void) { return kNumberTypeID; }

// Signed and char C types go to CreateInteger, the unsigned 64-bit type to CreateUnsigned, and
// floats to CreateReal. A null valuePtr or an unknown type gives null instead of stopping.
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType, const void *valuePtr) {
  if (valuePtr == nullptr) return nullptr;
  switch (theType) {
    case kCFNumberSInt8Type: return CreateInteger(allocator, Load<int8_t>(valuePtr));
    case kCFNumberSInt16Type: return CreateInteger(allocator, Load<int16_t>(valuePtr));
    case kCFNumberSInt32Type: return CreateInteger(allocator, Load<int32_t>(valuePtr));
    case kCFNumberSInt64Type: return CreateInteger(allocator, Load<int64_t>(valuePtr));
    case kTolvanNumberUInt64Type: return CreateUnsigned(allocator, Load<uint64_t>(valuePtr));
    case kCFNumberCharType: return CreateInteger(allocator, Load<char>(valuePtr));
    case kCFNumberShortType: return CreateInteger(allocator, Load<short>(valuePtr));
    case kCFNumberIntType: return CreateInteger(allocator, Load<int>(valuePtr));
    case kCFNumberLongType: return CreateInteger(allocator, Load<long>(valuePtr));
    case kCFNumberLongLongType: return CreateInteger(allocator, Load<long long>(valuePtr));
    case kCFNumberCFIndexType: return CreateInteger(allocator, Load<CFIndex>(valuePtr));
    case kCFNumberNSIntegerType: return CreateInteger(allocator, Load<long>(valuePtr));
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: return CreateReal(allocator, Load<float>(valuePtr));
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType: return CreateReal(allocator, Load<double>(valuePtr));
    default: return nullptr;
  }
}

// Answers the stored kind, not the creating type: a number made from int8 reports SInt64, and one
// made from float reports Float64.
CFNumberType CFNumberGetType(CFNumberRef number) {
  const TolvanCFNumber *checked = CheckedNumber(number, "CFNumberGetType");
  if (IsReal(checked)) return kCFNumberFloat64Type;
  return IsBig(checked) ? CFNumberType{kTolvanNumberUInt64Type} : CFNumberType{kCFNumberSInt64Type};
}

// Each stored kind takes eight bytes.
CFIndex CFNumberGetByteSize(CFNumberRef number) {
  CheckedNumber(number, "CFNumberGetByteSize");
  return 8;
}

Boolean CFNumberIsFloatType(CFNumberRef number) {
  return IsReal(CheckedNumber(number, "CFNumberIsFloatType"));
}

// Unlike CFNumberCreate, a null pointer or unknown type stops the program. True only when the
// conversion was exact.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void *valuePtr) {
  const TolvanCFNumber *checked = CheckedNumber(number, "CFNumberGetValue");
  if (valuePtr == nullptr) Fatal("CFNumberGetValue", "null value pointer");
  switch (theType) {
    case kCFNumberSInt8Type: return Store<int8_t>(checked, valuePtr);
    case kCFNumberSInt16Type: return Store<int16_t>(checked, valuePtr);
    case kCFNumberSInt32Type: return Store<int32_t>(checked, valuePtr);
    case kCFNumberSInt64Type: return Store<int64_t>(checked, valuePtr);
    case kTolvanNumberUInt64Type: return Store<uint64_t>(checked, valuePtr);
    case kCFNumberCharType: return Store<char>(checked, valuePtr);
    case kCFNumberShortType: return Store<short>(checked, valuePtr);
    case kCFNumberIntType: return Store<int>(checked, valuePtr);
    case kCFNumberLongType: return Store<long>(checked, valuePtr);
    case kCFNumberLongLongType: return Store<long long>(checked, valuePtr);
    case kCFNumberCFIndexType: return Store<CFIndex>(checked, valuePtr);
    case kCFNumberNSIntegerType: return Store<long>(checked, valuePtr);
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: return Store<float>(checked, valuePtr);
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType: return Store<double>(checked, valuePtr);
    default: Fatal("CFNumberGetValue", "unknown number type");
  }
}

// The context argument is ignored.
CFComparisonResult CFNumberCompare(CFNumberRef number, CFNumberRef otherNumber, void *) {
  int order = CompareNumberObjects(CheckedNumber(number, "CFNumberCompare"),
                                   CheckedNumber(otherNumber, "CFNumberCompare"));
  return order < 0 ? kCFCompareLessThan : order > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}
