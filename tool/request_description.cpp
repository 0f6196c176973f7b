/*
 * Builds the ChangeSummary that the question, the rules and the log show, from one
 * PreferenceRequest. DescribeRequest resets the summary, stamps the domain and digest, and
 * dispatches on the kind. A write lists its pairs followed by its removals. A history read names
 * at most its key. A revert lists the before values read from its record as root through
 * PreviewRevertAsRoot. ListNamed sorts and bounds the pairs while keeping the full count. TextOf
 * and CutText keep keys and values within byte bounds. kPreferenceRequestGrammar's check and
 * describe both go through ReadPreferenceRequest.
 */
#include "tool/request_description.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "platform/cf/cf_array.h"
#include "platform/cf/cf_data.h"
#include "platform/cf/cf_number.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/cf/iso8601_date.hpp"
#include "platform/cf/number_text.hpp"
#include "sec/product_preferences.h"
#include "tool/journal_request.hpp"

namespace tolvan::tool {
namespace {

using auth::SummaryPair;
using auth::SummaryValueKind;

// One preference the request names: its key, and the value it will hold
// (null: removed).
struct Named {
  CFStringRef key;
  CFTypeRef value;
  // Set only by a revert, for keys changed after its record.
  bool changed_since = false;
};

// The first characters of a string in UTF-8, one more byte than the bound
// so that CutText can tell a text that is exactly as long from a longer
// one.
std::string TextOf(CFStringRef string, size_t bound) {
  const CFIndex characters = static_cast<CFIndex>(bound) + 1;
  // CFString lengths count UTF-16 units, and one unit never needs more than 3 UTF-8 bytes, so 4
  // bytes per unit holds the converted text. With bound 10, up to 11 units are read into a 44-byte
  // buffer.
  std::string bytes(static_cast<size_t>(characters) * 4, '\0');
  CFIndex used = 0;
  const CFRange range = {0, std::min(CFStringGetLength(string), characters)};
  (void)CFStringGetBytes(string, range, kCFStringEncodingUTF8, '?', false,
                         reinterpret_cast<UInt8 *>(bytes.data()),
                         static_cast<CFIndex>(bytes.size()), &used);
  // Only the bytes actually converted are kept.
  bytes.resize(static_cast<size_t>(used));
  return bytes;
}

std::string NumberText(CFNumberRef number) {
  char text[kNumberTextCapacity];
  // Floats are read as a double. Integers are read as signed 64-bit first, which fails only for
  // values that do not fit. Those values are then read as unsigned 64-bit.
  if (CFNumberIsFloatType(number)) {
    double real = 0;
    (void)CFNumberGetValue(number, kCFNumberFloat64Type, &real);
    return std::string(text, FormatReal(real, text));
  }
  int64_t integer = 0;
  if (CFNumberGetValue(number, kCFNumberSInt64Type, &integer)) {
    return std::string(text, FormatInteger(integer, text));
  }
  uint64_t large = 0;
  (void)CFNumberGetValue(number, kTolvanNumberUInt64Type, &large);
  return std::string(text, FormatInteger(large, text));
}

void DescribeValue(CFTypeRef value, SummaryPair *pair) {
  const CFTypeID type = CFGetTypeID(value);
  if (type == CFStringGetTypeID()) {
    pair->kind = SummaryValueKind::kString;
    pair->value = TextOf(static_cast<CFStringRef>(value), auth::kSummaryValueBytes);
  } else if (type == CFNumberGetTypeID()) {
    pair->kind = SummaryValueKind::kNumber;
    pair->value = NumberText(static_cast<CFNumberRef>(value));
  } else if (type == CFBooleanGetTypeID()) {
    pair->kind = SummaryValueKind::kBoolean;
    pair->value = CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "true" : "false";
  } else if (type == CFDateGetTypeID()) {
    pair->kind = SummaryValueKind::kDate;
    char date[kIso8601DateLength];
    // If the date cannot be formatted, the value stays empty while the kind still says date.
    if (FormatIso8601Date(CFDateGetAbsoluteTime(static_cast<CFDateRef>(value)), date)) {
      pair->value.assign(date, kIso8601DateLength);
    }
  } else if (type == CFDataGetTypeID()) {
    pair->kind = SummaryValueKind::kData;
    pair->value = std::to_string(CFDataGetLength(static_cast<CFDataRef>(value)));
  } else if (type == CFArrayGetTypeID()) {
    pair->kind = SummaryValueKind::kArray;
    pair->value = std::to_string(CFArrayGetCount(static_cast<CFArrayRef>(value)));
  } else {
    pair->kind = SummaryValueKind::kDictionary;
    pair->value = std::to_string(CFDictionaryGetCount(static_cast<CFDictionaryRef>(value)));
  }
  // Applied to every kind, though mostly string values can reach the bound.
  pair->valueCut = auth::CutText(&pair->value, auth::kSummaryValueBytes);
}

SummaryPair DescribeNamed(const Named &named) {
  SummaryPair pair = DescribeKey(named.key);
  pair.changedSince = named.changed_since;
  // A null value is a removal: for a write, a listed key; for a revert, a key the record had no
  // before value for.
  if (named.value == nullptr) {
    pair.kind = SummaryValueKind::kRemoved;
  } else {
    DescribeValue(named.value, &pair);
  }
  return pair;
}

// The first kSummaryPairs in key order (a person reads keys in order, not
// in the dictionary's), and how many there are.
void ListNamed(std::vector<Named> named, auth::ChangeSummary *summary) {
  // Only the first listed elements are sorted. With 30 named and a bound of 8, the 8 smallest keys
  // are listed in order and count is 30.
  const size_t listed = std::min(named.size(), auth::kSummaryPairs);
  std::partial_sort(named.begin(), named.begin() + static_cast<std::ptrdiff_t>(listed),
                    named.end(), [](const Named &a, const Named &b) {
                      // Options 0 give a literal, case-sensitive order.
                      return CFStringCompare(a.key, b.key, 0) == kCFCompareLessThan;
                    });
  summary->count = static_cast<uint32_t>(named.size());
  for (size_t i = 0; i < listed; ++i) summary->pairs.push_back(DescribeNamed(named[i]));
}

void DescribeWrite(const PreferenceRequest &request, auth::ChangeSummary *summary) {
  // These pairs exclude the removal list, so a removal cannot appear as a pair.
  const auto count = static_cast<size_t>(CFDictionaryGetCount(request.pairs.get()));
  std::vector<const void *> keys(count), values(count);
  CFDictionaryGetKeysAndValues(request.pairs.get(), keys.data(), values.data());
  std::vector<Named> named;
  named.reserve(count + request.removals.size());
  for (size_t i = 0; i < count; ++i) {
    named.push_back({static_cast<CFStringRef>(keys[i]), values[i]});
  }
  for (CFStringRef key : request.removals) named.push_back({key, nullptr});
  ListNamed(std::move(named), summary);
}

void DescribeHistory(const PreferenceRequest &request, auth::ChangeSummary *summary) {
  summary->action = auth::SummaryAction::kReadHistory;
  // A read of every record adds no pair.
  if (request.history_key == nullptr) return;
  summary->count = 1;
  SummaryPair pair = DescribeKey(request.history_key);
  pair.kind = SummaryValueKind::kNoValue;
  summary->pairs.push_back(std::move(pair));
}

bool Lists(CFArrayRef keys, CFTypeRef key) {
  // Membership is tested with CFArrayContainsValue, which compares by CFEqual and not by pointer.
  return CFArrayContainsValue(keys, CFRangeMake(0, CFArrayGetCount(keys)), key);
}

// The values before the record, as the revert will write them back.
OSStatus DescribeRevert(const PreferenceRequest &request, auth::ChangeSummary *summary) {
  CFRef<CFDictionaryRef> record;
  CFRef<CFArrayRef> changed;
  bool values_shown = false;
  const OSStatus status =
      PreviewRevertAsRoot(request.record, record.out(), changed.out(), &values_shown);
  if (status != noErr) return status;
  summary->action = auth::SummaryAction::kRevert;
  summary->record = request.record;
  const auto changes = static_cast<CFArrayRef>(
      CFDictionaryGetValue(record.get(), TolvanCFStringMakeConstant(prefs::kRecordChangesKey)));
  std::vector<Named> named;
  // A record without a changes array yields no pairs.
  for (CFIndex i = 0; changes != nullptr && i < CFArrayGetCount(changes); ++i) {
    const auto change = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(changes, i));
    const auto key = static_cast<CFStringRef>(
        CFDictionaryGetValue(change, TolvanCFStringMakeConstant(prefs::kChangeKeyKey)));
    const CFTypeRef before =
        CFDictionaryGetValue(change, TolvanCFStringMakeConstant(prefs::kChangeBeforeKey));
    // Entries whose key is missing or not a string are skipped rather than failing the
    // description.
    if (key == nullptr || CFGetTypeID(key) != CFStringGetTypeID()) continue;
    named.push_back({key, before, Lists(changed.get(), key)});
  }
  ListNamed(std::move(named), summary);
  // The values are the history's, which only an administrator may read:
  // anyone else is shown the keys alone (polkit's agent shows its question
  // to the one who asks, whoever authenticates).
  if (!values_shown) {
    // Keys and the changed-since flags stay visible; only the values are hidden.
    for (SummaryPair &pair : summary->pairs) {
      pair.kind = SummaryValueKind::kNoValue;
      pair.value.clear();
      pair.valueCut = false;
    }
  }
  // The pairs borrow nothing: the record may go.
  return noErr;
}

OSStatus CheckPreferenceRequest(CFDictionaryRef dictionary) noexcept {
  // The reading is discarded; only its status is reported.
  PreferenceRequest request;
  return ReadPreferenceRequest(dictionary, &request);
}

OSStatus DescribePreferenceRequest(CFDictionaryRef dictionary, const Sha256Digest &digest,
                                   auth::ChangeSummary *summary) noexcept {
  PreferenceRequest request;
  // Describes a fresh reading of the same dictionary with the same reader that the command uses.
  const OSStatus status = ReadPreferenceRequest(dictionary, &request);
  return status == noErr ? DescribeRequest(request, digest, summary) : status;
}

}  // namespace

SummaryPair DescribeKey(CFStringRef key) {
  // Only the key and its cut flag are set; callers set the kind.
  SummaryPair pair;
  pair.key = TextOf(key, auth::kSummaryKeyBytes);
  pair.keyCut = auth::CutText(&pair.key, auth::kSummaryKeyBytes);
  return pair;
}

OSStatus DescribeRequest(const PreferenceRequest &request, const Sha256Digest &digest,
                         auth::ChangeSummary *summary) noexcept {
  try {
    *summary = auth::ChangeSummary();
    summary->domain = kProductPreferencesIDString;
    summary->digest = digest;
    switch (request.kind) {
      case RequestKind::kWrite:
        DescribeWrite(request, summary);
        return noErr;
      case RequestKind::kHistory:
        DescribeHistory(request, summary);
        return noErr;
      case RequestKind::kRevert:
        return DescribeRevert(request, summary);
    }
    // Reached only by a kind value outside the enumeration.
    return paramErr;
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

// The check comes first and the description second.
const RequestGrammar kPreferenceRequestGrammar = {CheckPreferenceRequest,
                                                  DescribePreferenceRequest};

}  // namespace tolvan::tool
