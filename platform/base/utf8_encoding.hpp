// UTF-8 encoding and decoding of one code point, shared by the strings and
// the XML property-list reader, the file manager's name rule and the text
// the authorization hands to polkit.
#ifndef TOLVAN_PLATFORM_BASE_UTF8_ENCODING_HPP
#define TOLVAN_PLATFORM_BASE_UTF8_ENCODING_HPP

#include <cstddef>
#include <cstdint>

namespace tolvan {

// Writes the UTF-8 form of a code point (at most 4 bytes) and answers its
// length. The caller has checked that code_point is a scalar value.
inline size_t EncodeUtf8(uint32_t code_point, char *out) {
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

inline bool IsUtf8Continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence that starts at bytes[0], a
// non-ASCII lead, with its code point in *code; 0 when it is not valid
// (overlong, a surrogate, past U+10FFFF, cut short).
inline size_t DecodeUtf8Sequence(const unsigned char *bytes, size_t available, uint32_t *code) {
  const unsigned char lead = bytes[0];
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (available < 2 || !IsUtf8Continuation(bytes[1])) return 0;
    *code = (uint32_t{lead} & 0x1F) << 6 | (bytes[1] & 0x3F);
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (available < 3 || !IsUtf8Continuation(bytes[1]) || !IsUtf8Continuation(bytes[2])) return 0;
    if (lead == 0xE0 && bytes[1] < 0xA0) return 0;   // overlong
    if (lead == 0xED && bytes[1] >= 0xA0) return 0;  // surrogate
    *code = (uint32_t{lead} & 0x0F) << 12 | (uint32_t{bytes[1]} & 0x3F) << 6 | (bytes[2] & 0x3F);
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (available < 4 || !IsUtf8Continuation(bytes[1]) || !IsUtf8Continuation(bytes[2]) ||
        !IsUtf8Continuation(bytes[3])) {
      return 0;
    }
    if (lead == 0xF0 && bytes[1] < 0x90) return 0;   // overlong
    if (lead == 0xF4 && bytes[1] >= 0x90) return 0;  // past U+10FFFF
    *code = (uint32_t{lead} & 0x07) << 18 | (uint32_t{bytes[1]} & 0x3F) << 12 |
            (uint32_t{bytes[2]} & 0x3F) << 6 | (bytes[3] & 0x3F);
    return 4;
  }
  return 0;
}

}  // namespace tolvan

#endif
