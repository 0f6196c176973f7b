// Strings: encodings in and out, UTF-16 lengths, the CFStringGetBytes
// protocol, UTF-8 validation, comparison, constants and mutable strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cf/cf.h"
#include "platform/cf/cf_ref.hpp"

namespace tolvan {
namespace {

using Bytes = std::vector<UInt8>;
using Units = std::vector<UniChar>;

// external is passed as the external-representation flag: when it is true a leading byte-order
// mark is consumed, and when it is false the mark stays in the string as a U+FEFF unit.
// Undecodable input gives an empty reference.
CFRef<CFStringRef> FromBytes(const Bytes &bytes, CFStringEncoding encoding,
                             bool external = false) {
  return CFRef<CFStringRef>::Adopt(CFStringCreateWithBytes(
      kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size()), encoding, external));
}

CFRef<CFStringRef> FromUTF8(const std::string &text) {
  return FromBytes(Bytes(text.begin(), text.end()), kCFStringEncodingUTF8);
}

CFRef<CFStringRef> FromUnits(const Units &units) {
  return CFRef<CFStringRef>::Adopt(CFStringCreateWithCharacters(
      kCFAllocatorDefault, units.data(), static_cast<CFIndex>(units.size())));
}

Units UnitsOf(CFStringRef string) {
  // The vector is sized in UTF-16 units; an empty string asks for a zero-length range, so nothing
  // is written.
  Units units(static_cast<size_t>(CFStringGetLength(string)));
  CFStringGetCharacters(string, CFRangeMake(0, CFStringGetLength(string)), units.data());
  return units;
}

// The whole string in the encoding, the way callers measure then convert.
Bytes Encode(CFStringRef string, CFStringEncoding encoding, bool external = false,
             UInt8 loss = 0, CFIndex *converted = nullptr) {
  CFRange all = CFRangeMake(0, CFStringGetLength(string));
  CFIndex needed = 0;
  // The first pass has a null buffer and only measures: it returns the number of units converted
  // and sets needed to the byte count.
  CFIndex measured = CFStringGetBytes(string, all, encoding, loss, external, nullptr, 0, &needed);
  Bytes bytes(static_cast<size_t>(needed));
  CFIndex used = 0;
  // The second pass converts into a buffer of exactly that size, so it must convert the same units
  // and fill every byte. With loss byte 0, conversion stops at the first character the encoding
  // cannot hold, so only that prefix is returned; for "abé😀c" in ASCII this is "ab".
  CFIndex count = CFStringGetBytes(string, all, encoding, loss, external, bytes.data(), needed, &used);
  EXPECT_EQ(count, measured);
  EXPECT_EQ(used, needed);
  if (converted != nullptr) *converted = count;
  return bytes;
}

std::string UTF8Of(CFStringRef string) {
  Bytes bytes = Encode(string, kCFStringEncodingUTF8);
  return std::string(bytes.begin(), bytes.end());
}

// "é€😀" in every encoding: a Latin 1 letter, a BMP character beyond
// Latin 1, and an astral character (a surrogate pair).
const Units kMixed = {0x00E9, 0x20AC, 0xD83D, 0xDE00};

TEST(String, DecodesEveryEncodingToTheSameUnits) {
  struct Case {
    const char *name;
    CFStringEncoding encoding;
    Bytes bytes;
    bool external;
    Units expected;
  };
  // Plain UTF-16 and UTF-32 without a mark are read as big-endian. In the UTF-32 little-endian
  // case, two input code points become three units, because the astral one becomes a surrogate
  // pair.
  const Case cases[] = {
      {"ASCII", kCFStringEncodingASCII, {'a', 'B', 0x7F}, false, {'a', 'B', 0x7F}},
      {"Latin 1", kCFStringEncodingISOLatin1, {'a', 0xE9, 0xFF}, false, {'a', 0xE9, 0xFF}},
      {"Mac Roman", kCFStringEncodingMacRoman, {'a', 0x8E, 0xDB, 0xF0}, false,
       {'a', 0xE9, 0x20AC, 0xF8FF}},
      {"UTF-8", kCFStringEncodingUTF8, {0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80},
       false, kMixed},
      {"UTF-16 defaults to big-endian", kCFStringEncodingUTF16,
       {0x00, 0xE9, 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00}, false, kMixed},
      {"UTF-16 little-endian mark", kCFStringEncodingUTF16,
       {0xFF, 0xFE, 0xE9, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE}, true, kMixed},
      {"UTF-16 big-endian mark", kCFStringEncodingUTF16, {0xFE, 0xFF, 0x00, 0x41}, true, {'A'}},
      {"UTF-16 mark kept when not external", kCFStringEncodingUTF16, {0xFE, 0xFF, 0x00, 0x41},
       false, {0xFEFF, 'A'}},
      {"UTF-16LE", kCFStringEncodingUTF16LE, {0xE9, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE},
       false, kMixed},
      {"UTF-16BE", kCFStringEncodingUTF16BE, {0x00, 0xE9, 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00},
       false, kMixed},
      {"UTF-32", kCFStringEncodingUTF32,
       {0, 0, 0, 0xE9, 0, 0, 0x20, 0xAC, 0, 0x01, 0xF6, 0x00}, false, kMixed},
      {"UTF-32 little-endian mark", kCFStringEncodingUTF32,
       {0xFF, 0xFE, 0, 0, 0xE9, 0, 0, 0, 0x00, 0xF6, 0x01, 0}, true, {0xE9, 0xD83D, 0xDE00}},
      {"UTF-32LE", kCFStringEncodingUTF32LE, {0x41, 0, 0, 0}, false, {'A'}},
      {"UTF-32BE", kCFStringEncodingUTF32BE, {0, 0, 0, 0x41}, false, {'A'}},
      {"embedded NUL", kCFStringEncodingUTF8, {'a', 0, 'b'}, false, {'a', 0, 'b'}},
      {"empty", kCFStringEncodingUTF8, {}, false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto string = FromBytes(c.bytes, c.encoding, c.external);
    // ASSERT returns from the whole test, so a failed decode stops the test before UnitsOf is
    // handed a null string.
    ASSERT_TRUE(string);
    EXPECT_EQ(UnitsOf(string.get()), c.expected);
  }
}

TEST(String, EncodesBackToEveryEncoding) {
  // Only the plain UTF-16 and UTF-32 encodings with external set write a mark, and they write it
  // in big-endian order; the LE and BE variants never write one.
  auto mixed = FromUnits(kMixed);
  EXPECT_EQ(Encode(mixed.get(), kCFStringEncodingUTF8),
            (Bytes{0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}));
  EXPECT_EQ(Encode(mixed.get(), kCFStringEncodingUTF16BE),
            (Bytes{0x00, 0xE9, 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00}));
  EXPECT_EQ(Encode(mixed.get(), kCFStringEncodingUTF16LE),
            (Bytes{0xE9, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(Encode(mixed.get(), kCFStringEncodingUTF16, true),
            (Bytes{0xFE, 0xFF, 0x00, 0xE9, 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00}));
  EXPECT_EQ(Encode(mixed.get(), kCFStringEncodingUTF32LE),
            (Bytes{0xE9, 0, 0, 0, 0xAC, 0x20, 0, 0, 0x00, 0xF6, 0x01, 0}));
  EXPECT_EQ(Encode(mixed.get(), kCFStringEncodingUTF32, true),
            (Bytes{0, 0, 0xFE, 0xFF, 0, 0, 0, 0xE9, 0, 0, 0x20, 0xAC, 0, 0x01, 0xF6, 0x00}));
  auto roman = FromUnits({'a', 0xE9, 0x20AC, 0xF8FF});
  EXPECT_EQ(Encode(roman.get(), kCFStringEncodingMacRoman), (Bytes{'a', 0x8E, 0xDB, 0xF0}));
  auto latin = FromUnits({'a', 0xE9, 0xFF});
  EXPECT_EQ(Encode(latin.get(), kCFStringEncodingISOLatin1), (Bytes{'a', 0xE9, 0xFF}));
  EXPECT_EQ(Encode(latin.get(), kCFStringEncodingUTF8), (Bytes{'a', 0xC3, 0xA9, 0xC3, 0xBF}));
}

TEST(String, LengthsCountUTF16Units) {
  auto astral = FromUTF8("a\xF0\x9F\x98\x80z");
  ASSERT_TRUE(astral);
  // 'a', one surrogate pair and 'z' make 4 UTF-16 units from 6 UTF-8 bytes.
  EXPECT_EQ(CFStringGetLength(astral.get()), 4);
  EXPECT_EQ(CFStringGetCharacterAtIndex(astral.get(), 1), 0xD83D);
  EXPECT_EQ(CFStringGetCharacterAtIndex(astral.get(), 2), 0xDE00);
  auto latin = FromUTF8("caf\xC3\xA9");
  EXPECT_EQ(CFStringGetLength(latin.get()), 4);
  // The maximum is 3 bytes per unit: 4 × 3 = 12.
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(4, kCFStringEncodingUTF8), 12);
}

TEST(String, RefusesInvalidUTF8) {
  const std::string invalid[] = {
      "\x80",                  // lone continuation byte
      "\xC3",                  // truncated two-byte form
      "a\xE2\x82",             // truncated three-byte form
      "\xF0\x9F\x98",          // truncated four-byte form
      "\xC0\xAF",              // overlong '/'
      "\xC1\xBF",              // overlong
      "\xE0\x80\xAF",          // overlong three-byte
      "\xF0\x80\x80\xAF",      // overlong four-byte
      "\xED\xA0\x80",          // high surrogate U+D800
      "\xED\xBF\xBF",          // low surrogate U+DFFF
      "\xF4\x90\x80\x80",      // U+110000
      "\xF5\x80\x80\x80",      // lead byte past U+10FFFF
      "\xFF",                  // never valid
      "abcdefgh\xC3\x28",      // bad continuation after an ASCII run
  };
  for (const std::string &text : invalid) {
    SCOPED_TRACE(testing::PrintToString(text));
    // An empty CFRef converts to false, so each invalid input must make creation fail entirely,
    // with nothing replaced.
    EXPECT_FALSE(FromUTF8(text));
  }
  // The edges that are valid.
  EXPECT_EQ(UnitsOf(FromUTF8("\xEF\xBF\xBF").get()), Units{0xFFFF});
  // The highest valid code point becomes a pair, and the unit just below the surrogate range
  // passes.
  EXPECT_EQ(UnitsOf(FromUTF8("\xF4\x8F\xBF\xBF").get()), (Units{0xDBFF, 0xDFFF}));
  EXPECT_EQ(UnitsOf(FromUTF8("\xED\x9F\xBF").get()), Units{0xD7FF});
  // Other encodings refuse what they cannot hold.
  EXPECT_FALSE(FromBytes({'a', 0x80}, kCFStringEncodingASCII));
  // Other encodings fail creation the same way: here on a lone byte that is half a UTF-16 unit,
  // and on UTF-32 values it cannot hold.
  EXPECT_FALSE(FromBytes({0x00}, kCFStringEncodingUTF16));
  EXPECT_FALSE(FromBytes({0, 0, 0xD8, 0}, kCFStringEncodingUTF32BE));
  EXPECT_FALSE(FromBytes({0, 0x11, 0, 0}, kCFStringEncodingUTF32BE));
}

TEST(String, GetBytesMeasuresStopsAndReportsConvertedCharacters) {
  auto text = FromUTF8("ab\xC3\xA9\xF0\x9F\x98\x80" "c");  // a b é 😀 c: 6 units, 9 bytes
  CFRange all = CFRangeMake(0, CFStringGetLength(text.get()));
  CFIndex used = -1;
  // The return value counts UTF-16 units converted, while used counts bytes: 6 units, 9 bytes.
  EXPECT_EQ(CFStringGetBytes(text.get(), all, kCFStringEncodingUTF8, 0, false, nullptr, 0, &used), 6);
  EXPECT_EQ(used, 9);

  // A buffer too small for the pair stops before it, never in its middle.
  UInt8 buffer[16] = {};
  // 'a', 'b' and 'é' take 4 bytes; the pair needs 4 more, which do not fit in 6, so the call stops
  // at 3 units and 4 bytes.
  EXPECT_EQ(CFStringGetBytes(text.get(), all, kCFStringEncodingUTF8, 0, false, buffer, 6, &used), 3);
  EXPECT_EQ(used, 4);
  // With 8 bytes the pair fits exactly: 5 units, 8 bytes, with 'c' left out.
  EXPECT_EQ(CFStringGetBytes(text.get(), all, kCFStringEncodingUTF8, 0, false, buffer, 8, &used), 5);
  EXPECT_EQ(used, 8);

  // Loss byte 0 stops at the first character ASCII cannot hold; another
  // loss byte stands in for it (one for each UTF-16 unit).
  EXPECT_EQ(CFStringGetBytes(text.get(), all, kCFStringEncodingASCII, 0, false, nullptr, 0, &used), 2);
  EXPECT_EQ(used, 2);
  // One '?' for 'é' and two for the pair's two units give a, b, ?, ?, ?, c.
  EXPECT_EQ(Encode(text.get(), kCFStringEncodingASCII, false, '?'),
            (Bytes{'a', 'b', '?', '?', '?', 'c'}));
  // Latin 1 holds 'é', so only the pair's two units become '?'.
  EXPECT_EQ(Encode(text.get(), kCFStringEncodingISOLatin1, false, '?'),
            (Bytes{'a', 'b', 0xE9, '?', '?', 'c'}));

  // A range that cuts a pair leaves a lone surrogate, which UTF-8 cannot
  // represent.
  EXPECT_EQ(CFStringGetBytes(text.get(), CFRangeMake(3, 1), kCFStringEncodingUTF8, 0, false,
                             nullptr, 0, &used), 0);
  // The range holds only the high surrogate, so nothing converts and no bytes are used.
  EXPECT_EQ(used, 0);
  // The range starts at the low surrogate, so conversion stops at once, even though 'c' after it
  // could convert.
  EXPECT_EQ(CFStringGetBytes(text.get(), CFRangeMake(4, 2), kCFStringEncodingUTF8, 0, false,
                             buffer, sizeof buffer, &used), 0);
  auto lone = FromUnits({'x', 0xDC00, 'y'});
  // With a loss byte, the lone surrogate is replaced by one '?' instead of stopping the
  // conversion.
  EXPECT_EQ(Encode(lone.get(), kCFStringEncodingUTF8, false, '?'), (Bytes{'x', '?', 'y'}));
  // UTF-16 carries lone surrogates unchanged.
  EXPECT_EQ(Encode(lone.get(), kCFStringEncodingUTF16BE), (Bytes{0, 'x', 0xDC, 0, 0, 'y'}));

  // A byte-order mark that does not fit converts nothing.
  EXPECT_EQ(CFStringGetBytes(text.get(), all, kCFStringEncodingUTF16, 0, true, buffer, 1, &used), 0);
  // The two-byte mark cannot fit in one byte, so the call converts no units and uses no bytes.
  EXPECT_EQ(used, 0);
}

TEST(String, CStringsAndTheirPointers) {
  auto ascii = FromUTF8("plain");
  const char *inline_text = CFStringGetCStringPtr(ascii.get(), kCFStringEncodingUTF8);
  ASSERT_NE(inline_text, nullptr);
  EXPECT_STREQ(inline_text, "plain");
  // Pure ASCII text is served directly in both UTF-8 and ASCII, and both calls return the same
  // pointer.
  EXPECT_EQ(CFStringGetCStringPtr(ascii.get(), kCFStringEncodingASCII), inline_text);

  auto latin = FromUTF8("caf\xC3\xA9");
  // "café" has no direct UTF-8 pointer, but it has a Latin 1 one, and kMixed has neither.
  EXPECT_EQ(CFStringGetCStringPtr(latin.get(), kCFStringEncodingUTF8), nullptr);
  ASSERT_NE(CFStringGetCStringPtr(latin.get(), kCFStringEncodingISOLatin1), nullptr);
  EXPECT_STREQ(CFStringGetCStringPtr(latin.get(), kCFStringEncodingISOLatin1), "caf\xE9");
  EXPECT_EQ(CFStringGetCStringPtr(FromUnits(kMixed).get(), kCFStringEncodingUTF8), nullptr);

  char buffer[6];
  // The 6-byte buffer holds the 5 UTF-8 bytes plus the terminator, so 5 bytes are one too few.
  EXPECT_TRUE(CFStringGetCString(latin.get(), buffer, sizeof buffer, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "caf\xC3\xA9");
  EXPECT_FALSE(CFStringGetCString(latin.get(), buffer, 5, kCFStringEncodingUTF8))
      << "no room for the terminator";
  // ASCII cannot hold 'é', so the copy fails.
  EXPECT_FALSE(CFStringGetCString(latin.get(), buffer, sizeof buffer, kCFStringEncodingASCII));

  auto nul_inside = FromBytes({'/', 't', 0, 'x'}, kCFStringEncodingUTF8);
  char path[16];
  EXPECT_FALSE(CFStringGetFileSystemRepresentation(nul_inside.get(), path, sizeof path))
      << "a NUL would make the path name another file";
  EXPECT_TRUE(CFStringGetFileSystemRepresentation(latin.get(), path, sizeof path));
  EXPECT_STREQ(path, "caf\xC3\xA9");
}

TEST(String, KeepsEveryByteAndTheTerminatorWhateverTheLength) {
  // Short strings are copied in pieces that overlap: every length up to
  // past the longest piece, each byte distinct so a missed or doubled one
  // shows.
  const std::string source = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Covers lengths 0 to 36, with each string built from UTF-8 and from Latin 1, and requires a
  // direct ASCII pointer every time.
  for (size_t length = 0; length <= source.size(); ++length) {
    const std::string text = source.substr(0, length);
    SCOPED_TRACE(length);
    // The braced list's temporaries live until the loop ends, so the references stay valid.
    for (const CFRef<CFStringRef> &string :
         {FromUTF8(text), FromBytes({text.begin(), text.end()}, kCFStringEncodingISOLatin1)}) {
      const char *chars = CFStringGetCStringPtr(string.get(), kCFStringEncodingASCII);
      ASSERT_NE(chars, nullptr);
      EXPECT_EQ(std::string(chars), text);
      EXPECT_EQ(CFStringGetLength(string.get()), static_cast<CFIndex>(length));
    }
  }
}

TEST(String, EqualityAndHashIgnoreStorage) {
  // Compact (built from Latin 1) and UTF-16 storage of the same text.
  auto compact = FromBytes({'k', 0xE9, 'y'}, kCFStringEncodingISOLatin1);
  CFMutableStringRef widened = CFStringCreateMutable(kCFAllocatorDefault, 0);
  auto wide = CFRef<CFMutableStringRef>::Adopt(widened);
  const UniChar euro = 0x20AC;
  // Appending € makes the string hold units above Latin 1; the substring from 1 with length 3 then
  // gives "kéy" from that wider content.
  CFStringAppendCharacters(widened, &euro, 1);
  CFStringRef empty = CFSTR("");
  auto tail = FromUnits({'k', 0xE9, 'y'});
  CFStringAppend(widened, tail.get());
  auto rest = CFRef<CFStringRef>::Adopt(
      CFStringCreateWithSubstring(kCFAllocatorDefault, widened, CFRangeMake(1, 3)));
  auto wide_copy = CFRef<CFMutableStringRef>::Adopt(
      CFStringCreateMutableCopy(kCFAllocatorDefault, 0, widened));
  // Equal text must compare and hash alike however it is stored, or it could not act as a
  // dictionary key.
  EXPECT_TRUE(CFEqual(compact.get(), rest.get()));
  EXPECT_EQ(CFHash(compact.get()), CFHash(rest.get()));
  EXPECT_TRUE(CFEqual(widened, wide_copy.get()));
  EXPECT_FALSE(CFEqual(compact.get(), empty));
  EXPECT_FALSE(CFEqual(FromUTF8("ab").get(), FromUTF8("abc").get()));
}

TEST(String, ComparesByUnitsWithOptions) {
  struct Case {
    const char *a, *b;
    CFStringCompareFlags options;
    CFComparisonResult expected;
  };
  // Without options the order is by UTF-16 unit, so 'B' (0x42) sorts before 'a' (0x61), and a
  // surrogate (0xD83D) sorts before U+FFFF. Case-insensitive folding covers ASCII only.
  const Case cases[] = {
      {"abc", "abd", 0, kCFCompareLessThan},
      {"abc", "ab", 0, kCFCompareGreaterThan},
      {"", "", 0, kCFCompareEqualTo},
      {"B", "a", 0, kCFCompareLessThan},
      {"B", "a", kCFCompareCaseInsensitive, kCFCompareGreaterThan},
      {"HeLLo", "hello", kCFCompareCaseInsensitive, kCFCompareEqualTo},
      {"\xC3\x89", "\xC3\xA9", kCFCompareCaseInsensitive, kCFCompareLessThan},  // ASCII only
      {"file9", "file10", 0, kCFCompareGreaterThan},
      {"abcdefgh1", "abcdefgh2", 0, kCFCompareLessThan},
      {"abcdefghij", "abcdefgh", 0, kCFCompareGreaterThan},
      {"abcdefg\xC3\xA9h", "abcdefghz", 0, kCFCompareGreaterThan},
      {"abcdefgz1", "bbcdefga1", 0, kCFCompareLessThan},  // the first byte decides
      {"\xC3\xA9" "bcdefghi", "zbcdefghi", 0, kCFCompareGreaterThan},
      {"file9", "file10", kCFCompareNumerically, kCFCompareLessThan},
      {"v007", "v7", kCFCompareNumerically, kCFCompareEqualTo},
      {"a2b10", "a2b9", kCFCompareNumerically, kCFCompareGreaterThan},
      // Units above Latin 1 order after it, whatever the storage.
      {"\xE2\x82\xAC", "\xC3\xBF", 0, kCFCompareGreaterThan},
      {"\xF0\x9F\x98\x80", "\xEF\xBF\xBF", 0, kCFCompareLessThan},  // surrogates sort below U+FFFF
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CFStringCompare(FromUTF8(c.a).get(), FromUTF8(c.b).get(), c.options), c.expected);
    // The result values are -1, 0 and 1, so swapping the operands must negate the result.
    EXPECT_EQ(CFStringCompare(FromUTF8(c.b).get(), FromUTF8(c.a).get(), c.options), -c.expected);
  }
  EXPECT_TRUE(CFStringHasPrefix(CFSTR("prefix-rest"), CFSTR("prefix")));
  EXPECT_FALSE(CFStringHasPrefix(CFSTR("pre"), CFSTR("prefix")));
  EXPECT_TRUE(CFStringHasSuffix(CFSTR("name.plist"), CFSTR(".plist")));
  // Every string ends with the empty suffix.
  EXPECT_TRUE(CFStringHasSuffix(CFSTR("x"), CFSTR("")));
}

TEST(String, ConstantsAreInternedAndImmortal) {
  CFStringRef first = CFSTR("interned constant");
  std::string same_text = "interned constant";
  // A constant made at run time from the same text is the same object as the CFSTR one.
  EXPECT_EQ(first, TolvanCFStringMakeConstant(same_text.c_str()));
  EXPECT_NE(first, CFSTR("another constant"));
  // Releasing beyond the references taken leaves the constant usable; its length is still 17.
  for (int i = 0; i < 3; ++i) CFRelease(first);
  CFRetain(first);
  EXPECT_EQ(CFStringGetLength(first), 17);
  // Copying an immutable string returns the same object, and only the reference count rises.
  auto copy = CFRef<CFStringRef>::Adopt(CFStringCreateCopy(kCFAllocatorDefault, first));
  EXPECT_EQ(copy.get(), first) << "an immutable copy is the same object";
  // A CFSTR literal is read as UTF-8, so the 5 bytes give 4 units.
  EXPECT_EQ(CFStringGetLength(CFSTR("caf\xC3\xA9")), 4);
}

TEST(String, MutableStringsAppendAndWiden) {
  auto text = CFRef<CFMutableStringRef>::Adopt(CFStringCreateMutable(kCFAllocatorDefault, 0));
  ASSERT_TRUE(text);
  EXPECT_TRUE(CFStringAppendCString(text.get(), "abc", kCFStringEncodingUTF8));
  // While the content is all ASCII, a direct UTF-8 pointer is available.
  EXPECT_STREQ(CFStringGetCStringPtr(text.get(), kCFStringEncodingUTF8), "abc");
  // Appending the string to itself must use its content as it was before the append, giving
  // "abcabc".
  EXPECT_TRUE(CFStringAppend(text.get(), text.get())) << "appending itself";
  EXPECT_EQ(UTF8Of(text.get()), "abcabc");
  EXPECT_TRUE(CFStringAppendCString(text.get(), "\xC3\xA9", kCFStringEncodingUTF8));
  // Once 'é' is appended, the direct UTF-8 pointer goes away.
  EXPECT_EQ(CFStringGetCStringPtr(text.get(), kCFStringEncodingUTF8), nullptr);
  EXPECT_TRUE(CFStringAppendCharacters(text.get(), kMixed.data(), 4));
  // 6 ASCII units, 1 for 'é' and 4 from kMixed make 11.
  EXPECT_EQ(CFStringGetLength(text.get()), 11);
  EXPECT_FALSE(CFStringAppendCString(text.get(), "\xFF", kCFStringEncodingUTF8))
      << "invalid bytes leave the string as it was";
  // 'é' appears twice, once from the C string and once at the start of kMixed.
  EXPECT_EQ(UTF8Of(text.get()), "abcabc\xC3\xA9\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // A long run of appends grows without losing anything.
  std::string expected = UTF8Of(text.get());
  // 1000 appends add 10000 units, testing that repeated growth keeps every byte.
  for (int i = 0; i < 1000; ++i) {
    CFStringAppend(text.get(), CFSTR("0123456789"));
    expected += "0123456789";
  }
  EXPECT_EQ(UTF8Of(text.get()), expected);
  auto frozen = CFRef<CFStringRef>::Adopt(CFStringCreateCopy(kCFAllocatorDefault, text.get()));
  // A copy of a mutable string is a new object, unlike the immutable copy above.
  EXPECT_NE(frozen.get(), text.get());
  EXPECT_TRUE(CFEqual(frozen.get(), text.get()));
}

TEST(StringDeathTest, MisuseAbortsLoudly) {
  // The second argument of each EXPECT_DEATH is matched as a regular expression against the crash
  // output.
  EXPECT_DEATH(CFStringAppend(const_cast<CFMutableStringRef>(CFSTR("immutable")), CFSTR("x")),
               "immutable");
  EXPECT_DEATH(CFStringGetLength(static_cast<CFStringRef>(static_cast<CFTypeRef>(kCFBooleanTrue))),
               "expected a CFString, got CFBoolean");
  EXPECT_DEATH(CFStringGetLength(nullptr), "null");
  EXPECT_DEATH(CFStringGetCharacterAtIndex(CFSTR("ab"), 2), "out of bounds");
  UniChar unit;
  EXPECT_DEATH(CFStringGetCharacters(CFSTR("ab"), CFRangeMake(1, 2), &unit), "out of bounds");
}

}  // namespace
}  // namespace tolvan
