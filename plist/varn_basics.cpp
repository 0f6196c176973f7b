/*
 * Implements the basic property-list helpers on CoreFoundation's default allocator. VarnAllocate
 * and VarnDeallocate serve raw blocks, and PointerBuffer wraps them so the temporary pointer lists
 * used to turn a dictionary into an array, or two arrays into a dictionary, are given back on
 * every return path. Each Create helper writes its result to the out parameter and turns a null
 * result into a status with VarnError. String conversion measures the bytes first, then converts
 * into a buffer one byte longer for the terminator.
 */
#include "plist/varn_basics.h"

#include <utility>

#include "platform/base/heap_buffer.hpp"
#include "platform/cf/cf_number.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/cf/dictionary_merge.hpp"
#include "plist/varn_shared.h"

namespace {

// A temporary array of count pointers from the default CoreFoundation
// allocator (VarnAllocate's zero-size rule), given back on every path.
class PointerBuffer {
 public:
  // Asks for count pointers' worth of bytes; a count of 0 still gets a 1-byte block, so an empty
  // dictionary passes the bool test. A failed allocation leaves values_ null, which operator bool
  // reports and the destructor skips.
  [[nodiscard]] static PointerBuffer Allocate(CFIndex count) noexcept {
    PointerBuffer buffer;
    void *block = nullptr;
    (void)VarnAllocate(count * static_cast<CFIndex>(sizeof(void *)), &block);
    buffer.values_ = static_cast<const void **>(block);
    return buffer;
  }
  // The moved-from buffer is left null, so exactly one destructor gives the block back.
  PointerBuffer(PointerBuffer &&other) noexcept
      : values_(std::exchange(other.values_, nullptr)) {}
  PointerBuffer(const PointerBuffer &) = delete;
  PointerBuffer &operator=(const PointerBuffer &) = delete;
  PointerBuffer &operator=(PointerBuffer &&) = delete;
  ~PointerBuffer() { VarnDeallocate(values_); }

  const void **values() const noexcept { return values_; }
  explicit operator bool() const noexcept { return values_ != nullptr; }

 private:
  // Private, so a buffer only comes from Allocate.
  PointerBuffer() noexcept = default;
  const void **values_ = nullptr;
};

enum class DictionaryPart { kKeys, kValues };

// Fills the buffer with only the requested part (the other pointer is null), then CFArrayCreate
// retains each element through kCFTypeArrayCallBacks, so the buffer can go on return; {a:1, b:2}
// with kValues gives [1, 2] in enumeration order.
OSStatus CreateArrayOfDictionaryPart(CFDictionaryRef dictionary, DictionaryPart part,
                                     CFArrayRef *array) {
  const CFIndex count = CFDictionaryGetCount(dictionary);
  PointerBuffer buffer = PointerBuffer::Allocate(count);
  if (!buffer) return memFullErr;
  CFDictionaryGetKeysAndValues(dictionary, part == DictionaryPart::kKeys ? buffer.values() : nullptr,
                               part == DictionaryPart::kValues ? buffer.values() : nullptr);
  *array = CFArrayCreate(kCFAllocatorDefault, buffer.values(), count, &kCFTypeArrayCallBacks);
  // *array is written on both outcomes, null when the array was not created.
  return VarnError(*array);
}

}  // namespace

CFTypeRef VarnRetain(CFTypeRef value) {
  if (value != nullptr) CFRetain(value);
  return value;
}

OSStatus VarnAllocate(CFIndex size, void **block) {
  *block = CFAllocatorAllocate(kCFAllocatorDefault, size == 0 ? 1 : size, 0);
  return *block != nullptr ? noErr : memFullErr;
}

void VarnDeallocate(void *block) {
  if (block != nullptr) CFAllocatorDeallocate(kCFAllocatorDefault, block);
}

OSStatus VarnDictionaryCreateMutable(CFMutableDictionaryRef *dictionary) {
  *dictionary = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                          &kCFTypeDictionaryValueCallBacks);
  return VarnError(*dictionary);
}

OSStatus VarnStringCopyCString(CFStringRef string, CFStringEncoding encoding, char **cString) {
  const CFRange whole = CFRangeMake(0, CFStringGetLength(string));
  CFIndex byteCount = 0;
  (void)CFStringGetBytes(string, whole, encoding, 0, false, nullptr, 0, &byteCount);
  // One byte more for the terminator: "abc" in UTF-8 measures 3 and allocates 4.
  tolvan::HeapBuffer buffer = tolvan::HeapBuffer::Allocate(static_cast<size_t>(byteCount) + 1);
  *cString = nullptr;
  if (!buffer) return memFullErr;
  const CFIndex converted =
      CFStringGetBytes(string, whole, encoding, 0, false, buffer.data(), byteCount, &byteCount);
  // With no loss byte the conversion stops at the first character the encoding cannot hold, so
  // fewer characters than the length means failure; the buffer is given back on return.
  if (converted != whole.length) return kVarnBadValueErr;
  // byteCount now holds the bytes the second pass actually wrote.
  buffer.data()[byteCount] = 0;
  *cString = reinterpret_cast<char *>(buffer.release());
  return noErr;
}

OSStatus VarnDictionarySetNumber(CFMutableDictionaryRef dictionary, CFTypeRef key, long value) {
  // The CFRef gives back the Create reference on return; the dictionary keeps its own retain from
  // the CFType value callbacks.
  auto number = tolvan::CFRef<CFNumberRef>::Adopt(
      CFNumberCreate(kCFAllocatorDefault, kCFNumberLongType, &value));
  if (!number) return coreFoundationUnknownErr;
  return CFDictionarySetValue(dictionary, key, number.get()) ? noErr : memFullErr;
}

OSStatus VarnArrayCreateWithDictionaryKeys(CFDictionaryRef dictionary, CFArrayRef *array) {
  return CreateArrayOfDictionaryPart(dictionary, DictionaryPart::kKeys, array);
}

OSStatus VarnArrayCreateWithDictionaryValues(CFDictionaryRef dictionary, CFArrayRef *array) {
  return CreateArrayOfDictionaryPart(dictionary, DictionaryPart::kValues, array);
}

OSStatus VarnDictionaryCreateWithArrayOfKeysAndValues(CFArrayRef keys, CFArrayRef values,
                                                      CFDictionaryRef *dictionary) {
  const CFIndex count = CFArrayGetCount(keys);
  // Mismatched counts are rejected before anything is allocated.
  if (count != CFArrayGetCount(values)) return paramErr;
  PointerBuffer keyBuffer = PointerBuffer::Allocate(count);
  if (!keyBuffer) return memFullErr;
  PointerBuffer valueBuffer = PointerBuffer::Allocate(count);
  // Returning here still gives back keyBuffer through its destructor.
  if (!valueBuffer) return memFullErr;
  // The pointers are copied without being retained; CFDictionaryCreate then retains them through
  // the CFType callbacks.
  CFArrayGetValues(keys, CFRangeMake(0, count), keyBuffer.values());
  CFArrayGetValues(values, CFRangeMake(0, count), valueBuffer.values());
  *dictionary = CFDictionaryCreate(kCFAllocatorDefault, keyBuffer.values(), valueBuffer.values(),
                                   count, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
  return VarnError(*dictionary);
}

OSStatus VarnDictionaryMerge(CFMutableDictionaryRef destination, CFDictionaryRef source) {
  // A false result from SetValuesFrom is reported as memFullErr.
  return tolvan::cf::SetValuesFrom(destination, source) ? noErr : memFullErr;
}
