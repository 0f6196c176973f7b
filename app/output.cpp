#include "app/output.hpp"

#include <cstdlib>

#include "platform/cf/cf_array.h"
#include "platform/cf/cf_data.h"
#include "platform/cf/cf_property_list.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/cf/cf_string.h"
#include "plist/varn_basics.h"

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

bool PrintDescription(CFTypeRef value, std::FILE *out) {
  auto description = CFRef<CFStringRef>::Adopt(CFCopyDescription(value));
  if (!description) return false;
  char *text = nullptr;
  if (VarnStringCopyCString(description.get(), kCFStringEncodingUTF8, &text) != noErr) return false;
  bool written = std::fprintf(out, "%s\n", text) >= 0;
  std::free(text);
  return written;
}

bool PrintXML(CFPropertyListRef value, std::FILE *out) {
  auto xml = CFRef<CFDataRef>::Adopt(CFPropertyListCreateXMLData(kCFAllocatorDefault, value));
  if (!xml) return false;
  size_t length = static_cast<size_t>(CFDataGetLength(xml.get()));
  return std::fwrite(CFDataGetBytePtr(xml.get()), 1, length, out) == length;
}

namespace {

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

std::string Quoted(const std::string &text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::string OneLine(CFTypeRef value) {
  if (value == nullptr) return "(none)";
  const void *members[] = {value};
  auto array = CFRef<CFArrayRef>::Adopt(
      CFArrayCreate(kCFAllocatorDefault, members, 1, &kCFTypeArrayCallBacks));
  auto description = CFRef<CFStringRef>::Adopt(array ? CFCopyDescription(array.get()) : nullptr);
  char *text = nullptr;
  if (!description ||
      VarnStringCopyCString(description.get(), kCFStringEncodingUTF8, &text) != noErr) {
    return "(?)";
  }
  std::string described(text);
  std::free(text);
  // "(\n    <member>\n)"
  std::string line;
  for (size_t i = 6; i + 2 < described.size(); ++i) {
    if (described[i] != '\n') {
      line += described[i];
      continue;
    }
    while (i + 1 < described.size() && described[i + 1] == ' ') ++i;
    line += ' ';
  }
  if (CFGetTypeID(value) == CFStringGetTypeID() && (line.empty() || line.front() != '"') &&
      ReadsAsAnotherType(line)) {
    return Quoted(line);
  }
  return line;
}

}  // namespace tolvan::app
