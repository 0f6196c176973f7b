#include "app/output.hpp"

#include <cstdint>
#include <vector>

#include "platform/base/readable_text.hpp"
#include "platform/base/utf8_encoding.hpp"
#include "platform/cf/cf_array.h"
#include "platform/cf/cf_data.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/cf/cf_property_list.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/cf/cf_string.h"

namespace tolvan::app {

void Complain(const std::string &message) {
  std::fprintf(stderr, "tolvan-prefs: %s\n", message.c_str());
}

std::string StatusInWords(OSStatus status) {
  return std::string(TolvanStatusDescription(status)) + " (" + std::to_string(status) + ")";
}

void ComplainStatus(const std::string &what, OSStatus status) {
  Complain(what + ": " + StatusInWords(status));
}

bool PrintXML(CFPropertyListRef value, std::FILE *out) {
  auto xml = CFRef<CFDataRef>::Adopt(CFPropertyListCreateXMLData(kCFAllocatorDefault, value));
  if (!xml) return false;
  size_t length = static_cast<size_t>(CFDataGetLength(xml.get()));
  return std::fwrite(CFDataGetBytePtr(xml.get()), 1, length, out) == length;
}

namespace {

// The text of a string as UTF-8; an unpaired surrogate, which has no UTF-8
// form, keeps the three bytes of its code, which the readable rule shows as
// the invalid bytes they are.
std::string BytesOf(CFStringRef string) {
  const CFIndex length = CFStringGetLength(string);
  std::vector<UniChar> units(static_cast<size_t>(length));
  CFStringGetCharacters(string, CFRangeMake(0, length), units.data());
  std::string bytes;
  bytes.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t code = units[i];
    const bool pair = code >= 0xD800 && code <= 0xDBFF && i + 1 < units.size() &&
                      units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
    if (pair) code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
    char encoded[4];
    bytes.append(encoded, EncodeUtf8(code, encoded));
  }
  return bytes;
}

bool IsNumberText(const std::string &text) {
  size_t i = text.size() > 1 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  bool digits = false;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else if ((c == 'e' || c == 'E') && digits) {
      return IsNumberText(text.substr(i + 1)) && text.find('.', i) == std::string::npos;
    } else {
      return false;
    }
  }
  return digits;
}

// A string whose unquoted form another type also prints (43, true, a date,
// data in angle brackets, the "(none)" of a missing value) would hide a
// change of type: the integer 43 becoming the string "43".
bool ReadsAsAnotherType(const std::string &text) {
  if (text == "true" || text == "false" || text == "(none)" || text == "nan" ||
      text == "inf" || text == "-inf" || IsNumberText(text)) {
    return true;
  }
  if (!text.empty() && text.front() == '<' && text.back() == '>') return true;
  // YYYY-MM-DDTHH:MM:SSZ, the only form dates are printed in.
  return text.size() == 20 && text[4] == '-' && text[7] == '-' && text[10] == 'T' &&
         text[13] == ':' && text[16] == ':' && text[19] == 'Z';
}

// Where members of a container break: a new line indented to their depth,
// or a single space on one line.
enum class Layout { kLines, kOneLine };

std::string Break(Layout layout, int depth) {
  if (layout == Layout::kOneLine) return " ";
  return "\n" + std::string(4 * static_cast<size_t>(depth), ' ');
}

// Values without text of their own (numbers, booleans, dates, data) as the
// library describes them.
std::string LibraryDescription(CFTypeRef value) {
  auto description = CFRef<CFStringRef>::Adopt(CFCopyDescription(value));
  return description ? BytesOf(description.get()) : "?";
}

// The readable form of value at depth: a string alone as itself, a member
// quoted where needed; every text through the readable rule, so that what
// one user stored cannot redraw another's terminal.
std::string Readable(CFTypeRef value, int depth, Layout layout) {
  const CFTypeID type = CFGetTypeID(value);
  if (type == CFStringGetTypeID()) {
    const std::string text = BytesOf(static_cast<CFStringRef>(value));
    return depth == 0 ? ReadableText(text) : ReadableTextQuotedWhereNeeded(text);
  }
  if (type == CFArrayGetTypeID()) {
    const auto array = static_cast<CFArrayRef>(value);
    const CFIndex count = CFArrayGetCount(array);
    if (count == 0) return "()";
    std::string text = "(";
    for (CFIndex i = 0; i < count; ++i) {
      text += Break(layout, depth + 1) +
              Readable(CFArrayGetValueAtIndex(array, i), depth + 1, layout) +
              (i + 1 < count ? "," : "");
    }
    return text + Break(layout, depth) + ")";
  }
  if (type == CFDictionaryGetTypeID()) {
    const auto dictionary = static_cast<CFDictionaryRef>(value);
    const auto count = static_cast<size_t>(CFDictionaryGetCount(dictionary));
    if (count == 0) return "{}";
    std::vector<const void *> keys(count);
    std::vector<const void *> values(count);
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
    std::string text = "{";
    for (size_t i = 0; i < count; ++i) {
      text += Break(layout, depth + 1) + Readable(keys[i], depth + 1, layout) + " = " +
              Readable(values[i], depth + 1, layout) + ";";
    }
    return text + Break(layout, depth) + "}";
  }
  return LibraryDescription(value);
}

}  // namespace

bool PrintReadable(CFTypeRef value, std::FILE *out) {
  return std::fprintf(out, "%s\n", Readable(value, 0, Layout::kLines).c_str()) >= 0;
}

std::string OneLine(CFTypeRef value) {
  if (value == nullptr) return "(none)";
  if (CFGetTypeID(value) == CFStringGetTypeID()) {
    const std::string text = BytesOf(static_cast<CFStringRef>(value));
    if (ReadsAsAnotherType(text)) return QuotedReadableText(text);
  }
  return Readable(value, 1, Layout::kOneLine);
}

}  // namespace tolvan::app
