// UTF-8 encoding of one code point, shared by the XML property-list reader
// and the file manager's name rule.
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

}  // namespace tolvan

#endif
