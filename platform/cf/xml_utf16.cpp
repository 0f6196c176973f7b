/*
 * Converts a UTF-16 XML document, identified by its leading byte-order mark, into UTF-8 in a
 * vector the caller supplies. FindUtf16ByteOrderMark reads the byte order from the first two
 * bytes, and TranscodeUtf16ToUtf8 then reads the remaining bytes as 16-bit units in that order.
 * Both passes of the transcoder go through the same code-point walker: the first rejects lone
 * surrogates and totals the UTF-8 length, and the second encodes into a buffer extended once to
 * that total.
 */
#include "platform/cf/xml_utf16.hpp"

#include "platform/cf/xml_chars.hpp"

namespace tolvan {
namespace {

// The mark is FE FF or FF FE and is never copied into the output.
constexpr size_t kMarkLength = 2;

uint32_t UnitAt(const uint8_t *bytes, size_t index, Utf16Order order) {
  const uint8_t first = bytes[2 * index], second = bytes[2 * index + 1];
  // For example, bytes 3C 00 read little-endian give the unit 0x003C.
  return order == Utf16Order::kBigEndian ? (uint32_t{first} << 8) | second
                                         : (uint32_t{second} << 8) | first;
}

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

size_t Utf8Length(uint32_t code_point) {
  return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
}

// Walks the characters of units, handing each code point to visit; false
// at a surrogate without its partner.
template <typename Visit>
bool ForEachCodePoint(const uint8_t *units, size_t count, Utf16Order order, Visit visit) {
  for (size_t i = 0; i < count; ++i) {
    uint32_t code_point = UnitAt(units, i, order);
    if (IsHighSurrogate(code_point)) {
      // A high surrogate in the last unit has no low partner to follow it.
      if (i + 1 == count) return false;
      const uint32_t low = UnitAt(units, i + 1, order);
      if (!IsLowSurrogate(low)) return false;
      // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (IsLowSurrogate(code_point)) {
      return false;
    }
    visit(code_point);
  }
  return true;
}

}  // namespace

Utf16Order FindUtf16ByteOrderMark(const uint8_t *bytes, size_t length) {
  if (length < kMarkLength) return Utf16Order::kNotUtf16;
  if (bytes[0] == 0xFE && bytes[1] == 0xFF) return Utf16Order::kBigEndian;
  if (bytes[0] == 0xFF && bytes[1] == 0xFE) return Utf16Order::kLittleEndian;
  return Utf16Order::kNotUtf16;
}

// Two passes: the first validates and measures, so that the buffer is
// allocated once at its exact size.
Utf16Transcoding TranscodeUtf16ToUtf8(const uint8_t *bytes, size_t length, Utf16Order order,
                                      AllocatorVector<char> *out) {
  out->Truncate(0);
  // An odd length would leave half a unit at the end.
  if (length < kMarkLength || length % 2 != 0) return Utf16Transcoding::kMalformed;
  const uint8_t *units = bytes + kMarkLength;
  const size_t count = (length - kMarkLength) / 2;
  size_t utf8_length = 0;
  if (!ForEachCodePoint(units, count, order,
                        [&](uint32_t code_point) { utf8_length += Utf8Length(code_point); })) {
    return Utf16Transcoding::kMalformed;
  }
  char *utf8 = out->Extend(utf8_length);
  // A text that is empty after the mark may leave utf8 null, and it still counts as done.
  if (utf8 == nullptr && utf8_length != 0) return Utf16Transcoding::kOutOfMemory;
  (void)ForEachCodePoint(units, count, order,
                         [&](uint32_t code_point) { utf8 += EncodeUtf8(code_point, utf8); });
  // The second walk sees the units the first accepted, so it cannot stop early.
  return Utf16Transcoding::kDone;
}

}  // namespace tolvan
