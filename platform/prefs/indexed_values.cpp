/*
 * Turns an IndexView's raw pairs into property-list objects: one value looked up by key, every
 * pair as a dictionary, or every key as an array. Keys become strings from their UTF-8 bytes and
 * values are decoded from their encodings; a visit or a conversion that fails is answered as
 * EBADMSG, so the caller falls back to parsing the file.
 */
#include "platform/prefs/indexed_values.hpp"

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cf/cf_ref.hpp"
#include "platform/prefs/preference_value_encoding.hpp"

namespace tolvan::prefs {
namespace {

// A damaged index or no memory: the decoder cannot tell which, and the
// parse that follows a damaged index reports memory on its own.
constexpr OSStatus kDamaged = EBADMSG;

// Any read but kDamaged becomes noErr: in CopyIndexedValue that is a lookup that found nothing,
// with the value left null.
OSStatus StatusOf(IndexRead read) { return read == IndexRead::kDamaged ? kDamaged : noErr; }

CFTypeRef CopyPairValue(const IndexPair &pair) {
  return CopyDecodedValue(pair.value, pair.value_size);
}

}  // namespace

CFStringRef CreateKeyString(const IndexPair &pair) {
  return CFStringCreateWithBytes(kCFAllocatorDefault,
                                 reinterpret_cast<const UInt8 *>(pair.key.data()),
                                 static_cast<CFIndex>(pair.key.size()), kCFStringEncodingUTF8,
                                 false);
}

OSStatus CopyIndexedValue(const IndexView &view, CFStringRef key, CFTypeRef *value) {
  *value = nullptr;
  std::string buffer;
  std::string_view utf8;
  // A key with an unpaired surrogate is in no saved file.
  if (!Utf8OfString(key, &buffer, &utf8)) return noErr;
  IndexPair pair;
  const IndexRead read = view.Find(utf8, &pair);
  if (read != IndexRead::kFound) return StatusOf(read);
  *value = CopyPairValue(pair);
  return *value != nullptr ? noErr : kDamaged;
}

OSStatus CopyIndexedPairs(const IndexView &view, CFDictionaryRef *pairs) {
  // held owns each key and value made below and releases them on return; CFDictionaryCreate
  // retains its own references, so keys and values only borrow the raw pointers.
  std::vector<CFRef<CFTypeRef>> held;
  held.reserve(2 * size_t{view.pair_count()});
  std::vector<const void *> keys, values;
  keys.reserve(view.pair_count());
  values.reserve(view.pair_count());
  const IndexRead read = view.VisitPairs([&](const IndexPair &pair) {
    // emplace_back returns the new element, so its raw pointer is recorded; a null key or value
    // ends the visit, and the function then answers EBADMSG.
    keys.push_back(held.emplace_back(CFRef<CFTypeRef>::Adopt(CreateKeyString(pair))).get());
    values.push_back(held.emplace_back(CFRef<CFTypeRef>::Adopt(CopyPairValue(pair))).get());
    return keys.back() != nullptr && values.back() != nullptr;
  });
  if (read != IndexRead::kFound) return kDamaged;
  // The keys come in the dictionaries' own order: made in one pass.
  *pairs = CFDictionaryCreate(kCFAllocatorDefault, keys.data(), values.data(),
                              static_cast<CFIndex>(keys.size()), &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
  return *pairs != nullptr ? noErr : memFullErr;
}

OSStatus CopyIndexedKeys(const IndexView &view, CFArrayRef *keys) {
  auto all = CFRef<CFMutableArrayRef>::Adopt(
      CFArrayCreateMutable(kCFAllocatorDefault, view.pair_count(), &kCFTypeArrayCallBacks));
  if (!all) return memFullErr;
  const IndexRead read = view.VisitPairs([&all](const IndexPair &pair) {
    auto key = CFRef<CFStringRef>::Adopt(CreateKeyString(pair));
    // A key that does not convert, or a failed append, stops the visit and counts as damage.
    return key && CFArrayAppendValue(all.get(), key.get());
  });
  if (read != IndexRead::kFound) return kDamaged;
  *keys = all.release();
  return noErr;
}

}  // namespace tolvan::prefs
