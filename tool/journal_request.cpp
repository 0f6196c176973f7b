#include "tool/journal_request.h"

#include <sys/resource.h>

#include <new>
#include <string>
#include <vector>

#include "platform/auth/change_record.hpp"
#include "platform/cf/cf_array.h"
#include "platform/cf/cf_number.h"
#include "platform/cf/cf_property_list.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/prefs/preference_history.hpp"
#include "sec/dictionary_channel.h"
#include "sec/product_preferences.h"
#include "sec/reserved_keys.h"
#include "tool/change_author.hpp"
#include "unix/privilege.hpp"
#include "unix/raised_soft_limit.hpp"
#include "unix/save_limits.hpp"

namespace {

using tolvan::CFRef;

// Room in the reply's frame for its own keys and the error number.
constexpr CFIndex kReplyMargin = 4096;

}  // namespace

namespace {

// A positive integer under key, at most most; absent is fine (*value
// untouched).
bool ReadCount(CFDictionaryRef request, CFStringRef key, int64_t most, int64_t *value,
               CFIndex *present) {
  const CFTypeRef number = CFDictionaryGetValue(request, key);
  if (number == nullptr) return true;
  ++*present;
  return CFGetTypeID(number) == CFNumberGetTypeID() &&
         CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt64Type, value) &&
         *value >= 1 && *value <= most;
}

struct HistoryAsked {
  CFTypeRef filter = nullptr;
  int64_t before = 0;
  int64_t limit = static_cast<int64_t>(tolvan::prefs::kMostHistoryPage);
};

bool ReadHistoryRequest(CFDictionaryRef request, HistoryAsked *asked) {
  asked->filter = CFDictionaryGetValue(request, kHistoryKey);
  const CFTypeRef filter = asked->filter;
  CFIndex present = 1;
  const bool filter_ok = filter == kCFBooleanTrue || CFGetTypeID(filter) == CFStringGetTypeID();
  return filter_ok && ReadCount(request, kHistoryBeforeKey, INT64_MAX, &asked->before, &present) &&
         ReadCount(request, kHistoryLimitKey,
                   static_cast<int64_t>(tolvan::prefs::kMostHistoryPage), &asked->limit,
                   &present) &&
         CFDictionaryGetCount(request) == present;
}

}  // namespace

extern "C" OSStatus CheckJournalRequest(CFDictionaryRef request) {
  if (CFDictionaryContainsKey(request, kHistoryKey)) {
    HistoryAsked asked;
    return ReadHistoryRequest(request, &asked) ? noErr : paramErr;
  }
  const CFTypeRef id = CFDictionaryGetValue(request, kRevertRecordKey);
  const CFTypeRef force = CFDictionaryGetValue(request, kRevertForceKey);
  int64_t value = 0;
  if (id == nullptr || CFGetTypeID(id) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(id), kCFNumberSInt64Type, &value) || value < 1) {
    return paramErr;
  }
  if (force != nullptr && CFGetTypeID(force) != CFBooleanGetTypeID()) return paramErr;
  return CFDictionaryGetCount(request) == 1 + (force != nullptr) ? noErr : paramErr;
}

namespace {

CFIndex XMLSize(CFTypeRef value) {
  auto xml = CFRef<CFDataRef>::Adopt(CFPropertyListCreateXMLData(kCFAllocatorDefault, value));
  return xml ? CFDataGetLength(xml.get()) : -1;
}

CFDictionaryRef CreateReply(CFStringRef key, CFTypeRef value, CFStringRef other_key,
                            CFTypeRef other_value) {
  const void *keys[] = {key, other_key};
  const void *values[] = {value, other_value};
  return CFDictionaryCreate(kCFAllocatorDefault, keys, values, other_key != nullptr ? 2 : 1,
                            &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

// The page's records (newest first) as many as one frame holds: one too
// large for a frame alone, or holding text XML cannot carry, comes without
// its values; at the first that does not fit what is left, the page ends,
// and the reply says where the next one begins.
OSStatus MakeHistoryReply(CFArrayRef records, bool more, CFDictionaryRef *response) {
  auto shown = CFRef<CFMutableArrayRef>::Adopt(
      CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  if (!shown) return memFullErr;
  const CFIndex frame_room = kDictionaryFrameMaxLength - kReplyMargin;
  CFIndex room = frame_room;
  int64_t last_id = 0;
  for (CFIndex i = 0; i < CFArrayGetCount(records); ++i) {
    auto record = CFRef<CFDictionaryRef>::Retain(
        static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(records, i)));
    CFIndex size = XMLSize(record.get());
    if (size < 0 || size > frame_room) {
      record.reset(tolvan::prefs::CreateHistorySummary(record.get()));
      if (!record) return memFullErr;
      size = XMLSize(record.get());
      if (size < 0 || size > frame_room) return memFullErr;
    }
    if (size > room) {
      more = true;
      break;
    }
    room -= size;
    if (!CFArrayAppendValue(shown.get(), record.get())) return memFullErr;
    (void)CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(
                               record.get(), TolvanCFStringMakeConstant(tolvan::prefs::kRecordIdKey))),
                           kCFNumberSInt64Type, &last_id);
  }
  more = more && last_id > 1;
  auto next = CFRef<CFNumberRef>::Adopt(
      CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &last_id));
  if (!next) return memFullErr;
  *response = CreateReply(kHistoryKey, shown.get(), more ? kHistoryNextBeforeKey : nullptr,
                          next.get());
  return *response != nullptr ? noErr : memFullErr;
}

