// UTF-8 scanning and decoding. Reading property lists is mostly making
// strings from UTF-8 bytes, so ASCII runs are skipped a word at a time and
// validation counts the UTF-16 length in the same pass.
#include <cstring>

#include "platform/base/utf8_encoding.hpp"
#include "platform/cf/string.hpp"

namespace tolvan::cf {
namespace {

// The top bit of each of eight bytes; a word ANDed with it is zero only when all eight bytes are
// ASCII.
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Expects text ScanUTF8 accepted, so every sequence is taken as valid. With byte output the caller
// has made sure each code point is at most 0xFF, so the surrogate branch is not reached.
template <typename Unit>
void Decode(const unsigned char *bytes, size_t count, Unit *out) {
  size_t i = 0;
  while (i < count) {
    unsigned char byte = bytes[i];
    if (byte < 0x80) {
      *out++ = byte;
      ++i;
      continue;
    }
    uint32_t code = 0;
    i += DecodeUtf8Sequence(bytes + i, count - i, &code);
    if (code >= 0x10000) {
      code -= 0x10000;
      *out++ = static_cast<Unit>(0xD800 + (code >> 10));
      *out++ = static_cast<Unit>(0xDC00 + (code & 0x3FF));
    } else {
      *out++ = static_cast<Unit>(code);
    }
  }
}

}  // namespace

size_t ASCIIPrefix(const unsigned char *bytes, size_t count) {
  size_t i = 0;
  // Whole words first. The first word with a high bit stops this loop, and the byte loop finds the
  // exact place: 10 bytes with only byte 9 high give 9.
  for (; i + 8 <= count; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    if ((word & kHighBits) != 0) break;
  }
  while (i < count && bytes[i] < 0x80) ++i;
  return i;
}

bool ScanUTF8(const unsigned char *bytes, size_t count, UTF8Scan *scan) {
  CFIndex units = 0;
  uint32_t max_code = 0;
  size_t i = 0;
  while (i < count) {
    size_t run = ASCIIPrefix(bytes + i, count - i);
    if (run != 0) {
      // A run of ASCII bytes counts as code point 0x7F, so all-ASCII text ends with max_code 0x7F.
      if (max_code < 0x7F) max_code = 0x7F;
      units += static_cast<CFIndex>(run);
      i += run;
      continue;
    }
    uint32_t code = 0;
    size_t length = DecodeUtf8Sequence(bytes + i, count - i, &code);
    // Length 0 is an invalid or truncated sequence, and it refuses the whole text.
    if (length == 0) return false;
    units += code >= 0x10000 ? 2 : 1;
    if (code > max_code) max_code = code;
    i += length;
  }
  scan->units = units;
  scan->max_code = max_code;
  return true;
}

void DecodeUTF8ToLatin1(const unsigned char *bytes, size_t count, unsigned char *out) {
  Decode(bytes, count, out);
}

void DecodeUTF8ToUnits(const unsigned char *bytes, size_t count, UniChar *out) {
  Decode(bytes, count, out);
}

bool StringBuffer::AppendUTF8Lossy(CFAllocatorRef allocator, const unsigned char *bytes,
                                   CFIndex count) {
  static const UniChar kReplacement = 0xFFFD;
  // Output goes to a scratch buffer and is appended only at the end, so a memory failure leaves
  // this buffer unchanged.
  StringBuffer added;
  bool ok = true;
  size_t i = 0;
  size_t total = static_cast<size_t>(count);
  while (ok && i < total) {
    size_t run = ASCIIPrefix(bytes + i, total - i);
    if (run != 0) {
      ok = added.AppendLatin1(allocator, bytes + i, static_cast<CFIndex>(run));
      i += run;
      continue;
    }
    uint32_t code = 0;
    size_t sequence = DecodeUtf8Sequence(bytes + i, total - i, &code);
    // Each byte that starts no valid sequence becomes one U+FFFD, and decoding resumes at the next
    // byte.
    if (sequence == 0) {
      ok = added.AppendUnits(allocator, &kReplacement, 1);
      ++i;
      continue;
    }
    UniChar units[2];
    // Decodes just this sequence into one unit or a surrogate pair.
    Decode(bytes + i, sequence, units);
    ok = added.AppendUnits(allocator, units, code >= 0x10000 ? 2 : 1);
    i += sequence;
  }
  ok = ok && AppendView(allocator, added.view());
  added.Clear(allocator);
  return ok;
}

}  // namespace tolvan::cf
