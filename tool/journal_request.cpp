#include "tool/journal_request.hpp"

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
#include "tool/request_description.hpp"
#include "unix/privilege.hpp"
#include "unix/raised_soft_limit.hpp"
#include "unix/save_limits.hpp"

namespace tolvan::tool {
namespace {

// Room in the reply's frame for its own keys and the error number.
constexpr CFIndex kReplyMargin = 4096;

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
      record.reset(prefs::CreateHistorySummary(record.get()));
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
                               record.get(), TolvanCFStringMakeConstant(prefs::kRecordIdKey))),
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
OSStatus ServeAsRoot(AuthorizationRef authorization, const PreferenceRequest &request,
                     CFRef<CFArrayRef> *result, bool *more) {
  // Named before the scope, whose real user is root.
  prefs::ChangeAuthor author = ChangeAuthorOf(authorization);
  OSStatus status = noErr;
  {
    RootScope asRoot(RootOperation::kSaveStore, RootReach::kRealAndEffective);
    JudgeHistoryRightsAsRoot(&author);
    SaveLimits limits;
    status = limits.Raise();
    if (status != noErr) {
      // Refused before anything was read or written.
    } else if (request.kind == RequestKind::kHistory) {
      status = prefs::CopyHistoryPage(kProductPreferencesID, request.before, request.limit,
                                      request.history_key, result->out(), more);
    } else {
      status = prefs::RevertRecord(kProductPreferencesID, request.record, request.force, author,
                                   result->out());
    }
  }
  TolvanUNIXGiveUpPrivilegeForGood();
  return status;
}

// A revert is logged like a write, with the keys it wrote back.
void RecordRevert(AuthorizationRef authorization, CFArrayRef keys, OSStatus status) {
  std::vector<std::string> named;
  const CFIndex count = keys != nullptr ? CFArrayGetCount(keys) : 0;
  for (CFIndex i = 0; i < count && size_t(i) < auth::kSummaryPairs; ++i) {
    named.push_back(DescribeKey(static_cast<CFStringRef>(CFArrayGetValueAtIndex(keys, i))).key);
  }
  auth::RecordChange(authorization, kProductPreferencesIDString, named,
                     static_cast<size_t>(count), status);
}

}  // namespace

OSStatus PerformJournalRequest(AuthorizationRef authorization, const PreferenceRequest &request,
                               CFDictionaryRef *response) noexcept {
  try {
    // As for a save: the journal and the store are root's own files, larger
    // than the limit that bounds what the caller sends, and so are the
    // records decoded from them until the reply has picked its few.
    RaisedSoftLimit data(RLIMIT_DATA);
    CFRef<CFArrayRef> result;
    bool more = false;
    OSStatus status = ServeAsRoot(authorization, request, &result, &more);
    if (request.kind == RequestKind::kHistory) {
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

OSStatus PreviewRevertAsRoot(uint64_t record, CFDictionaryRef *entry, CFArrayRef *changed_keys,
                             bool *values_shown) noexcept {
  try {
    prefs::ChangeAuthor reader;
    reader.uid = ActingUser();
    RaisedSoftLimit data(RLIMIT_DATA);
    // The read holds the store's lock: real user root too, so that the
    // caller, not yet granted anything, cannot stop it there and hold up
    // every save.
    RootScope asRoot(RootOperation::kSaveStore, RootReach::kRealAndEffective);
    if (!asRoot) return errAuthorizationInternal;
    JudgeHistoryRightsAsRoot(&reader);
    *values_shown = reader.administrator;
    return prefs::CopyRevertPreview(kProductPreferencesID, record, entry, changed_keys);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

}  // namespace tolvan::tool