// The only code of these requests that runs as root, real user included
// so the caller cannot signal it halfway; root is given up for good after.
OSStatus ServeAsRoot(AuthorizationRef authorization, CFDictionaryRef request,
                     CFRef<CFArrayRef> *result, bool *more) {
  // Named before the scope, whose real user is root.
  tolvan::prefs::ChangeAuthor author = ChangeAuthorOf(authorization);
  OSStatus status = noErr;
  {
    tolvan::RootScope asRoot(tolvan::RootOperation::kSaveStore,
                             tolvan::RootReach::kRealAndEffective);
    JudgeHistoryRightsAsRoot(&author);
    tolvan::SaveLimits limits;
    status = limits.Raise();
    if (status != noErr) {
      // Refused before anything was read or written.
    } else if (CFDictionaryContainsKey(request, kHistoryKey)) {
      HistoryAsked asked;
      (void)ReadHistoryRequest(request, &asked);
      const CFStringRef key = asked.filter != kCFBooleanTrue
                                  ? static_cast<CFStringRef>(asked.filter)
                                  : nullptr;
      status = tolvan::prefs::CopyHistoryPage(kProductPreferencesID,
                                              static_cast<uint64_t>(asked.before),
                                              static_cast<size_t>(asked.limit), key,
                                              result->out(), more);
    } else {
      int64_t id = 0;
      (void)CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(request, kRevertRecordKey)),
                             kCFNumberSInt64Type, &id);
      const bool force = CFDictionaryGetValue(request, kRevertForceKey) == kCFBooleanTrue;
      status = tolvan::prefs::RevertRecord(kProductPreferencesID, static_cast<uint64_t>(id), force,
                                           author, result->out());
    }
  }
  TolvanUNIXGiveUpPrivilegeForGood();
  return status;
}

std::string KeyText(CFTypeRef key) {
  char text[512] = "";
  (void)CFStringGetCString(static_cast<CFStringRef>(key), text, sizeof text,
                           kCFStringEncodingUTF8);
  return text;
}

// A revert is logged like a write, with the keys it wrote back.
void RecordRevert(AuthorizationRef authorization, CFArrayRef keys, OSStatus status) {
  std::vector<std::string> named;
  const CFIndex count = keys != nullptr ? CFArrayGetCount(keys) : 0;
  for (CFIndex i = 0; i < count && size_t(i) < tolvan::auth::kRecordedKeys; ++i) {
    named.push_back(KeyText(CFArrayGetValueAtIndex(keys, i)));
  }
  tolvan::auth::RecordChange(authorization, kProductPreferencesIDString, named,
                             static_cast<size_t>(count), status);
}

}  // namespace

extern "C" Boolean IsJournalRequest(CFDictionaryRef request) {
  return CFDictionaryContainsKey(request, kHistoryKey) ||
         CFDictionaryContainsKey(request, kHistoryBeforeKey) ||
         CFDictionaryContainsKey(request, kHistoryLimitKey) ||
         CFDictionaryContainsKey(request, kRevertRecordKey) ||
         CFDictionaryContainsKey(request, kRevertForceKey);
}

extern "C" OSStatus PerformJournalRequest(AuthorizationRef authorization, CFDictionaryRef request,
                                          CFDictionaryRef *response) {
  try {
    // As for a save: the journal and the store are root's own files, larger
    // than the limit that bounds what the caller sends, and so are the
    // records decoded from them until the reply has picked its few.
    tolvan::RaisedSoftLimit data(RLIMIT_DATA);
    CFRef<CFArrayRef> result;
    bool more = false;
    OSStatus status = ServeAsRoot(authorization, request, &result, &more);
    if (CFDictionaryContainsKey(request, kHistoryKey)) {
      if (status != noErr) return status;
      return MakeHistoryReply(result.get(), more, response);
    }
    RecordRevert(authorization, status == noErr ? result.get() : nullptr, status);
    if (status == kPreferencesChangedSinceErr && result) {
      *response = CreateReply(kChangedKeysKey, result.get(), nullptr, nullptr);
    }
    return status;
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}
