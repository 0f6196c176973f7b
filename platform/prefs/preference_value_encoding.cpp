/*
 * Turns a property-list value into a tagged byte form and back. Encoder appends to the caller's
 * vector, recursing through arrays and dictionaries with a depth count, and sorts dictionary keys
 * by their UTF-8 bytes so the same pairs always give the same bytes. Decoder walks a byte span
 * with a cursor and a remaining count, checking each length before it reads. Decoder also refuses
 * several forms the encoder never writes, such as a small unsigned integer, another not-a-number
 * or a fractional date. The public functions catch bad_alloc and answer memFullErr or null, and
 * CopyDecodedValue also requires the span to be used up.
 */
#include "platform/prefs/preference_value_encoding.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "platform/cf/cf.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/cf/iso8601_date.hpp"
#include "platform/prefs/preference_index_layout.hpp"

namespace tolvan::prefs {
namespace {

using index::LoadU32;
using index::LoadU64;

// Each value starts with one of these bytes, and Decode switches on them, so renumbering one makes
// bytes already written decode as another type.
enum Tag : unsigned char {
  kString = 1,
  kInteger = 2,
  kUnsignedInteger = 3,
  kReal = 4,
  kTrue = 5,
  kFalse = 6,
  kDate = 7,
  kData = 8,
  kArray = 9,
  kDictionary = 10,
};

// Lengths and counts are 32-bit; a store file is far smaller than that.
constexpr size_t kMaxLength = UINT32_MAX;

class Encoder {
 public:
  // The vector is held by reference and only appended to; an error leaves whatever was appended
  // before it in place.
  explicit Encoder(std::vector<unsigned char> *out) : out_(*out) {}

  // depth: the containers around the value.
  [[nodiscard]] OSStatus Encode(CFTypeRef value, int depth) {
    const CFTypeID type = CFGetTypeID(value);
    if (type == CFStringGetTypeID()) return EncodeString(static_cast<CFStringRef>(value));
    if (type == CFNumberGetTypeID()) return EncodeNumber(static_cast<CFNumberRef>(value));
    if (type == CFBooleanGetTypeID()) {
      out_.push_back(CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? kTrue : kFalse);
      return noErr;
    }
    if (type == CFDateGetTypeID()) return EncodeDate(static_cast<CFDateRef>(value));
    if (type == CFDataGetTypeID()) return EncodeData(static_cast<CFDataRef>(value));
    // Scalars have returned already, so only containers count against the bound. A container at
    // depth d is encoded only when d + 1 is below it, and Decode applies the same test.
    if (depth + 1 >= kTolvanPropertyListMaxDepth) return EINVAL;
    if (type == CFArrayGetTypeID()) return EncodeArray(static_cast<CFArrayRef>(value), depth);
    if (type == CFDictionaryGetTypeID()) {
      return EncodeDictionary(static_cast<CFDictionaryRef>(value), depth);
    }
    return EINVAL;
  }

  // A length and the bytes: a string's, a data's, a dictionary key's.
  [[nodiscard]] OSStatus PutBytes(const void *bytes, size_t length) {
    // Lengths are written as 32 bits, so anything longer could not be read back.
    if (length > kMaxLength) return EINVAL;
    PutU32(static_cast<uint32_t>(length));
    const auto *from = static_cast<const unsigned char *>(bytes);
    out_.insert(out_.end(), from, from + length);
    return noErr;
  }

  // An array's or a dictionary's tag and count.
  [[nodiscard]] OSStatus PutHead(Tag tag, size_t count) {
    if (count > kMaxLength) return EINVAL;
    Put(tag);
    PutU32(static_cast<uint32_t>(count));
    return noErr;
  }

 private:
  void Put(Tag tag) { out_.push_back(tag); }

  void PutU32(uint32_t value) {
    unsigned char bytes[4];
    index::StoreU32(bytes, value);
    out_.insert(out_.end(), bytes, bytes + sizeof bytes);
  }

  void PutU64(uint64_t value) {
    unsigned char bytes[8];
    index::StoreU64(bytes, value);
    out_.insert(out_.end(), bytes, bytes + sizeof bytes);
  }

