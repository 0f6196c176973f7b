#include "tool/perform_command.h"

#include <utility>

#include "platform/base/heap_buffer.hpp"
#include "platform/prefs/preferences.h"
#include "unix/privilege.hpp"

namespace {

constexpr const char kRightName[] = "system.privilege.admin";
// Interaction allowed, rights extended.
constexpr AuthorizationFlags kAuthFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights;

// Borrowed keys and values of one request, entry i of one belonging to
// entry i of the other.
struct RequestPairs {
  tolvan::HeapBuffer keys;
  tolvan::HeapBuffer values;
  CFIndex count = 0;

  const void **key_array() const { return reinterpret_cast<const void **>(keys.data()); }
  const void **value_array() const { return reinterpret_cast<const void **>(values.data()); }
};

OSStatus GetPairs(CFDictionaryRef request, RequestPairs *pairs) {
  pairs->count = CFDictionaryGetCount(request);
  const size_t bytes = size_t(pairs->count) * sizeof(const void *);
  pairs->keys = tolvan::HeapBuffer::Allocate(bytes);
  if (!pairs->keys) return memFullErr;
  pairs->values = tolvan::HeapBuffer::Allocate(bytes);
  if (!pairs->values) return memFullErr;
  CFDictionaryGetKeysAndValues(request, pairs->key_array(), pairs->value_array());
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
}

OSStatus SaveStagedPairs() {
  return CFPreferencesSynchronize(kProductPreferencesID, kCFPreferencesAnyUser,
                                  kCFPreferencesCurrentHost)
             ? noErr
             : 1;
}

// The only code of the tool that runs as root, real user included so the
// caller cannot signal it halfway. Root is given up for good right after
// the save: nothing later needs it. Without root at hand the save runs
// anyway and fails on the store's permissions, which then is the status.
OSStatus SavePairsAsRoot(RequestPairs pairs) {
  OSStatus status = noErr;
  {
    tolvan::RootScope asRoot(tolvan::RootOperation::kSaveStore, tolvan::RootReach::kRealAndEffective);
    StagePairs(std::move(pairs));
    status = SaveStagedPairs();
  }
  TolvanUNIXGiveUpPrivilegeForGood();
  return status;
}

}  // namespace

extern "C" OSStatus PerformCommand(AuthorizationRef authorization, CFDictionaryRef request,
                                   CFDictionaryRef *) {
  RequestPairs pairs;
  OSStatus status = GetPairs(request, &pairs);
  if (status == noErr) status = CheckKeysAreStrings(pairs);
  if (status == noErr) status = AskForAdministratorRight(authorization);
  if (status == noErr) status = SavePairsAsRoot(std::move(pairs));
  return status;
}
