/*
 * Checks ParseValue, which turns command-line text into a property-list value of the requested
 * ValueType, or returns null and fills an error message. Parse expects success and returns the
 * value. ExpectRefused expects null plus a non-empty message. IntegerOf unwraps a CFNumber as a
 * 64-bit integer. The cases cover strings, integers, reals, booleans, dates and hexadecimal data,
 * including the bracketed form that CFCopyDescription prints for data.
 */
#include "app/value_parsing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/cf/cf.h"

namespace tolvan::app {
namespace {

// On failure, the failing text and ParseValue's message go into the test output, and the returned
// reference is null.
CFRef<CFPropertyListRef> Parse(ValueType type, const std::string &text) {
  std::string error;
  CFRef<CFPropertyListRef> value = ParseValue(type, text, &error);
  EXPECT_TRUE(value) << text << ": " << error;
  return value;
}

// A refusal must come with a message, not only a null result.
void ExpectRefused(ValueType type, const std::string &text) {
  std::string error;
  EXPECT_FALSE(ParseValue(type, text, &error)) << text;
  EXPECT_FALSE(error.empty()) << text;
}

// Fails the test when the value is not a CFNumber or does not convert to a signed 64-bit integer.
int64_t IntegerOf(CFPropertyListRef value) {
  int64_t number = 0;
  EXPECT_EQ(CFGetTypeID(value), CFNumberGetTypeID());
  EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &number));
  return number;
}

TEST(ValueParsing, Strings) {
  auto value = Parse(ValueType::kString, "gr\xc3\xbc\xc3\x9f dich");
  auto expected = CFRef<CFStringRef>::Adopt(
      CFStringCreateWithCString(nullptr, "gr\xc3\xbc\xc3\x9f dich", kCFStringEncodingUTF8));
  EXPECT_TRUE(CFEqual(value.get(), expected.get()));
  // Empty text is a valid empty string, unlike every other type here, where empty text is refused.
  EXPECT_EQ(CFStringGetLength(static_cast<CFStringRef>(Parse(ValueType::kString, "").get())), 0);
  ExpectRefused(ValueType::kString, "\xff\xfe");
}

TEST(ValueParsing, Integers) {
  EXPECT_EQ(IntegerOf(Parse(ValueType::kInteger, "42").get()), 42);
  // The lowest int64 value is accepted. One above the highest, 9223372036854775808, is refused
  // below.
  EXPECT_EQ(IntegerOf(Parse(ValueType::kInteger, "-9223372036854775808").get()),
            std::numeric_limits<int64_t>::min());
  // A 0x prefix reads the rest as hexadecimal, so 0x10 is 16.
  EXPECT_EQ(IntegerOf(Parse(ValueType::kInteger, "0x10").get()), 16);
  for (const char *bad : {"", "12a", "9223372036854775808", "1.5", "--3"}) {
    ExpectRefused(ValueType::kInteger, bad);
  }
}

TEST(ValueParsing, RealsStayReals) {
  auto value = Parse(ValueType::kReal, "2");
  // Whole-number text asked for as a real still yields a floating-point CFNumber.
  EXPECT_TRUE(CFNumberIsFloatType(static_cast<CFNumberRef>(value.get())));
  double number = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(Parse(ValueType::kReal, "-1.5e3").get()),
                   kCFNumberFloat64Type, &number);
  EXPECT_EQ(number, -1500.0);
  // 1e999 overflows a double and is refused, as is trailing text after a valid number.
  for (const char *bad : {"", "one", "1e999", "1.5x"}) ExpectRefused(ValueType::kReal, bad);
}

TEST(ValueParsing, Booleans) {
  // Words match regardless of case, and the digits 1 and 0 count too, but not other numbers, the
  // single letter y, or on.
  for (const char *word : {"true", "YES", "1", "True"}) {
    EXPECT_EQ(Parse(ValueType::kBoolean, word).get(), kCFBooleanTrue) << word;
  }
  for (const char *word : {"false", "no", "0", "NO"}) {
    EXPECT_EQ(Parse(ValueType::kBoolean, word).get(), kCFBooleanFalse) << word;
  }
  for (const char *bad : {"", "2", "yess", "y", "on"}) ExpectRefused(ValueType::kBoolean, bad);
}