  [[nodiscard]] OSStatus PutString(CFStringRef string) {
    std::string_view utf8;
    // The view may point into scratch_, which the next conversion reuses, so PutBytes copies the
    // bytes out before any other string is converted.
    if (!Utf8OfString(string, &scratch_, &utf8)) return EINVAL;
    return PutBytes(utf8.data(), utf8.size());
  }

  [[nodiscard]] OSStatus EncodeString(CFStringRef string) {
    Put(kString);
    return PutString(string);
  }

  [[nodiscard]] OSStatus EncodeNumber(CFNumberRef number) {
    if (CFNumberIsFloatType(number)) {
      double value = 0;
      CFNumberGetValue(number, kCFNumberFloat64Type, &value);
      // The XML form of every not-a-number reads back as this one.
      if (std::isnan(value)) value = std::numeric_limits<double>::quiet_NaN();
      Put(kReal);
      PutU64(std::bit_cast<uint64_t>(value));
    } else if (CFNumberGetType(number) == kTolvanNumberUInt64Type) {
      uint64_t value = 0;
      CFNumberGetValue(number, kTolvanNumberUInt64Type, &value);
      Put(kUnsignedInteger);
      PutU64(value);
    } else {
      int64_t value = 0;
      CFNumberGetValue(number, kCFNumberSInt64Type, &value);
      Put(kInteger);
      PutU64(static_cast<uint64_t>(value));
    }
    return noErr;
  }

  [[nodiscard]] OSStatus EncodeDate(CFDateRef date) {
    const CFAbsoluteTime at = CFDateGetAbsoluteTime(date);
    char text[kIso8601DateLength];
    // The formatted text is thrown away; formatting here only tests that the date is in range.
    if (!FormatIso8601Date(at, text)) return EINVAL;
    // The XML form keeps the whole second at or before the time.
    Put(kDate);
    // floor rounds toward earlier times: 12.7 becomes 12, and -0.5 becomes -1.
    PutU64(std::bit_cast<uint64_t>(std::floor(at)));
    return noErr;
  }

  [[nodiscard]] OSStatus EncodeData(CFDataRef data) {
    Put(kData);
    return PutBytes(CFDataGetBytePtr(data), static_cast<size_t>(CFDataGetLength(data)));
  }

  [[nodiscard]] OSStatus EncodeArray(CFArrayRef array, int depth) {
    // The count goes out before the members. If a member fails, the head and the members before it
    // stay appended.
    const auto count = static_cast<size_t>(CFArrayGetCount(array));
    OSStatus error = PutHead(kArray, count);
    if (error != noErr) return error;
    for (size_t i = 0; i < count; ++i) {
      error = Encode(CFArrayGetValueAtIndex(array, static_cast<CFIndex>(i)), depth + 1);
      if (error != noErr) return error;
    }
    return noErr;
  }

  // The key is copied into its own string because scratch_ is overwritten by the next key's
  // conversion.
  struct Member {
    std::string key;
    CFTypeRef value;
  };

  [[nodiscard]] OSStatus EncodeDictionary(CFDictionaryRef dictionary, int depth) {
    const auto count = static_cast<size_t>(CFDictionaryGetCount(dictionary));
    std::vector<const void *> keys(count), values(count);
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
    std::vector<Member> members(count);
    for (size_t i = 0; i < count; ++i) {
      // One key that is not a string rejects the whole dictionary.
      if (CFGetTypeID(keys[i]) != CFStringGetTypeID()) return EINVAL;
      std::string_view utf8;
      if (!Utf8OfString(static_cast<CFStringRef>(keys[i]), &scratch_, &utf8)) return EINVAL;
      members[i].key.assign(utf8);
      members[i].value = values[i];
    }
    // std::string compares through char_traits, which orders characters as unsigned bytes, the
    // same order Decoder checks with string_view.
    std::sort(members.begin(), members.end(),
              [](const Member &a, const Member &b) { return a.key < b.key; });
    OSStatus error = PutHead(kDictionary, count);
    if (error != noErr) return error;
    for (const Member &member : members) {
      // A key is written as a length and bytes with no tag byte, since it is always a string.
      error = PutBytes(member.key.data(), member.key.size());
      if (error == noErr) error = Encode(member.value, depth + 1);
      if (error != noErr) return error;
    }
    return noErr;
  }

