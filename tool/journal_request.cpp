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

namespace {

using tolvan::CFRef;

// Room in the reply's frame for its own keys and the error number.
constexpr CFIndex kReplyMargin = 4096;

}  // namespace

extern "C" OSStatus CheckJournalRequest(CFDictionaryRef request) {
  const CFTypeRef history = CFDictionaryGetValue(request, kHistoryKey);
  if (history != nullptr) {
    const bool filter_ok = history == kCFBooleanTrue || CFGetTypeID(history) == CFStringGetTypeID();
    return filter_ok && CFDictionaryGetCount(request) == 1 ? noErr : paramErr;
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

bool ChangesKey(CFDictionaryRef record, CFTypeRef key) {
  const auto changes = static_cast<CFArrayRef>(CFDictionaryGetValue(
      record, TolvanCFStringMakeConstant(tolvan::prefs::kRecordChangesKey)));
  for (CFIndex i = 0; i < CFArrayGetCount(changes); ++i) {
    const auto change = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(changes, i));
    if (CFEqual(CFDictionaryGetValue(change, TolvanCFStringMakeConstant(
                                                 tolvan::prefs::kChangeKeyKey)),
                key)) {
      return true;
    }
  }
  return false;
}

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

// The records (oldest first) that match the filter, newest first, as many
// as one frame holds.
OSStatus MakeHistoryReply(CFArrayRef records, CFTypeRef filter, CFDictionaryRef *response) {
  auto shown = CFRef<CFMutableArrayRef>::Adopt(
      CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  if (!shown) return memFullErr;
  CFIndex room = kDictionaryFrameMaxLength - kReplyMargin;
  int64_t left_out = 0;
  for (CFIndex i = CFArrayGetCount(records); i-- > 0;) {
    const auto record = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(records, i));
    if (filter != kCFBooleanTrue && !ChangesKey(record, filter)) continue;
    const CFIndex size = left_out == 0 ? XMLSize(record) : room + 1;
    if (size < 0) return memFullErr;
    if (size > room) {
      ++left_out;
      continue;
    }
    room -= size;
    if (!CFArrayAppendValue(shown.get(), record)) return memFullErr;
  }
  auto count = CFRef<CFNumberRef>::Adopt(
      CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &left_out));
  if (!count) return memFullErr;
  *response = CreateReply(kHistoryKey, shown.get(), left_out != 0 ? kHistoryLeftOutKey : nullptr,
                          count.get());
  return *response != nullptr ? noErr : memFullErr;
}

// The only code of these requests that runs as root, real user included
// so the caller cannot signal it halfway; root is given up for good after.
OSStatus ServeAsRoot(AuthorizationRef authorization, CFDictionaryRef request,
                     CFRef<CFArrayRef> *result) {
  // Named before the scope, whose real user is root.
  const tolvan::prefs::ChangeAuthor author = ChangeAuthorOf(authorization);
  OSStatus status = noErr;
  {
    tolvan::RootScope asRoot(tolvan::RootOperation::kSaveStore,
                             tolvan::RootReach::kRealAndEffective);
    if (CFDictionaryContainsKey(request, kHistoryKey)) {
      status = tolvan::prefs::CopyHistory(kProductPreferencesID, result->out());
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
    OSStatus status = ServeAsRoot(authorization, request, &result);
    if (CFDictionaryContainsKey(request, kHistoryKey)) {
      if (status != noErr) return status;
      return MakeHistoryReply(result.get(), CFDictionaryGetValue(request, kHistoryKey), response);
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
