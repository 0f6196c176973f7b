/*
 * Builds the change summary of a preferences request: each key the request writes and each key
 * listed under kKeysToRemoveKey becomes one change, checked as the command checks them, ordered by
 * key, and at most kSummaryPairs of them are described as a kind plus text cut to the summary's
 * byte bounds. SummarizeRequest works on a parsed dictionary and a digest it is given;
 * SummarizeRequestPayload parses the frame payload itself, digests its raw bytes with SHA-256 and
 * returns the encoded wire form. Both turn an allocation failure into memFullErr. Because the same
 * steps run in the summary child and again after the grant, their encoded results can be compared
 * as strings.
 */
#include "sec/request_summary.hpp"

#include <algorithm>
#include <new>
#include <vector>

#include "platform/cf/cf_array.h"
#include "platform/cf/cf_data.h"
#include "platform/cf/cf_number.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/cf/cf_string.h"
#include "platform/cf/iso8601_date.hpp"
#include "platform/cf/number_text.hpp"
#include "sec/dictionary_frame.hpp"
#include "sec/product_preferences.h"
#include "sec/reserved_keys.h"

namespace tolvan {
namespace {

using auth::SummaryPair;
using auth::SummaryValueKind;

// One change: a key to write with its value, or a key to remove (null
// value).
struct Change {
  CFStringRef key;
  CFTypeRef value;
};

// The first characters of a string in UTF-8, one more byte than the bound
// so that CutText can tell a text that is exactly as long from a longer
// one; a string may be as long as the request.
std::string TextOf(CFStringRef string, size_t bound) {
  const CFIndex characters = static_cast<CFIndex>(bound) + 1;
  // Four bytes per UTF-16 unit covers the longest UTF-8 form of any character; a bound of 64 reads
  // up to 65 units into 260 bytes.
  std::string bytes(static_cast<size_t>(characters) * 4, '\0');
  CFIndex used = 0;
  // Clamping to the string's length keeps a short string from being read past its end.
  const CFRange range = {0, std::min(CFStringGetLength(string), characters)};
  (void)CFStringGetBytes(string, range, kCFStringEncodingUTF8, '?', false,
                         reinterpret_cast<UInt8 *>(bytes.data()),
                         static_cast<CFIndex>(bytes.size()), &used);
  // Only the bytes actually converted are kept; characters that do not fit the buffer are simply
  // left off.
  bytes.resize(static_cast<size_t>(used));
  return bytes;
}

std::string NumberText(CFNumberRef number) {
  char text[kNumberTextCapacity];
  if (CFNumberIsFloatType(number)) {
    double real = 0;
    (void)CFNumberGetValue(number, kCFNumberFloat64Type, &real);
    return std::string(text, FormatReal(real, text));
  }
  int64_t integer = 0;
  // CFNumberGetValue fails for a value that does not fit a signed 64-bit integer, such as one
  // above INT64_MAX, which is then read as unsigned.
  if (CFNumberGetValue(number, kCFNumberSInt64Type, &integer)) {
    return std::string(text, FormatInteger(integer, text));
  }
  uint64_t large = 0;
  (void)CFNumberGetValue(number, kTolvanNumberUInt64Type, &large);
  return std::string(text, FormatInteger(large, text));
}

SummaryPair DescribeChange(const Change &change) {
  SummaryPair pair;
  pair.key = TextOf(change.key, auth::kSummaryKeyBytes);
  pair.keyCut = auth::CutText(&pair.key, auth::kSummaryKeyBytes);
  const CFTypeRef value = change.value;
  // A removal has no value, so no type is asked of a null reference.
  const CFTypeID type = value == nullptr ? 0 : CFGetTypeID(value);
  if (value == nullptr) {
    pair.kind = SummaryValueKind::kRemoved;
    return pair;
  }
  if (type == CFStringGetTypeID()) {
    pair.kind = SummaryValueKind::kString;
    pair.value = TextOf(static_cast<CFStringRef>(value), auth::kSummaryValueBytes);
  } else if (type == CFNumberGetTypeID()) {
    pair.kind = SummaryValueKind::kNumber;
    pair.value = NumberText(static_cast<CFNumberRef>(value));
  } else if (type == CFBooleanGetTypeID()) {
    pair.kind = SummaryValueKind::kBoolean;
    pair.value = CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "true" : "false";
  } else if (type == CFDateGetTypeID()) {
    pair.kind = SummaryValueKind::kDate;
    char date[kIso8601DateLength];
    // A date that cannot be formatted leaves the value empty, still marked as a date.
    if (FormatIso8601Date(CFDateGetAbsoluteTime(static_cast<CFDateRef>(value)), date)) {
      pair.value.assign(date, kIso8601DateLength);
    }
  } else if (type == CFDataGetTypeID()) {
    // Data, arrays and dictionaries are shown by their size or count only, never their contents.
    pair.kind = SummaryValueKind::kData;
    pair.value = std::to_string(CFDataGetLength(static_cast<CFDataRef>(value)));
  } else if (type == CFArrayGetTypeID()) {
    pair.kind = SummaryValueKind::kArray;
    pair.value = std::to_string(CFArrayGetCount(static_cast<CFArrayRef>(value)));
  } else {
    pair.kind = SummaryValueKind::kDictionary;
    pair.value = std::to_string(CFDictionaryGetCount(static_cast<CFDictionaryRef>(value)));
  }
  // Removals returned before this point, so only written values are cut.
  pair.valueCut = auth::CutText(&pair.value, auth::kSummaryValueBytes);
  return pair;
}

// The keys to remove, checked as the command checks them.
OSStatus AddRemovals(CFDictionaryRef request, CFTypeRef keys, std::vector<Change> *changes) {
  if (CFGetTypeID(keys) != CFArrayGetTypeID()) return paramErr;
  const auto array = static_cast<CFArrayRef>(keys);
  const CFIndex count = CFArrayGetCount(array);
  // An over-long list is refused before any element is looked at.
  if (count > kMostKeysToRemove) return paramErr;
  for (CFIndex i = 0; i < count; ++i) {
    const void *key = CFArrayGetValueAtIndex(array, i);
    // A key both written and removed by the same request is refused, so no key appears twice among
    // the changes.
    if (CFGetTypeID(key) != CFStringGetTypeID() || CFDictionaryContainsKey(request, key)) {
      return paramErr;
    }
    changes->push_back({static_cast<CFStringRef>(key), nullptr});
  }
  return noErr;
}

OSStatus CollectChanges(CFDictionaryRef request, std::vector<Change> *changes) {
  const CFIndex count = CFDictionaryGetCount(request);
  std::vector<const void *> keys(static_cast<size_t>(count));
  std::vector<const void *> values(static_cast<size_t>(count));
  CFDictionaryGetKeysAndValues(request, keys.data(), values.data());
  // Only the written pairs are reserved for; removals may grow the vector further.
  changes->reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (CFGetTypeID(keys[i]) != CFStringGetTypeID()) return paramErr;
    // The removal list's own key is never a change itself, only its elements are.
    if (CFEqual(keys[i], kKeysToRemoveKey)) {
      const OSStatus status = AddRemovals(request, values[i], changes);
      if (status != noErr) return status;
      continue;
    }
    changes->push_back({static_cast<CFStringRef>(keys[i]), values[i]});
  }
  return noErr;
}

OSStatus Summarize(CFDictionaryRef request, const Sha256Digest &digest,
                   auth::ChangeSummary *summary) {
  std::vector<Change> changes;
  OSStatus status = CollectChanges(request, &changes);
  if (status != noErr) return status;
  // The order a person reads is the keys', not the dictionary's hash order,
  // and the same in the child and after the grant.
  const size_t listed = std::min(changes.size(), auth::kSummaryPairs);
  // Only the listed prefix is ordered; with 30 changes and a bound of 8, count says 30 and eight
  // sorted pairs are described.
  std::partial_sort(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(listed),
                    changes.end(), [](const Change &a, const Change &b) {
                      // Flags 0 make the comparison literal and case-sensitive, so both processes
                      // order the keys identically.
                      return CFStringCompare(a.key, b.key, 0) == kCFCompareLessThan;
                    });
  summary->domain = kProductPreferencesIDString;
  summary->count = static_cast<uint32_t>(changes.size());
  summary->digest = digest;
  // Clearing keeps a reused summary from carrying pairs of an earlier request.
  summary->pairs.clear();
  for (size_t i = 0; i < listed; ++i) summary->pairs.push_back(DescribeChange(changes[i]));
  return noErr;
}

}  // namespace

OSStatus SummarizeRequest(CFDictionaryRef request, const Sha256Digest &digest,
                          auth::ChangeSummary *summary) noexcept {
  // Growth of the vectors and strings may throw std::bad_alloc, which must not leave this noexcept
  // function.
  try {
    return Summarize(request, digest, summary);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

OSStatus SummarizeRequestPayload(const HeapBuffer &payload, std::string *wire) noexcept {
  CFRef<CFDictionaryRef> request;
  // A payload that does not parse returns its status before anything is digested.
  OSStatus status = ParseFramePayload(payload, request.out());
  if (status != noErr) return status;
  try {
    auth::ChangeSummary summary;
    // The digest covers the raw payload bytes, tying the summary to exactly the bytes that were
    // read.
    status = Summarize(request.get(), Sha256(payload.data(), payload.size()), &summary);
    if (status == noErr) *wire = auth::EncodeChangeSummary(summary);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
  return status;
}

}  // namespace tolvan
