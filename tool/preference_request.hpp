// The helper tool's requests, read once into one type. A request dictionary
// is one of three:
//   a write: preference keys (strings) to values, and under
//     kKeysToRemoveKey at most kMostKeysToRemove keys to remove, none of
//     them also written;
//   a history read: kHistoryKey (true, or the one key whose records are
//     read), with kHistoryBeforeKey and kHistoryLimitKey at most beside it;
//   a revert: kRevertRecordKey (a record id), with kRevertForceKey at most
//     beside it
// (sec/reserved_keys.h). Anything else is malformed. The request reading
// child, the question and the command all read a request through
// ReadPreferenceRequest, so that what is asked about is what is done.
#ifndef TOLVAN_TOOL_PREFERENCE_REQUEST_HPP
#define TOLVAN_TOOL_PREFERENCE_REQUEST_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/cf/cf_string.h"
#include "platform/prefs/preference_history.hpp"

namespace tolvan::tool {

enum class RequestKind { kWrite, kHistory, kRevert };

// Borrows from the dictionary it was read from, which must outlive it.
struct PreferenceRequest {
  RequestKind kind = RequestKind::kWrite;
  // A write: its pairs, string keys to values (the request itself when it
  // lists no removals).
  CFRef<CFDictionaryRef> pairs;
  std::vector<CFStringRef> removals;
  // A history read: the key whose records are read (null: every record),
  // below which record id (0: from the newest), at most how many.
  CFStringRef history_key = nullptr;
  uint64_t before = 0;
  size_t limit = prefs::kMostHistoryPage;
  // A revert: the record whose values before are written back, and whether
  // keys changed since are overwritten.
  uint64_t record = 0;
  bool force = false;
};

// noErr with *out filled, -50 for a malformed request, -108.
[[nodiscard]] OSStatus ReadPreferenceRequest(CFDictionaryRef request,
                                             PreferenceRequest *out) noexcept;

}  // namespace tolvan::tool

#endif
