#include "tool/perform_command.h"

#include <sys/resource.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/auth/change_record.hpp"
#include "platform/base/heap_buffer.hpp"
#include "platform/cf/cf_array.h"
#include "platform/prefs/preferences.hpp"
#include "sec/reserved_keys.h"
#include "tool/change_author.hpp"
#include "tool/journal_request.h"
#include "unix/privilege.hpp"
#include "unix/raised_soft_limit.hpp"
#include "unix/save_limits.hpp"

namespace {

constexpr const char kRightName[] = "system.privilege.admin";
// Interaction allowed, rights extended.
constexpr AuthorizationFlags kAuthFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights;

// Borrowed keys and values of one request, entry i of one belonging to
// entry i of the other, and the keys to remove (borrowed; null when none).
struct RequestPairs {
  tolvan::HeapBuffer keys;
  tolvan::HeapBuffer values;
  CFIndex count = 0;
  CFTypeRef keys_to_remove = nullptr;

  const void **key_array() const { return reinterpret_cast<const void **>(keys.data()); }
  const void **value_array() const { return reinterpret_cast<const void **>(values.data()); }
};

// The pairs to write, without the reserved key that lists the keys to
// remove.
OSStatus GetPairs(CFDictionaryRef request, RequestPairs *pairs) {
  pairs->count = CFDictionaryGetCount(request);
  const size_t bytes = size_t(pairs->count) * sizeof(const void *);
  pairs->keys = tolvan::HeapBuffer::Allocate(bytes);
  if (!pairs->keys) return memFullErr;
  pairs->values = tolvan::HeapBuffer::Allocate(bytes);
  if (!pairs->values) return memFullErr;
  CFDictionaryGetKeysAndValues(request, pairs->key_array(), pairs->value_array());
  for (CFIndex i = 0; i < pairs->count; ++i) {
    if (!CFEqual(pairs->key_array()[i], kKeysToRemoveKey)) continue;
    pairs->keys_to_remove = pairs->value_array()[i];
    --pairs->count;
    pairs->key_array()[i] = pairs->key_array()[pairs->count];
    pairs->value_array()[i] = pairs->value_array()[pairs->count];
    break;
  }
  return noErr;
}

// Preference keys are strings; any other key is refused before anyone is
// asked for a password, rather than silently left out of the save.
OSStatus CheckKeysAreStrings(const RequestPairs &pairs) {
  for (CFIndex i = 0; i < pairs.count; ++i) {
    if (CFGetTypeID(pairs.key_array()[i]) != CFStringGetTypeID()) return paramErr;
  }
  return noErr;
}

bool IsWritten(const RequestPairs &pairs, CFTypeRef key) {
  for (CFIndex i = 0; i < pairs.count; ++i) {
    if (CFEqual(pairs.key_array()[i], key)) return true;
  }
  return false;
}

// An array of at most kMostKeysToRemove strings, none of them also written
// by the request (which of the two would win is no one's guess); anything
// else is a malformed request, refused whole.
OSStatus CheckKeysToRemove(const RequestPairs &pairs) {
  if (pairs.keys_to_remove == nullptr) return noErr;
  if (CFGetTypeID(pairs.keys_to_remove) != CFArrayGetTypeID()) return paramErr;
  const auto keys = static_cast<CFArrayRef>(pairs.keys_to_remove);
  const CFIndex count = CFArrayGetCount(keys);
  if (count > kMostKeysToRemove) return paramErr;
  for (CFIndex i = 0; i < count; ++i) {
    const void *key = CFArrayGetValueAtIndex(keys, i);
    if (CFGetTypeID(key) != CFStringGetTypeID() || IsWritten(pairs, key)) return paramErr;
  }
  return noErr;
}

OSStatus AskForAdministratorRight(AuthorizationRef authorization) {
  AuthorizationItem item = {kRightName, 0, nullptr, 0};
  AuthorizationRights rights = {1, &item};
  return AuthorizationCopyRights(authorization, &rights, nullptr, kAuthFlags, nullptr);
}

// Takes the arrays and frees them once the pairs are staged: the save that
// follows needs the memory more (a 1 MiB request is served under the tool's
// 6 MiB data limit).
void StagePairs(RequestPairs pairs) {
  for (CFIndex i = 0; i < pairs.count; ++i) {
    CFPreferencesSetValue(static_cast<CFStringRef>(pairs.key_array()[i]), pairs.value_array()[i],
                          kProductPreferencesID, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
  }
  if (pairs.keys_to_remove == nullptr) return;
  const auto keys = static_cast<CFArrayRef>(pairs.keys_to_remove);
  for (CFIndex i = 0; i < CFArrayGetCount(keys); ++i) {
    // A null value stages the key's removal.
    CFPreferencesSetValue(static_cast<CFStringRef>(CFArrayGetValueAtIndex(keys, i)), nullptr,
                          kProductPreferencesID, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
  }
}

// The reply carries what failed (no space, an I/O error, a lock another
// save kept too long), not only that something did. The journal's record
// names who asked and who granted.
[[nodiscard]] OSStatus SaveStagedPairs(const tolvan::prefs::ChangeAuthor &author) {
  return tolvan::prefs::SynchronizeAs(kProductPreferencesID, kCFPreferencesAnyUser,
                                      kCFPreferencesCurrentHost, author);
}

// The only code of the tool that runs as root, real user included so the
// caller cannot signal it halfway. Root is given up for good right after
// the save: nothing later needs it. Without root at hand the save runs
// anyway and fails on the store's permissions, which then is the status.
OSStatus SavePairsAsRoot(AuthorizationRef authorization, RequestPairs pairs) {
  // The data limit bounds what the caller sends, and the request has been
  // parsed under it. The store is root's own file, up to 16 MiB, and the
  // save holds it about three times over (the saved and the merged pairs,
  // then the XML text): under the limit the store could not grow past about
  // 1.5 MB.
  tolvan::RaisedSoftLimit data(RLIMIT_DATA);
  // Named before the scope, whose real user is root.
  tolvan::prefs::ChangeAuthor author = ChangeAuthorOf(authorization);
  OSStatus status = noErr;
  {
    tolvan::RootScope asRoot(tolvan::RootOperation::kSaveStore, tolvan::RootReach::kRealAndEffective);
    JudgeHistoryRightsAsRoot(&author);
    // The caller's limits are the caller's: a file size limit of a few
    // blocks killed a save halfway, and left root's temporary file behind.
    tolvan::SaveLimits limits;
    status = limits.Raise();
    StagePairs(std::move(pairs));
    if (status == noErr) status = SaveStagedPairs(author);
  }
  TolvanUNIXGiveUpPrivilegeForGood();
  return status;
}

// A key as the log shows it: its first characters in UTF-8 (a key may be
// as long as the request).
std::string KeyText(CFStringRef key) {
  constexpr CFIndex kShownCharacters = 128;
  UInt8 bytes[kShownCharacters * 4];
  CFIndex used = 0;
  const CFRange range = {0, std::min(CFStringGetLength(key), kShownCharacters)};
  (void)CFStringGetBytes(key, range, kCFStringEncodingUTF8, '?', false, bytes, sizeof bytes, &used);
  return std::string(reinterpret_cast<const char *>(bytes), static_cast<size_t>(used));
}

// The keys the log names (never the values), taken before the pairs are
// freed for the save.
std::vector<std::string> KeysForRecord(const RequestPairs &pairs) {
  std::vector<std::string> keys;
  const CFIndex named = std::min<CFIndex>(pairs.count, tolvan::auth::kRecordedKeys);
  for (CFIndex i = 0; i < named; ++i) {
    keys.push_back(KeyText(static_cast<CFStringRef>(pairs.key_array()[i])));
  }
  return keys;
}

}  // namespace

extern "C" OSStatus PerformCommand(AuthorizationRef authorization, CFDictionaryRef request,
                                   CFDictionaryRef *response) {
  if (IsJournalRequest(request)) {
    OSStatus status = CheckJournalRequest(request);
    if (status == noErr) status = AskForAdministratorRight(authorization);
    if (status != noErr) return status;
    return PerformJournalRequest(authorization, request, response);
  }
  RequestPairs pairs;
  OSStatus status = GetPairs(request, &pairs);
  if (status == noErr) status = CheckKeysAreStrings(pairs);
  if (status == noErr) status = CheckKeysToRemove(pairs);
  if (status == noErr) status = AskForAdministratorRight(authorization);
  if (status != noErr) return status;
  try {
    const std::vector<std::string> keys = KeysForRecord(pairs);
    const size_t count = static_cast<size_t>(pairs.count);
    status = SavePairsAsRoot(authorization, std::move(pairs));
    tolvan::auth::RecordChange(authorization, kProductPreferencesIDString, keys, count, status);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
  return status;
}
