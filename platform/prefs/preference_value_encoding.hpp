// How the index holds one property-list value: a tag byte and its payload,
// little-endian, with no alignment.
//
//   1 string      u32 length, UTF-8
//   2 integer     i64
//   3 integer     u64 (the values above INT64_MAX)
//   4 real        the IEEE 754 double's bits (one not-a-number)
//   5 true, 6 false
//   7 date        the double of CFAbsoluteTime, in whole seconds
//   8 data        u32 length, the bytes
//   9 array       u32 count, the members
//  10 dictionary  u32 count, then per pair: u32 length and UTF-8 of the key,
//                 the value; keys in ascending byte order
//
// A value encodes to what the XML file gives back when read: a date loses
// its fraction as the XML form does, every not-a-number is the one the
// reader makes. Equal values (as the XML keeps them) therefore encode to
// equal bytes, which lets a watch compare values without decoding them.
#ifndef TOLVAN_PLATFORM_PREFS_PREFERENCE_VALUE_ENCODING_HPP
#define TOLVAN_PLATFORM_PREFS_PREFERENCE_VALUE_ENCODING_HPP

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_base.h"
#include "platform/cf/cf_string.h"

namespace tolvan::prefs {

// The UTF-8 of string: the string's own storage when it is ASCII, else
// converted into *buffer. False for a string with an unpaired surrogate,
// which has no UTF-8 (and which no saved file can hold).
[[nodiscard]] bool Utf8OfString(CFStringRef string, std::string *buffer, std::string_view *utf8);

// Appends the encoding of value to out. noErr, EINVAL for what an XML
// property list cannot hold (another type, a key that is not a string, an
// unpaired surrogate, a date outside the years 1 to 9999, nesting deeper
// than kTolvanPropertyListMaxDepth), or memFullErr. containers: how many
// containers the caller's own encoding puts around value (see below),
// which count against the nesting bound.
[[nodiscard]] OSStatus AppendEncodedValue(CFTypeRef value, std::vector<unsigned char> *out,
                                          int containers = 0);

// For a caller that encodes a container straight from what it holds,
// without making it as an object: the head of an array or of a dictionary
// of count members, then each member (a dictionary's key before its
// value). The caller keeps a dictionary's keys unique and in ascending
// byte order, as the decoder requires. EINVAL for a count or a key longer
// than the encoding holds.
enum class EncodedContainer { kArray, kDictionary };
[[nodiscard]] OSStatus AppendEncodedHead(EncodedContainer container, size_t count,
                                         std::vector<unsigned char> *out);
[[nodiscard]] OSStatus AppendEncodedKey(std::string_view utf8, std::vector<unsigned char> *out);

// The value that bytes encode, immutable and owned by the caller; null
// when they are not exactly one well-formed value, or when memory runs
// out. Any bytes are safe to pass: every length and count is checked
// against what is left, and nesting is bounded as above.
CFTypeRef CopyDecodedValue(const unsigned char *bytes, size_t size);

}  // namespace tolvan::prefs

#endif
