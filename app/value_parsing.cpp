/*
 * Turns the text a user types into a property-list value of the type the user names: string,
 * 64-bit integer, real, boolean, date or data. ParseValue clears the error, lets ParseTyped pick
 * the parser for the type, and sets "out of memory" when a parser returns no value without saying
 * why, as when a CoreFoundation creation fails. Each parser returns an owned reference, or an
 * empty one with a message that quotes the text.
 */
#include "app/value_parsing.hpp"

#include <strings.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/base/readable_text.hpp"
#include "platform/cf/cf_data.h"
#include "platform/cf/cf_number.h"
#include "platform/cf/cf_string.h"
#include "platform/cf/iso8601_date.hpp"
#include "platform/cf/number_text.hpp"

namespace tolvan::app {
namespace {

CFRef<CFPropertyListRef> ParseString(const std::string &text, std::string *error) {
  // Bytes that are not valid UTF-8 make the creation fail, so a null value here is reported as bad
  // input rather than as a lack of memory.
  auto value = CFRef<CFPropertyListRef>::Adopt(
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(text.data()),
                              static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
  if (!value) *error = "the string is not valid UTF-8";
  return value;
}

CFRef<CFPropertyListRef> ParseInteger(const std::string &text, std::string *error) {
  int64_t number;
  if (!tolvan::ParseInteger(text.data(), text.size(), &number)) {
    *error = "not an integer in the 64-bit range: " + ReadableText(text);
    return {};
  }
  return CFRef<CFPropertyListRef>::Adopt(
      CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &number));
}

CFRef<CFPropertyListRef> ParseReal(const std::string &text, std::string *error) {
  double number;
  if (!tolvan::ParseReal(text.data(), text.size(), &number)) {
    *error = "not a real number: " + ReadableText(text);
    return {};
  }
  return CFRef<CFPropertyListRef>::Adopt(
      CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &number));
}

// Words are compared without regard to case, so "YES", "True" and "0" all parse; any other text,
// the empty string included, is refused.
CFRef<CFPropertyListRef> ParseBoolean(const std::string &text, std::string *error) {
  static const char *const kTrueWords[] = {"true", "yes", "1"};
  static const char *const kFalseWords[] = {"false", "no", "0"};
  for (const char *word : kTrueWords) {
    // The boolean constants are not created here, so they are retained rather than adopted.
    if (strcasecmp(text.c_str(), word) == 0) return CFRef<CFPropertyListRef>::Retain(kCFBooleanTrue);
  }
  for (const char *word : kFalseWords) {
    if (strcasecmp(text.c_str(), word) == 0) return CFRef<CFPropertyListRef>::Retain(kCFBooleanFalse);
  }
  *error = "not a boolean (true/false, yes/no, 1/0): " + ReadableText(text);
  return {};
}

CFRef<CFPropertyListRef> ParseDate(const std::string &text, std::string *error) {
  CFAbsoluteTime at;
  // The one form property lists store, so that what is written reads back
  // exactly; ParseIso8601Date also allows XML whitespace, which a user
  // never means.
  bool plain = text.size() == kIso8601DateLength;
  // The length test comes first, so text of any other length is refused without being parsed.
  if (!plain || !ParseIso8601Date(text.data(), text.size(), &at)) {
    *error = "not a date of the form YYYY-MM-DDTHH:MM:SSZ (UTC): " + ReadableText(text);
    return {};
  }
  return CFRef<CFPropertyListRef>::Adopt(CFDateCreate(kCFAllocatorDefault, at));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hexadecimal digits a byte, with spaces allowed between bytes and the
// whole allowed in angle brackets: `read` shows data as <deadbeef 00>, and
// that form can be typed back as it is.
bool ParseHexBytes(std::string_view text, std::vector<UInt8> *bytes) {
  // Brackets are stripped only as a pair; a lone "<" is kept and then fails as a non-digit.
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>') {
    text = text.substr(1, text.size() - 2);
  }
  bytes->reserve(text.size() / 2);
  // Example: "<de ad>" becomes "de ad"; "de" gives 0xde, the space is skipped, and "ad" gives
  // 0xad. Spaces count only between bytes: in "d e" the space is read as the low digit and fails,
  // an odd count such as "abc" leaves 'c' without a partner and fails, and empty text yields zero
  // bytes.
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    const int high = HexDigit(text[i]);
    const int low = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<UInt8>(high << 4 | low));
    i += 2;
  }
  return true;
}

CFRef<CFPropertyListRef> ParseData(const std::string &text, std::string *error) {
  std::vector<UInt8> bytes;
  if (!ParseHexBytes(text, &bytes)) {
    *error = "not data as hexadecimal digits, two a byte (as read prints data: <deadbeef 00>): " +
             ReadableText(text);
    return {};
  }
  return CFRef<CFPropertyListRef>::Adopt(
      CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size())));
}

CFRef<CFPropertyListRef> ParseTyped(ValueType type, const std::string &text, std::string *error) {
  switch (type) {
    case ValueType::kString: return ParseString(text, error);
    case ValueType::kInteger: return ParseInteger(text, error);
    case ValueType::kReal: return ParseReal(text, error);
    case ValueType::kBoolean: return ParseBoolean(text, error);
    case ValueType::kDate: return ParseDate(text, error);
    case ValueType::kData: return ParseData(text, error);
  }
  return {};
}

}  // namespace

CFRef<CFPropertyListRef> ParseValue(ValueType type, const std::string &text, std::string *error) {
  error->clear();
  CFRef<CFPropertyListRef> value = ParseTyped(type, text, error);
  // Every parser that rejects its input sets a message, so no value with an empty message means an
  // allocation failed.
  if (!value && error->empty()) *error = "out of memory";
  return value;
}

}  // namespace tolvan::app
