#include "platform/prefs/indexed_values.hpp"

#include <algorithm>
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
  auto all = CFRef<CFMutableDictionaryRef>::Adopt(
      CFDictionaryCreateMutable(kCFAllocatorDefault, view.pair_count(),
                                &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!all) return ENOMEM;
  const IndexRead read = view.VisitPairs([&all](const IndexPair &pair) {
    auto key = CFRef<CFStringRef>::Adopt(CreateKeyString(pair));
    auto value = CFRef<CFTypeRef>::Adopt(CopyPairValue(pair));
    return key && value && CFDictionarySetValue(all.get(), key.get(), value.get());
  });
  if (read != IndexRead::kFound) return kDamaged;
  *pairs = all.release();
  return noErr;
}

OSStatus CopyIndexedKeys(const IndexView &view, CFArrayRef *keys) {
  std::vector<IndexPair> pairs;
  pairs.reserve(view.pair_count());
  const IndexRead read = view.VisitPairs([&pairs](const IndexPair &pair) {
    pairs.push_back(pair);
    return true;
  });
  if (read != IndexRead::kFound) return kDamaged;
  // Byte order of UTF-8 is the order of code points, the dictionaries'.
  std::sort(pairs.begin(), pairs.end(),
            [](const IndexPair &a, const IndexPair &b) { return a.key < b.key; });
  auto all = CFRef<CFMutableArrayRef>::Adopt(
      CFArrayCreateMutable(kCFAllocatorDefault, view.pair_count(), &kCFTypeArrayCallBacks));
  if (!all) return ENOMEM;
  for (const IndexPair &pair : pairs) {
    auto key = CFRef<CFStringRef>::Adopt(CreateKeyString(pair));
    if (!key || !CFArrayAppendValue(all.get(), key.get())) return kDamaged;
  }
  *keys = all.release();
  return noErr;
}

}  // namespace tolvan::prefs
