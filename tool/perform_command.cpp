#include "tool/perform_command.h"

#include <sys/resource.h>

#include <new>
#include <string>
#include <vector>

#include "platform/auth/change_record.hpp"
#include "platform/prefs/preferences.hpp"
#include "sec/product_preferences.h"
#include "tool/change_author.hpp"
#include "tool/journal_request.hpp"
#include "tool/preference_request.hpp"
#include "tool/request_description.hpp"
#include "unix/privilege.hpp"
#include "unix/raised_soft_limit.hpp"
#include "unix/save_limits.hpp"
#include "unix/tool_heap.hpp"

namespace {

using tolvan::tool::PreferenceRequest;

// Interaction allowed, rights extended.
constexpr AuthorizationFlags kAuthFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights;

OSStatus AskForAdministratorRight(AuthorizationRef authorization) {
  AuthorizationItem item = {kAuthorizationRightExecute, 0, nullptr, 0};
  AuthorizationRights rights = {1, &item};
  return AuthorizationCopyRights(authorization, &rights, nullptr, kAuthFlags, nullptr);
}

void StagePairs(const PreferenceRequest &request) {
  CFPreferencesSetMultiple(request.pairs.get(), nullptr, kProductPreferencesID,
                           kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
  // A null value stages the key's removal.
  for (CFStringRef key : request.removals) {
    CFPreferencesSetValue(key, nullptr, kProductPreferencesID, kCFPreferencesAnyUser,
                          kCFPreferencesCurrentHost);
  }
}

// The only code of the tool that runs as root, real user included so the
// caller cannot signal it halfway. Root is given up for good right after
// the save: nothing later needs it. Without root at hand the save runs
// anyway and fails on the store's permissions, which then is the status.
// The reply carries what failed (no space, an I/O error, a lock another
// save kept too long), not only that something did; the journal's record
// names who asked and who granted.
OSStatus SavePairsAsRoot(AuthorizationRef authorization, const PreferenceRequest &request) {
  // The data limit bounds what the caller sends, and the request has been
  // read under it. The store is root's own file, up to 16 MiB, and the
  // save holds it about three times over (the saved and the merged pairs,
  // then the XML text): under the limit the store could not grow past about
  // 1.5 MB.
  tolvan::RaisedSoftLimit data(RLIMIT_DATA);
  tolvan::KeptHeap heap;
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
    StagePairs(request);
    if (status == noErr) {
      status = tolvan::prefs::SynchronizeAs(kProductPreferencesID, kCFPreferencesAnyUser,
                                            kCFPreferencesCurrentHost, author);
    }
  }
  TolvanUNIXGiveUpPrivilegeForGood();
  return status;
}

size_t PairCount(const PreferenceRequest &request) {
  return static_cast<size_t>(CFDictionaryGetCount(request.pairs.get()));
}

// The keys the log names (never the values): those the question named.
std::vector<std::string> KeysForRecord(const PreferenceRequest &request) {
  std::vector<const void *> listed(PairCount(request));
  CFDictionaryGetKeysAndValues(request.pairs.get(), listed.data(), nullptr);
  std::vector<std::string> keys;
  for (size_t i = 0; i < listed.size() && keys.size() < tolvan::auth::kSummaryPairs; ++i) {
    keys.push_back(tolvan::tool::DescribeKey(static_cast<CFStringRef>(listed[i])).key);
  }
  return keys;
}

OSStatus PerformWrite(AuthorizationRef authorization, const PreferenceRequest &request) {
  try {
    const std::vector<std::string> keys = KeysForRecord(request);
    const OSStatus status = SavePairsAsRoot(authorization, request);
    tolvan::auth::RecordChange(authorization, kProductPreferencesIDString, keys,
                               PairCount(request), status);
    return status;
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

}  // namespace

extern "C" OSStatus PerformCommand(AuthorizationRef authorization, CFDictionaryRef request,
                                   CFDictionaryRef *response) {
  PreferenceRequest read;
  OSStatus status = tolvan::tool::ReadPreferenceRequest(request, &read);
  if (status == noErr) status = AskForAdministratorRight(authorization);
  if (status != noErr) return status;
  if (read.kind != tolvan::tool::RequestKind::kWrite) {
    return tolvan::tool::PerformJournalRequest(authorization, read, response);
  }
  return PerformWrite(authorization, read);
}
