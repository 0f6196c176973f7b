#include "platform/cf/xml_chars.hpp"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvan {
namespace {

constexpr uint64_t kOnes = ~uint64_t{0} / 255;

// True when all eight bytes are printable ASCII (0x20..0x7F), which is what
// most of a property list is; such words need no closer look.
inline bool IsPlainAsciiWord(uint64_t word) {
  uint64_t below_space = (word - kOnes * 0x20) & ~word;
  return ((below_space | word) & (kOnes * 0x80)) == 0;
}

// Decodes one multi-byte sequence starting at bytes[0] (a byte >= 0x80);
// answers its length, or 0 when it is malformed or not an XML character.
size_t MultiByteSequenceLength(const uint8_t *bytes, size_t available) {
  const uint8_t lead = bytes[0];
  size_t length;
  uint32_t code_point;
  uint32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (available < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (bytes[i] & 0x3F);
  }
  if (code_point < minimum || !IsXmlChar(code_point)) return 0;
  return length;
}

// The length of the leading run of 16-byte blocks that hold only ASCII
// characters XML allows (printable ASCII, tab, line feed, carriage return):
// most of any property list, tabs and line ends included.
size_t SkipPlainAsciiBlocks(const uint8_t *bytes, size_t length) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i carriage_return = _mm_set1_epi8('\r');
  for (; length - i >= 16; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
    // Signed comparison: bytes >= 0x80 count as below 0x20 too, which is
    // what we want, since they need the careful path.
    const __m128i unusual = _mm_cmplt_epi8(block, space);
    const __m128i allowed =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, tab), _mm_cmpeq_epi8(block, line_feed)),
                     _mm_cmpeq_epi8(block, carriage_return));
    if (_mm_movemask_epi8(_mm_andnot_si128(allowed, unusual)) != 0) break;
  }
#else
  (void)bytes;
  (void)length;
#endif
  return i;
}

// ASCII bytes by what they may be in a Name and in a public identifier:
// one lookup a byte for the markup every document opens with.
enum : uint8_t { kNameStart = 1, kNameChar = 2, kPubidChar = 4 };

constexpr std::array<uint8_t, 128> MakeAsciiClasses() {
  std::array<uint8_t, 128> classes{};
  for (unsigned c = 0; c < 128; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || c == '_' || c == ':') classes[c] |= kNameStart | kNameChar;
    if (digit || c == '-' || c == '.') classes[c] |= kNameChar;
    if (letter || digit) classes[c] |= kPubidChar;
  }
  for (const char *c = " \r\n-'()+,./:=?;!*#@$_%"; *c != '\0'; ++c) {
    classes[static_cast<unsigned char>(*c)] |= kPubidChar;
  }
  return classes;
}

constexpr std::array<uint8_t, 128> kAsciiClasses = MakeAsciiClasses();

bool IsXmlNameStartChar(uint32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  }
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsXmlNameChar(uint32_t c) {
  return IsXmlNameStartChar(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

}  // namespace

size_t XmlNameLength(const char *bytes, size_t length) {
  const auto *text = reinterpret_cast<const unsigned char *>(bytes);
  size_t i = 0;
  while (i < length) {
    uint32_t c = text[i];
    if (c < 0x80) {
      if ((kAsciiClasses[c] & (i == 0 ? kNameStart : kNameChar)) == 0) break;
      ++i;
      continue;
    }
    size_t sequence = 1;
    if (c >= 0x80) {
      sequence = DecodeUtf8Sequence(text + i, length - i, &c);
      if (sequence == 0) break;
    }
    if (!(i == 0 ? IsXmlNameStartChar(c) : IsXmlNameChar(c))) break;
    i += sequence;
  }
  return i;
}

bool IsXmlPublicId(const char *bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80 || (kAsciiClasses[c] & kPubidChar) == 0) return false;
  }
  return true;
}

const char *FindTextEnd(const char *text, const char *end, bool *non_ascii) {
  const char *p = text;
  int high = 0;
#if defined(__SSE2__)
  const __m128i less_than = _mm_set1_epi8('<');
  const __m128i ampersand = _mm_set1_epi8('&');
  const __m128i carriage_return = _mm_set1_epi8('\r');
  const __m128i greater_than = _mm_set1_epi8('>');
  for (; end - p >= 16; p += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, less_than), _mm_cmpeq_epi8(block, ampersand)),
                     _mm_or_si128(_mm_cmpeq_epi8(block, carriage_return),
                                  _mm_cmpeq_epi8(block, greater_than)));
    const int stop_mask = _mm_movemask_epi8(stops);
    const int high_mask = _mm_movemask_epi8(block);
    if (stop_mask != 0) {
      // Only the bytes before the stop count.
      high |= high_mask & ((1 << __builtin_ctz(static_cast<unsigned>(stop_mask))) - 1);
      if (high != 0) *non_ascii = true;
      return p + __builtin_ctz(static_cast<unsigned>(stop_mask));
    }
    high |= high_mask;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '<' || c == '&' || c == '\r' || c == '>') break;
    high |= c & 0x80;
  }
  if (high != 0) *non_ascii = true;
  return p;
}

size_t FindInvalidXmlText(const uint8_t *bytes, size_t length) {
  size_t i = 0;
  while (i < length) {
    i += SkipPlainAsciiBlocks(bytes + i, length - i);
    if (i == length) break;
    if (length - i >= 8) {
      uint64_t word;
      std::memcpy(&word, bytes + i, sizeof word);
      if (IsPlainAsciiWord(word)) {
        i += 8;
        continue;
      }
    }
    const uint8_t c = bytes[i];
    if (c < 0x80) {
      if (c < 0x20 && !IsXmlChar(c)) return i;
      ++i;
      continue;
    }
    const size_t sequence = MultiByteSequenceLength(bytes + i, length - i);
    if (sequence == 0) return i;
    i += sequence;
  }
  return length;
}

}  // namespace tolvan
