/*
 * Turns a request dictionary into length-prefixed bytes and back. CollectPairs takes the string
 * keys out as UTF-8 and sorts them so that equal dictionaries give equal bytes. Encode writes the
 * header with a zero length, appends each pair, then patches the length in. Decode walks the bytes
 * with Reader and refuses any short read, any unsorted or repeated key, and any trailing byte. The
 * public wrappers turn an allocation failure into memFullErr.
 */
#include "sec/tool_side/request_encoding.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/cf/cf_ref.hpp"
#include "platform/cf/cf_string.h"
#include "platform/prefs/preference_value_encoding.hpp"

namespace tolvan {
namespace {

constexpr char kMagic[4] = {'T', 'V', 'R', '1'};
// The magic plus the length word make 8 bytes; the pair count follows them.
constexpr size_t kHeadBytes = sizeof kMagic + 4;

void PutWord(uint32_t value, std::string *out) {
  // Least significant byte first: 0x01020304 is written as 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>(value >> shift));
}

struct Pair {
  std::string key;
  // Borrowed from the request dictionary, which must outlive the pair.
  CFTypeRef value;
};

OSStatus CollectPairs(CFDictionaryRef request, std::vector<Pair> *pairs) {
  const auto count = static_cast<size_t>(CFDictionaryGetCount(request));
  std::vector<const void *> keys(count), values(count);
  CFDictionaryGetKeysAndValues(request, keys.data(), values.data());
  std::string scratch;
  pairs->reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string_view utf8;
    if (CFGetTypeID(keys[i]) != CFStringGetTypeID() ||
        !prefs::Utf8OfString(static_cast<CFStringRef>(keys[i]), &scratch, &utf8)) {
      // One key that is not a string, or that Utf8OfString cannot convert, refuses the whole
      // request.
      return paramErr;
    }
    pairs->push_back({std::string(utf8), values[i]});
  }
  // Sorts by the bytes of the UTF-8 keys, the order that Decode's strict key > previous check
  // demands.
  std::sort(pairs->begin(), pairs->end(),
            [](const Pair &a, const Pair &b) { return a.key < b.key; });
  return noErr;
}

OSStatus Encode(CFDictionaryRef request, std::string *out) {
  std::vector<Pair> pairs;
  OSStatus error = CollectPairs(request, &pairs);
  if (error != noErr) return error;
  const size_t start = out->size();
  out->append(kMagic, sizeof kMagic);
  // Patched in at the end, because the size is known only after every value is encoded.
  PutWord(0, out);  // the length, once known
  PutWord(static_cast<uint32_t>(pairs.size()), out);
  std::vector<unsigned char> value;
  for (const Pair &pair : pairs) {
    value.clear();
    error = prefs::AppendEncodedValue(pair.value, &value);
    if (error == EINVAL) return paramErr;
    if (error != noErr) return error;
    // Checked before appending, with 8 for the two length words, so the bytes written from start
    // never pass kMostEncodedRequestBytes.
    if (out->size() - start + 8 + pair.key.size() + value.size() > kMostEncodedRequestBytes) {
      return paramErr;
    }
    PutWord(static_cast<uint32_t>(pair.key.size()), out);
    out->append(pair.key);
    PutWord(static_cast<uint32_t>(value.size()), out);
    out->append(reinterpret_cast<const char *>(value.data()), value.size());
  }
  // Counts everything after the length word, the pair count included, so an empty dictionary gives
  // 4.
  const auto rest = static_cast<uint32_t>(out->size() - start - kHeadBytes);
  for (size_t i = 0; i < 4; ++i) (*out)[start + sizeof kMagic + i] = static_cast<char>(rest >> (8 * i));
  return noErr;
}

// Reads the canonical form front to back; any read past the end fails.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool Word(uint32_t *value) {
    if (bytes_.size() < 4) return false;
    *value = 0;
    for (size_t i = 0; i < 4; ++i) *value |= uint32_t(static_cast<uint8_t>(bytes_[i])) << (8 * i);
    bytes_.remove_prefix(4);
    return true;
  }

  bool Counted(std::string_view *out) {
    uint32_t size = 0;
    if (!Word(&size) || bytes_.size() < size) return false;
    *out = bytes_.substr(0, size);
    bytes_.remove_prefix(size);
    return true;
  }

  size_t left() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

OSStatus Decode(std::string_view bytes, CFDictionaryRef *request) {
  // The smallest form is the magic, the length and the count: 12 bytes.
  if (bytes.size() < kHeadBytes + 4 || bytes.size() > kMostEncodedRequestBytes ||
      std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return paramErr;
  }
  Reader reader(bytes.substr(sizeof kMagic));
  uint32_t rest = 0, count = 0;
  // Each pair takes at least its two length words, so count may be at most left / 8, and a forged
  // count cannot size a large dictionary.
  if (!reader.Word(&rest) || rest != reader.left() || !reader.Word(&count) ||
      count > reader.left() / 8) {
    return paramErr;
  }
  auto dictionary = CFRef<CFMutableDictionaryRef>::Adopt(
      CFDictionaryCreateMutable(kCFAllocatorDefault, static_cast<CFIndex>(count),
                                &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!dictionary) return memFullErr;
  std::string_view previous;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view key, value;
    // key <= previous refuses both out-of-order and repeated keys, which keeps one byte form per
    // request.
    if (!reader.Counted(&key) || !reader.Counted(&value) || (i > 0 && key <= previous)) {
      return paramErr;
    }
    previous = key;
    auto string = CFRef<CFStringRef>::Adopt(CFStringCreateWithBytes(
        kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(key.data()),
        static_cast<CFIndex>(key.size()), kCFStringEncodingUTF8, false));
    auto object = CFRef<CFTypeRef>::Adopt(prefs::CopyDecodedValue(
        reinterpret_cast<const unsigned char *>(value.data()), value.size()));
    // A key that is not UTF-8, or a value that CopyDecodedValue refuses, makes the whole form
    // malformed.
    if (!string || !object) return paramErr;
    CFDictionarySetValue(dictionary.get(), string.get(), object.get());
  }
  // Pairs that end before the stated length leave bytes over, and those are refused.
  if (reader.left() != 0) return paramErr;
  *request = dictionary.release();
  return noErr;
}

}  // namespace

OSStatus EncodeRequest(CFDictionaryRef request, std::string *out) noexcept {
  try {
    return Encode(request, out);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

OSStatus DecodeRequest(std::string_view bytes, CFDictionaryRef *request) noexcept {
  try {
    return Decode(bytes, request);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

}  // namespace tolvan
