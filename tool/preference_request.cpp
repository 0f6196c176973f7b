/*
 * Reads a request dictionary into one PreferenceRequest. ReadPreferenceRequest picks the reader by
 * which reserved keys are present: none of the journal keys means a write, kHistoryKey means a
 * history read, and any other journal key means a revert. Each reader checks every value's type
 * and refuses any key it does not accept, by comparing the dictionary's count with the keys it
 * took. Every failure is paramErr, and an allocation failure anywhere becomes memFullErr.
 */
#include "tool/preference_request.hpp"

#include <new>

#include "platform/cf/cf_array.h"
#include "platform/cf/cf_number.h"
#include "sec/reserved_keys.h"

namespace tolvan::tool {
namespace {

bool IsString(CFTypeRef value) { return CFGetTypeID(value) == CFStringGetTypeID(); }

// A bound or force key alone still routes here away from the write reader, and then fails in
// ReadRevert, whose record count stays 0.
bool HoldsJournalKey(CFDictionaryRef request) {
  return CFDictionaryContainsKey(request, kHistoryKey) ||
         CFDictionaryContainsKey(request, kHistoryBeforeKey) ||
         CFDictionaryContainsKey(request, kHistoryLimitKey) ||
         CFDictionaryContainsKey(request, kRevertRecordKey) ||
         CFDictionaryContainsKey(request, kRevertForceKey);
}

// A whole number from 1 to most under key; absent leaves *value as it is.
// *present counts the keys seen.
bool ReadCount(CFDictionaryRef request, CFStringRef key, int64_t most, uint64_t *value,
               CFIndex *present) {
  const CFTypeRef number = CFDictionaryGetValue(request, key);
  if (number == nullptr) return true;
  // Counted before the value is checked, so the caller's key count matches the dictionary even
  // when the value is then refused.
  ++*present;
  int64_t read = 0;
  // Refuses floats even when whole (3.0), zero, negatives and values above most. It also refuses
  // numbers that CFNumberGetValue cannot convert to a signed 64-bit value without loss.
  if (CFGetTypeID(number) != CFNumberGetTypeID() || CFNumberIsFloatType(static_cast<CFNumberRef>(number)) ||
      !CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt64Type, &read) ||
      read < 1 || read > most) {
    return false;
  }
  *value = static_cast<uint64_t>(read);
  return true;
}

OSStatus ReadHistory(CFDictionaryRef request, PreferenceRequest *out) {
  const CFTypeRef filter = CFDictionaryGetValue(request, kHistoryKey);
  // kCFBooleanFalse, a number or any other type is malformed; true asks for every record.
  if (filter != kCFBooleanTrue && !IsString(filter)) return paramErr;
  out->kind = RequestKind::kHistory;
  out->history_key = filter == kCFBooleanTrue ? nullptr : static_cast<CFStringRef>(filter);
  // Starts at 1 for kHistoryKey itself. {history: true, limit: 20} gives present 2, which equals
  // the count of 2. Adding kRevertRecordKey makes the count 3 and the request malformed.
  CFIndex present = 1;
  // ReadCount writes a uint64_t while the field is size_t. When the key is absent, the copy keeps
  // the default page size.
  uint64_t limit = out->limit;
  const bool counts =
      ReadCount(request, kHistoryBeforeKey, INT64_MAX, &out->before, &present) &&
      ReadCount(request, kHistoryLimitKey, static_cast<int64_t>(prefs::kMostHistoryPage), &limit,
                &present);
  out->limit = static_cast<size_t>(limit);
  return counts && CFDictionaryGetCount(request) == present ? noErr : paramErr;
}

OSStatus ReadRevert(CFDictionaryRef request, PreferenceRequest *out) {
  CFIndex present = 0;
  // present is 0 when kRevertRecordKey is absent, for example with kRevertForceKey alone.
  if (!ReadCount(request, kRevertRecordKey, INT64_MAX, &out->record, &present) || present != 1) {
    return paramErr;
  }
  const CFTypeRef force = CFDictionaryGetValue(request, kRevertForceKey);
  if (force != nullptr && CFGetTypeID(force) != CFBooleanGetTypeID()) return paramErr;
  out->kind = RequestKind::kRevert;
  out->force = force == kCFBooleanTrue;
  // The record key plus an optional force key; any third key is malformed.
  return CFDictionaryGetCount(request) == 1 + (force != nullptr) ? noErr : paramErr;
}

// An array of at most kMostKeysToRemove strings, none of them also written
// by the request (which of the two would win is no one's guess).
OSStatus ReadRemovals(CFDictionaryRef request, CFTypeRef keys, PreferenceRequest *out) {
  if (CFGetTypeID(keys) != CFArrayGetTypeID()) return paramErr;
  const auto array = static_cast<CFArrayRef>(keys);
  const CFIndex count = CFArrayGetCount(array);
  // The bound is checked before any memory is reserved for the list.
  if (count > kMostKeysToRemove) return paramErr;
  out->removals.reserve(static_cast<size_t>(count));
  for (CFIndex i = 0; i < count; ++i) {
    const void *key = CFArrayGetValueAtIndex(array, i);
    // kKeysToRemoveKey is itself a key of the request, so naming it as a removal is also refused.
    if (!IsString(key) || CFDictionaryContainsKey(request, key)) return paramErr;
    out->removals.push_back(static_cast<CFStringRef>(key));
  }
  return noErr;
}

// The pairs as one dictionary: the request itself when it lists no
// removals.
OSStatus PairsWithoutRemovals(CFDictionaryRef request, CFTypeRef removal_list,
                              PreferenceRequest *out) {
  if (removal_list == nullptr) {
    // The retain keeps the request alive for as long as the pairs are held.
    out->pairs.reset(static_cast<CFDictionaryRef>(CFRetain(request)));
    return noErr;
  }
  auto pairs = CFRef<CFMutableDictionaryRef>::Adopt(
      CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, request));
  if (!pairs) return memFullErr;
  // The removal list is not a preference, so it is dropped from the pairs that are saved.
  CFDictionaryRemoveValue(pairs.get(), kKeysToRemoveKey);
  out->pairs.reset(pairs.release());
  return noErr;
}

// Preference keys are strings; any other key is refused before anyone is
// asked, rather than silently left out of the save.
OSStatus ReadWrite(CFDictionaryRef request, PreferenceRequest *out) {
  // Every key is checked before anything is recorded; values of any type pass here.
  const auto count = static_cast<size_t>(CFDictionaryGetCount(request));
  std::vector<const void *> keys(count);
  CFDictionaryGetKeysAndValues(request, keys.data(), nullptr);
  for (const void *key : keys) {
    if (!IsString(key)) return paramErr;
  }
  out->kind = RequestKind::kWrite;
  const CFTypeRef removal_list = CFDictionaryGetValue(request, kKeysToRemoveKey);
  if (removal_list != nullptr) {
    const OSStatus status = ReadRemovals(request, removal_list, out);
    if (status != noErr) return status;
  }
  return PairsWithoutRemovals(request, removal_list, out);
}

}  // namespace

OSStatus ReadPreferenceRequest(CFDictionaryRef request, PreferenceRequest *out) noexcept {
  try {
    *out = PreferenceRequest();
    if (!HoldsJournalKey(request)) return ReadWrite(request, out);
    if (CFDictionaryContainsKey(request, kHistoryKey)) return ReadHistory(request, out);
    return ReadRevert(request, out);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

}  // namespace tolvan::tool
