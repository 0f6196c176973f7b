// Character classes of XML 1.0 shared by the property-list reader and
// writer.
#ifndef TOLVAN_PLATFORM_CF_XML_CHARS_HPP
#define TOLVAN_PLATFORM_CF_XML_CHARS_HPP

#include <cstddef>
#include <cstdint>

#include "platform/base/utf8_encoding.hpp"

namespace tolvan {

constexpr bool IsXmlWhitespace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The Char production: what a document may hold, literally or through a
// character reference. Most C0 controls, the surrogates, U+FFFE and U+FFFF
// are not characters of XML 1.0.
constexpr bool IsXmlChar(uint32_t code_point) {
  if (code_point < 0x20) return code_point == '\t' || code_point == '\n' || code_point == '\r';
  if (code_point < 0xD800) return true;
  if (code_point < 0xE000) return false;
  if (code_point < 0x10000) return code_point <= 0xFFFD;
  return code_point <= 0x10FFFF;
}

inline void TrimXmlWhitespace(const char *&text, size_t &length) {
  while (length > 0 && IsXmlWhitespace(static_cast<unsigned char>(text[0]))) {
    ++text;
    --length;
  }
  while (length > 0 && IsXmlWhitespace(static_cast<unsigned char>(text[length - 1]))) --length;
}

// For the words of the format that other writers spell in either case
// ("UTF-8", "NaN", "Infinity").
inline bool EqualsIgnoringAsciiCase(const char *text, size_t length, const char *word) {
  size_t i = 0;
  for (; i < length; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (word[i] == '\0' || c != word[i]) return false;
  }
  return word[i] == '\0';
}

// The length of the Name (production 5 of XML 1.0, fifth edition) at the
// start of bytes, 0 when none starts there. The bytes are well-formed
// UTF-8, as the reader has checked of the whole document.
size_t XmlNameLength(const char *bytes, size_t length);

// True when every byte is a PubidChar, what a public identifier may hold.
bool IsXmlPublicId(const char *bytes, size_t length);

// The first byte from text on that ends a run of character data read in
// place: '<' or '&'; a carriage return (line ends are normalised, which
// needs a copy); '>' ("]]>" may not stand in text, and writers escape '>'
// anyway, so a literal one is looked at on the slow path); or end when
// none does. *non_ascii is set when a byte
// of U+0080 or above stands before it (left alone otherwise). Sixteen
// bytes a step: leaf text is most of a property list.
const char *FindTextEnd(const char *text, const char *end, bool *non_ascii);

// The offset of the first byte that is not part of well-formed UTF-8
// encoding an XML character (NUL bytes, overlong forms and surrogates
// included), or length when every byte is.
size_t FindInvalidXmlText(const uint8_t *bytes, size_t length);

}  // namespace tolvan

#endif
