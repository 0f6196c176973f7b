/*
 * FindOwnRecord asks the helper tool for the history of one key and scans the records, newest
 * first, for the first one this process made. It stores that record's id. A record counts as ours
 * when its pid and uid match the process and its time is no earlier than since rounded down to a
 * whole second. Integer and IsOwn read fields defensively, so a malformed record is just not
 * counted as ours.
 */
#include "app/own_record.hpp"

#include <unistd.h>

#include <cmath>

#include "platform/cf/cf_array.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/prefs/preference_history.hpp"
#include "sec/reserved_keys.h"

namespace tolvan::app {
namespace {

bool Integer(CFDictionaryRef record, const char *name, int64_t *value) {
  const CFTypeRef field = CFDictionaryGetValue(record, TolvanCFStringMakeConstant(name));
  return field != nullptr && CFGetTypeID(field) == CFNumberGetTypeID() &&
         CFNumberGetValue(static_cast<CFNumberRef>(field), kCFNumberSInt64Type, value);
}

// A pid is reused, so a record of an earlier process with this pid is told
// apart by its time and its user.
bool IsOwn(CFTypeRef entry, CFAbsoluteTime since) {
  if (entry == nullptr || CFGetTypeID(entry) != CFDictionaryGetTypeID()) return false;
  const auto record = static_cast<CFDictionaryRef>(entry);
  int64_t pid = 0;
  int64_t uid = 0;
  const CFTypeRef time =
      CFDictionaryGetValue(record, TolvanCFStringMakeConstant(prefs::kRecordTimeKey));
  // since is floored because records hold whole seconds: since 100.7 becomes 100, so a record
  // stamped 100 still counts.
  return Integer(record, prefs::kRecordPidKey, &pid) && pid == getpid() &&
         Integer(record, prefs::kRecordUidKey, &uid) && uid == getuid() && time != nullptr &&
         CFGetTypeID(time) == CFDateGetTypeID() &&
         CFDateGetAbsoluteTime(static_cast<CFDateRef>(time)) >= std::floor(since);
}

}  // namespace

RequestOutcome FindOwnRecord(CFStringRef key, CFAbsoluteTime since, int64_t *id) {
  *id = 0;
  const void *keys[] = {kHistoryKey};
  const void *values[] = {key};
  auto request = CFRef<CFDictionaryRef>::Adopt(
      CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks));
  // A request that cannot be built is reported as a failed exchange with memFullErr.
  if (!request) {
    RequestOutcome outcome;
    outcome.failed_step = RequestStep::kExchange;
    outcome.status = memFullErr;
    return outcome;
  }
  CFRef<CFDictionaryRef> reply;
  RequestOutcome outcome = SendRequest(request.get(), &reply);
  if (outcome.failed_step != RequestStep::kNone) return outcome;
  const CFTypeRef records = reply ? CFDictionaryGetValue(reply.get(), kHistoryKey) : nullptr;
  // A reply without a list of records is not a failure: the outcome is returned as it came, with
  // *id still 0.
  if (records == nullptr || CFGetTypeID(records) != CFArrayGetTypeID()) return outcome;
  const auto list = static_cast<CFArrayRef>(records);
  // Newest first: the first of ours is the change just made.
  for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
    const CFTypeRef record = CFArrayGetValueAtIndex(list, i);
    if (IsOwn(record, since)) {
      (void)Integer(static_cast<CFDictionaryRef>(record), prefs::kRecordIdKey, id);
      // Only the first match is taken; older records of this process are ignored.
      break;
    }
  }
  return outcome;
}

}  // namespace tolvan::app