  std::vector<unsigned char> &out_;
  std::string scratch_;
};

class Decoder {
 public:
  // The bytes are not copied, so they must outlive the decoder and every view it hands out.
  Decoder(const unsigned char *bytes, size_t size) : at_(bytes), left_(size) {}

  bool finished() const { return left_ == 0; }

  // Null on malformed bytes or no memory.
  CFTypeRef Decode(int depth) {
    // Each call takes one tag byte and then its payload, so at_ and left_ always move together.
    if (left_ == 0) return nullptr;
    const unsigned char tag = *at_;
    ++at_;
    --left_;
    switch (tag) {
      case kString: {
        std::string_view text;
        if (!TakeBytes(&text)) return nullptr;
        // A null from the create call is returned as is and counts as a failure to the callers.
        return CFStringCreateWithBytes(kCFAllocatorDefault,
                                       reinterpret_cast<const UInt8 *>(text.data()),
                                       static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8,
                                       false);
      }
      case kInteger: {
        uint64_t bits;
        if (!TakeU64(&bits)) return nullptr;
        const auto value = static_cast<int64_t>(bits);
        return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
      }
      case kUnsignedInteger: {
        uint64_t value;
        // Below 2^63 the signed tag is the one the encoder writes.
        if (!TakeU64(&value) || value <= static_cast<uint64_t>(INT64_MAX)) return nullptr;
        return CFNumberCreate(kCFAllocatorDefault, kTolvanNumberUInt64Type, &value);
      }
      case kReal: {
        uint64_t bits;
        if (!TakeU64(&bits)) return nullptr;
        const double value = std::bit_cast<double>(bits);
        // One not-a-number, the one the encoder writes.
        if (std::isnan(value) &&
            bits != std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN())) {
          return nullptr;
        }
        return CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &value);
      }
      case kTrue:
        return CFRetain(kCFBooleanTrue);
      case kFalse:
        return CFRetain(kCFBooleanFalse);
      case kDate: {
        uint64_t bits;
        if (!TakeU64(&bits)) return nullptr;
        const double at = std::bit_cast<double>(bits);
        char text[kIso8601DateLength];
        // Only what the XML form can hold: whole seconds in its years.
        if (!FormatIso8601Date(at, text) || std::floor(at) != at) return nullptr;
        return CFDateCreate(kCFAllocatorDefault, at);
      }
      case kData: {
        std::string_view bytes;
        if (!TakeBytes(&bytes)) return nullptr;
        return CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(bytes.data()),
                            static_cast<CFIndex>(bytes.size()));
      }
      case kArray:
        return depth + 1 < kTolvanPropertyListMaxDepth ? DecodeArray(depth) : nullptr;
      case kDictionary:
        return depth + 1 < kTolvanPropertyListMaxDepth ? DecodeDictionary(depth) : nullptr;
      default:
        return nullptr;
    }
  }

 private:
  bool TakeU32(uint32_t *value) {
    if (left_ < 4) return false;
    *value = LoadU32(at_);
    at_ += 4;
    left_ -= 4;
    return true;
  }

  bool TakeU64(uint64_t *value) {
    if (left_ < 8) return false;
    *value = LoadU64(at_);
    at_ += 8;
    left_ -= 8;
    return true;
  }

  bool TakeBytes(std::string_view *bytes) {
    uint32_t length;
    // Comparing the length with left_ keeps the view inside the span.
    if (!TakeU32(&length) || length > left_) return false;
    *bytes = std::string_view(reinterpret_cast<const char *>(at_), length);
    at_ += length;
    left_ -= length;
    return true;
  }

  // A count of members, each at least one byte: more than the bytes left
  // is damage, and never makes the decoder allocate for it.
  bool TakeCount(uint32_t *count) { return TakeU32(count) && *count <= left_; }

  CFTypeRef DecodeArray(int depth) {
    uint32_t count;
    if (!TakeCount(&count)) return nullptr;
    // members owns each decoded value, so an early return releases those already made. pointers is
    // the plain array the create call needs.
    std::vector<CFRef<CFTypeRef>> members(count);
    std::vector<const void *> pointers(count);
    for (uint32_t i = 0; i < count; ++i) {
      members[i].reset(Decode(depth + 1));
      if (!members[i]) return nullptr;
      pointers[i] = members[i].get();
    }
    return CFArrayCreate(kCFAllocatorDefault, pointers.data(), count, &kCFTypeArrayCallBacks);
  }

  CFTypeRef DecodeDictionary(int depth) {
    uint32_t count;
    if (!TakeCount(&count)) return nullptr;
    // Keys fill slots 0 to count-1 and values fill count to 2*count-1. Widening to size_t keeps
    // 2*count from wrapping in 32 bits.
    std::vector<CFRef<CFTypeRef>> members(2 * size_t{count});
    std::vector<const void *> pointers(2 * size_t{count});
    std::string_view previous;
    for (uint32_t i = 0; i < count; ++i) {
      std::string_view key;
      // Ascending and unique, as the encoder writes them: anything else is
      // not this encoding.
      if (!TakeBytes(&key) || (i > 0 && !(previous < key))) return nullptr;
      previous = key;
      members[i].reset(CFStringCreateWithBytes(
          kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(key.data()),
          static_cast<CFIndex>(key.size()), kCFStringEncodingUTF8, false));
      members[count + i].reset(Decode(depth + 1));
      if (!members[i] || !members[count + i]) return nullptr;
      pointers[i] = members[i].get();
      pointers[count + i] = members[count + i].get();
    }
    // pointers.data() + count is where the values begin.
    return CFDictionaryCreate(kCFAllocatorDefault, pointers.data(), pointers.data() + count, count,
                              &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  }

  const unsigned char *at_;
  size_t left_;
};

}  // namespace

