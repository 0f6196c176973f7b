#include "platform/base/readable_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "platform/base/utf8_encoding.hpp"

namespace tolvan {
namespace {

// Code points that change how the text around them is shown without
// showing themselves: C1 controls, the bidirectional marks, embeddings,
// overrides and isolates, zero-width and other format characters, the
// line and paragraph separators.
bool IsInvisibleOrReordering(uint32_t code) {
  return (code >= 0x80 && code <= 0x9f) || code == 0xad || code == 0x61c ||
         code == 0x180e || (code >= 0x200b && code <= 0x200f) ||
         (code >= 0x2028 && code <= 0x202e) || (code >= 0x2060 && code <= 0x206f) ||
         code == 0xfeff || (code >= 0xfff9 && code <= 0xfffb);
}

void AppendByteEscape(unsigned char byte, std::string *out) {
  // "\x", two hex digits and the terminator.
  char escape[5];
  std::snprintf(escape, sizeof escape, "\\x%02x", byte);
  *out += escape;
}

void AppendCodeEscape(uint32_t code, std::string *out) {
  char escape[7];
  // The largest matched code point is 0xfffb, so four hex digits always fit.
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code));
  *out += escape;
}

}  // namespace

std::string ReadableText(std::string_view bytes) {
  std::string text;
  // The output is never shorter than the input, since each byte yields itself or a longer escape.
  text.reserve(bytes.size());
  const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
  for (size_t at = 0; at < bytes.size();) {
    const unsigned char byte = data[at];
    // Checked before the ASCII branch, so a quote or backslash never passes through bare.
    if (byte == '"' || byte == '\\') {
      text += '\\';
      text += static_cast<char>(byte);
      ++at;
      continue;
    }
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7f) {
        AppendByteEscape(byte, &text);
      } else {
        text += static_cast<char>(byte);
      }
      ++at;
      continue;
    }
    uint32_t code = 0;
    // Called only for bytes of 0x80 and above; length counts the bytes consumed, and 0 means no
    // valid sequence starts here.
    const size_t length = DecodeUtf8Sequence(data + at, bytes.size() - at, &code);
    // The bad lead byte is escaped alone and the scan resumes at the byte after it, so the bytes
    // that follow are judged on their own.
    if (length == 0) {
      AppendByteEscape(byte, &text);
      ++at;
    } else if (IsInvisibleOrReordering(code)) {
      AppendCodeEscape(code, &text);
      at += length;
    } else {
      // A valid, visible sequence is copied as its original bytes.
      text.append(bytes.substr(at, length));
      at += length;
    }
  }
  return text;
}

std::string QuotedReadableText(std::string_view bytes) {
  return "\"" + ReadableText(bytes) + "\"";
}

std::string ReadableTextQuotedWhereNeeded(std::string_view bytes) {
  std::string text = ReadableText(bytes);
  const auto shows_alone = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.' || c == '/' || c == ':' || c >= 0x80;
  };
  // Empty text is quoted, and so is any text holding an escape, because a backslash is not in the
  // allowed set. For example, usr/bin stays bare, while a b comes back quoted because of its
  // space.
  if (!text.empty() && std::all_of(text.begin(), text.end(), shows_alone)) return text;
  return "\"" + text + "\"";
}

}  // namespace tolvan
