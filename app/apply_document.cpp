/*
 * Turns an XML document into the dictionary that apply sends. ParseDocumentDictionary reads the
 * top level, and WhyNotAChange checks its shape. ParseApplyDocument then copies each pair of "set"
 * once WhyKeyCannotBeWritten accepts its key, puts a non-empty "remove" array under
 * kKeysToRemoveKey, and checks the whole with FitsOneRequest. FirstKeyOfRequest reads such a
 * request back to pick the key that the journal lookup uses. *error is shared by every step: a
 * non-empty reason ends the parse with an empty result.
 */
#include "app/apply_document.hpp"

#include <vector>

#include "app/import_document.hpp"
#include "app/preference_key.hpp"
#include "app/request_sender.hpp"
#include "platform/cf/cf_array.h"
#include "platform/cf/cf_data.h"
#include "platform/cf/cf_property_list.h"
#include "platform/cf/cf_string.h"
#include "sec/dictionary_channel.h"
#include "sec/reserved_keys.h"

namespace tolvan::app {
namespace {

// Null is of no type, so an absent value fails every kind check instead of reaching CFGetTypeID.
bool IsA(CFTypeRef value, CFTypeID type) { return value != nullptr && CFGetTypeID(value) == type; }

// Passing null for the values asks for the keys alone, in the dictionary's own order, which
// CoreFoundation leaves unspecified.
std::vector<const void *> KeysOf(CFDictionaryRef dictionary) {
  std::vector<const void *> keys(static_cast<size_t>(CFDictionaryGetCount(dictionary)));
  CFDictionaryGetKeysAndValues(dictionary, keys.data(), nullptr);
  return keys;
}

// Why the top level is not {"set": {...}, "remove": [...]}; "" when it is.
std::string WhyNotAChange(CFDictionaryRef top, CFTypeRef set, CFTypeRef remove) {
  // The key check runs first, so {"set": 1, "other": 2} is reported for its extra key rather than
  // for the kind of "set".
  for (const void *key : KeysOf(top)) {
    if (!CFEqual(key, CFSTR("set")) && !CFEqual(key, CFSTR("remove"))) {
      return "the dictionary holds a key other than \"set\" and \"remove\"";
    }
  }
  if (set != nullptr && !IsA(set, CFDictionaryGetTypeID())) return "\"set\" is not a dictionary";
  // With "remove" absent, a dictionary or absent "set" is a whole change; {} passes here and later
  // becomes an empty request.
  if (remove == nullptr) return "";
  if (!IsA(remove, CFArrayGetTypeID())) return "\"remove\" is not an array";
  const auto keys = static_cast<CFArrayRef>(remove);
  // The count is bounded before the per-item loop, so an over-long array is refused without
  // looking at each of its items.
  if (CFArrayGetCount(keys) > kMostKeysToRemove) {
    return "\"remove\" holds more than " + std::to_string(kMostKeysToRemove) + " keys";
  }
  for (CFIndex i = 0; i < CFArrayGetCount(keys); ++i) {
    const CFTypeRef key = CFArrayGetValueAtIndex(keys, i);
    if (!IsA(key, CFStringGetTypeID())) return "\"remove\" holds something other than a key";
    // Which of the two would win is no one's guess; the tool refuses it too.
    if (set != nullptr && CFDictionaryContainsKey(static_cast<CFDictionaryRef>(set), key)) {
      return "a key is both set and removed";
    }
  }
  return "";
}

}  // namespace

CFRef<CFDictionaryRef> ParseApplyDocument(const std::string &document, std::string *error) {
  // On failure *error is left as ParseDocumentDictionary filled it.
  const CFRef<CFDictionaryRef> document_dictionary = ParseDocumentDictionary(document, error);
  if (!document_dictionary) return {};
  const CFDictionaryRef top = document_dictionary.get();
  const CFTypeRef set = CFDictionaryGetValue(top, CFSTR("set"));
  const CFTypeRef remove = CFDictionaryGetValue(top, CFSTR("remove"));
  *error = WhyNotAChange(top, set, remove);
  if (!error->empty()) return {};

  // Built mutable so that pairs can be added one by one, and handed out at the end under the
  // immutable type.
  auto request = CFRef<CFMutableDictionaryRef>::Adopt(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!request) {
    *error = "out of memory";
    return {};
  }
  if (set != nullptr) {
    const auto pairs = static_cast<CFDictionaryRef>(set);
    for (const void *key : KeysOf(pairs)) {
      *error = WhyKeyCannotBeWritten(static_cast<CFStringRef>(key));
      if (!error->empty()) return {};
      // A failed insert is reported as out of memory.
      if (!CFDictionarySetValue(request.get(), key, CFDictionaryGetValue(pairs, key))) {
        *error = "out of memory";
        return {};
      }
    }
  }
  // An empty "remove" array adds nothing, so {"remove": []} gives an empty request, which apply
  // does not send.
  if (remove != nullptr && CFArrayGetCount(static_cast<CFArrayRef>(remove)) > 0) {
    if (!CFDictionarySetValue(request.get(), kKeysToRemoveKey, remove)) {
      *error = "out of memory";
      return {};
    }
  }
  // Size is judged on the assembled request, stored pairs and removed keys together. The bound is
  // shown in MiB by shifting out 20 bits, e.g. a bound of 2^23 bytes prints as 8.
  if (!FitsOneRequest(request.get())) {
    *error = "the change is larger than one request may be (" +
             std::to_string(kDictionaryFrameMaxLength >> 20) + " MiB of XML)";
    return {};
  }
  // request keeps and releases its own reference when it goes out of scope, so the caller gets a
  // retained one of its own.
  return CFRef<CFDictionaryRef>::Retain(request.get());
}

// A stored key wins over a removed one, and the reserved key is skipped because it holds the list
// and is no key of the user. Among several stored keys, "first" is whichever the dictionary yields
// first.
CFStringRef FirstKeyOfRequest(CFDictionaryRef request) {
  for (const void *key : KeysOf(request)) {
    if (!CFEqual(key, kKeysToRemoveKey)) return static_cast<CFStringRef>(key);
  }
  const CFTypeRef removed = CFDictionaryGetValue(request, kKeysToRemoveKey);
  // Null for an empty request, or when the reserved value is not a non-empty array.
  if (!IsA(removed, CFArrayGetTypeID()) || CFArrayGetCount(static_cast<CFArrayRef>(removed)) == 0) {
    return nullptr;
  }
  return static_cast<CFStringRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(removed), 0));
}

}  // namespace tolvan::app