bool Utf8OfString(CFStringRef string, std::string *buffer, std::string_view *utf8) {
  const CFIndex units = CFStringGetLength(string);
  // On this fast path, the string's unit count is used as the byte length of the direct storage.
  if (const char *direct = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) {
    *utf8 = std::string_view(direct, static_cast<size_t>(units));
    return true;
  }
  // capacity is an upper bound, and used gives the bytes actually written; "é" is one unit but two
  // bytes.
  const CFIndex capacity = CFStringGetMaximumSizeForEncoding(units, kCFStringEncodingUTF8);
  // A negative size means the maximum could not be computed.
  if (capacity < 0) return false;
  buffer->resize(static_cast<size_t>(capacity));
  CFIndex used = 0;
  const CFIndex converted =
      CFStringGetBytes(string, CFRangeMake(0, units), kCFStringEncodingUTF8, 0, false,
                       reinterpret_cast<UInt8 *>(buffer->data()), capacity, &used);
  // An unpaired surrogate stops the conversion early.
  if (converted != units) return false;
  *utf8 = std::string_view(buffer->data(), static_cast<size_t>(used));
  return true;
}

OSStatus AppendEncodedValue(CFTypeRef value, std::vector<unsigned char> *out, int containers) {
  try {
    // containers is the starting depth, so a value inside containers the caller writes itself gets
    // that many fewer levels.
    return Encoder(out).Encode(value, containers);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

OSStatus AppendEncodedHead(EncodedContainer container, size_t count,
                           std::vector<unsigned char> *out) {
  try {
    // Only the head is written, and the caller must then append exactly count members.
    return Encoder(out).PutHead(container == EncodedContainer::kArray ? kArray : kDictionary,
                                count);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

OSStatus AppendEncodedKey(std::string_view utf8, std::vector<unsigned char> *out) {
  try {
    // This writes the key the same way EncodeDictionary does, as a length and bytes with no tag.
    return Encoder(out).PutBytes(utf8.data(), utf8.size());
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

CFTypeRef CopyDecodedValue(const unsigned char *bytes, size_t size) {
  try {
    Decoder decoder(bytes, size);
    // Adopt takes over the reference that Decode returns, so a rejected value is released here.
    auto value = CFRef<CFTypeRef>::Adopt(decoder.Decode(0));
    // A valid value followed by even one extra byte answers null.
    return value && decoder.finished() ? value.release() : nullptr;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

}  // namespace tolvan::prefs