TEST(ValueParsing, Dates) {
  auto value = Parse(ValueType::kDate, "2001-01-01T00:01:00Z");
  ASSERT_EQ(CFGetTypeID(value.get()), CFDateGetTypeID());
  // CFAbsoluteTime counts seconds from 2001-01-01T00:00:00Z, so one minute past it is 60.0.
  EXPECT_EQ(CFDateGetAbsoluteTime(static_cast<CFDateRef>(value.get())), 60.0);
  // A date needs a time and the Z zone, takes no leading space, and February 30 is refused rather
  // than rolled over.
  for (const char *bad : {"", "2001-01-01", "2001-02-30T00:00:00Z", " 2001-01-01T00:01:00Z",
                          "2001-01-01T00:01:00"}) {
    ExpectRefused(ValueType::kDate, bad);
  }
}

TEST(ValueParsing, DataAsHexadecimal) {
  // Hex digits pair into bytes in either case: 00, fF and a1 give the three bytes 0x00, 0xff and
  // 0xa1.
  auto value = Parse(ValueType::kData, "00fFa1");
  ASSERT_EQ(CFGetTypeID(value.get()), CFDataGetTypeID());
  auto data = static_cast<CFDataRef>(value.get());
  ASSERT_EQ(CFDataGetLength(data), 3);
  EXPECT_EQ(CFDataGetBytePtr(data)[0], 0x00);
  EXPECT_EQ(CFDataGetBytePtr(data)[1], 0xff);
  EXPECT_EQ(CFDataGetBytePtr(data)[2], 0xa1);
  EXPECT_EQ(CFDataGetLength(static_cast<CFDataRef>(Parse(ValueType::kData, "").get())), 0);
  // Odd digit counts, non-hex digits, a space inside one byte, unbalanced or doubled angle
  // brackets and leading whitespace are each refused.
  for (const char *bad : {"0", "abc", "0g", "zz00", "0 0", "<00", "00>", "<<00>>", "<0>", "\t00"}) {
    ExpectRefused(ValueType::kData, bad);
  }
}

TEST(ValueParsing, RefusalsShowTheTextReadably) {
  std::string error;
  EXPECT_FALSE(ParseValue(ValueType::kInteger, "1\x1b[2J\xff", &error));
  // Control bytes and stray bytes of the refused text appear in the message as \xNN escapes.
  EXPECT_EQ(error, "not an integer in the 64-bit range: 1\\x1b[2J\\xff");
}

// What `read` prints for data is taken back as the same bytes.
TEST(ValueParsing, DataAsReadPrintsIt) {
  const UInt8 bytes[] = {0xde, 0xad, 0xbe, 0xef, 0x00};
  auto written = CFRef<CFDataRef>::Adopt(CFDataCreate(kCFAllocatorDefault, bytes, sizeof bytes));
  auto printed = CFRef<CFStringRef>::Adopt(CFCopyDescription(written.get()));
  char text[64] = "";
  ASSERT_TRUE(CFStringGetCString(printed.get(), text, sizeof text, kCFStringEncodingUTF8));
  // CFCopyDescription groups data in runs of four bytes inside angle brackets.
  EXPECT_STREQ(text, "<deadbeef 00>");
  // The printed form, the form without brackets, spaces between any bytes, or no spaces at all
  // each parse to the same five bytes.
  const char *forms[] = {text, "deadbeef 00", "de ad be ef 00", "deadbeef00"};
  for (const char *form : forms) {
    EXPECT_TRUE(CFEqual(Parse(ValueType::kData, form).get(), written.get())) << form;
  }
  // Empty brackets give empty data.
  EXPECT_EQ(CFDataGetLength(static_cast<CFDataRef>(Parse(ValueType::kData, "<>").get())), 0);
}

}  // namespace
}  // namespace tolvan::app
