// The public preference functions: coordinate checks, the staging registry
// and the read cache of this process, and the C boundary (no exception
// crosses it).
#include "platform/prefs/preferences.h"

#include <cerrno>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/base/system_root.hpp"
#include "platform/cf/cf_ref.hpp"
#include "platform/prefs/indexed_values.hpp"
#include "platform/prefs/preference_history.hpp"
#include "platform/prefs/preference_location.hpp"
#include "platform/prefs/preference_store.hpp"
#include "platform/prefs/preferences.hpp"
#include "platform/prefs/saved_domain_cache.hpp"
#include "platform/prefs/staged_changes.hpp"
#include "plist/varn_basics.h"

namespace {

using tolvan::CFRef;
using tolvan::prefs::IndexView;
using tolvan::prefs::StagedChanges;

struct StagedDomain {
  std::string app_id;
  StagedChanges changes;
};

// A tool process serves one request, so a short list searched in order is
// all the registry needs to be.
struct Registry {
  std::mutex mutex;
  std::vector<StagedDomain> domains;
  // Set when a change could not be staged. The lost pair's domain may not
  // even have an entry, so from then on no save in this process may claim
  // that what was set is on disk.
  bool lost_change = false;
  // What the copy functions read from disk, kept while the files stay the
  // same: a save is seen at the next read, another program's change within
  // the cache's recheck interval.
  tolvan::prefs::SavedDomainCache saved{tolvan::prefs::Freshness::kSavesAtOnce};
};

Registry &TheRegistry() {
  // Never destroyed: a save or a release at exit must not find it gone.
  static Registry *registry = new Registry;
  return *registry;
}

StagedDomain *FindDomain(Registry &registry, const std::string &app_id) {
  for (StagedDomain &domain : registry.domains) {
    if (domain.app_id == app_id) return &domain;
  }
  return nullptr;
}

StagedDomain &FindOrAddDomain(Registry &registry, const std::string &app_id) {
  if (StagedDomain *domain = FindDomain(registry, app_id)) return *domain;
  registry.domains.push_back(StagedDomain{app_id, StagedChanges()});
  return registry.domains.back();
}

bool IsString(CFTypeRef object) {
  return object != nullptr && CFGetTypeID(object) == CFStringGetTypeID();
}

// CFSTR looks its text up in a table each time it is evaluated; every
// read compares its coordinates with these, so each is looked up once.
struct Coordinates {
  CFStringRef any_user = kCFPreferencesAnyUser;
  CFStringRef current_host = kCFPreferencesCurrentHost;
  CFStringRef any_application = kCFPreferencesAnyApplication;
};

const Coordinates &TheCoordinates() {
  static const Coordinates coordinates;
  return coordinates;
}

bool IsMachineWide(CFStringRef user, CFStringRef host) {
  const Coordinates &known = TheCoordinates();
  return IsString(user) && IsString(host) && CFEqual(user, known.any_user) &&
         CFEqual(host, known.current_host);
}

// The application id of a machine-wide domain, or an empty string for
// coordinates this store does not keep.
std::string MachineWideApplicationID(CFStringRef app, CFStringRef user, CFStringRef host) {
  if (!IsMachineWide(user, host)) return {};
  // A well-formed id, but it names every application, not a domain.
  if (IsString(app) && CFEqual(app, TheCoordinates().any_application)) return {};
  return tolvan::prefs::ApplicationIDFromString(app);
}

// What this process sees of the domain: the saved pairs with its own staged
// changes over them. Called with the registry locked.
CFDictionaryRef CopyDomain(Registry &registry, const std::string &app_id) {
  CFRef<CFDictionaryRef> saved;
  OSStatus error = registry.saved.Read(
      tolvan::SystemRoot(), app_id,
      [&saved](const IndexView &view) { return CopyIndexedPairs(view, saved.out()); });
  if (error != noErr) return nullptr;
  const StagedDomain *staged = FindDomain(registry, app_id);
  if (staged == nullptr || staged->changes.empty()) return saved.release();
  auto current = CFRef<CFMutableDictionaryRef>::Adopt(
      CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, saved.get()));
  if (!current || staged->changes.ApplyTo(current.get()) != noErr) return nullptr;
  return current.release();
}

// The value of key as this process sees it (staged, else saved), owned by
// the caller, in *value. Called with the registry locked.
OSStatus CopyCurrentValue(Registry &registry, const std::string &app_id, CFStringRef key,
                          CFTypeRef *value) {
  // A staged change answers without the disk, even when the store cannot
  // be read.
  const StagedDomain *staged = FindDomain(registry, app_id);
  CFTypeRef staged_value = nullptr;
  if (staged != nullptr && staged->changes.Lookup(key, &staged_value)) {
    *value = staged_value != nullptr ? CFRetain(staged_value) : nullptr;
    return noErr;
  }
  return registry.saved.Read(tolvan::SystemRoot(), app_id, [key, value](const IndexView &view) {
    return CopyIndexedValue(view, key, value);
  });
}

// The values of keys (those with none left out), each looked up alone.
// Called with the registry locked.
CFDictionaryRef CopySelected(Registry &registry, const std::string &app_id, CFArrayRef keys) {
  auto selected = CFRef<CFMutableDictionaryRef>::Adopt(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!selected) return nullptr;
  const StagedDomain *staged = FindDomain(registry, app_id);
  // One read for every key: a store that cannot be read answers null, even
  // when every listed key is staged.
  auto look_up = [&](const IndexView &view) -> OSStatus {
    // Called again after a damaged index: start over.
    CFDictionaryRemoveAllValues(selected.get());
    for (CFIndex i = 0, count = CFArrayGetCount(keys); i < count; ++i) {
      const void *key = CFArrayGetValueAtIndex(keys, i);
      if (!IsString(key)) continue;
      const auto string = static_cast<CFStringRef>(key);
      CFRef<CFTypeRef> value;
      CFTypeRef staged_value = nullptr;
      if (staged != nullptr && staged->changes.Lookup(string, &staged_value)) {
        value = CFRef<CFTypeRef>::Retain(staged_value);
      } else if (OSStatus error = CopyIndexedValue(view, string, value.out()); error != noErr) {
        return error;
      }
      if (value && !CFDictionarySetValue(selected.get(), key, value.get())) return memFullErr;
    }
    return noErr;
  };
  OSStatus error = registry.saved.Read(tolvan::SystemRoot(), app_id, look_up);
  return error == noErr ? selected.release() : nullptr;
}

}  // namespace

extern "C" void CFPreferencesSetValue(CFStringRef key, CFPropertyListRef value,
                                      CFStringRef applicationID, CFStringRef userName,
                                      CFStringRef hostName) {
  if (!IsString(key)) return;
  Registry &registry = TheRegistry();
  try {
    std::string app_id = MachineWideApplicationID(applicationID, userName, hostName);
    if (app_id.empty()) return;
    std::lock_guard<std::mutex> guard(registry.mutex);
    if (FindOrAddDomain(registry, app_id).changes.Stage(key, value) != noErr) {
      registry.lost_change = true;
    }
  } catch (const std::bad_alloc &) {
    std::lock_guard<std::mutex> guard(registry.mutex);
    registry.lost_change = true;
  }
}

extern "C" void CFPreferencesSetMultiple(CFDictionaryRef keysToSet, CFArrayRef keysToRemove,
                                         CFStringRef applicationID, CFStringRef userName,
                                         CFStringRef hostName) {
  Registry &registry = TheRegistry();
  try {
    std::string app_id = MachineWideApplicationID(applicationID, userName, hostName);
    if (app_id.empty()) return;
    std::lock_guard<std::mutex> guard(registry.mutex);
    StagedChanges &changes = FindOrAddDomain(registry, app_id).changes;
    OSStatus status = keysToSet != nullptr ? changes.StageAll(keysToSet) : noErr;
    const CFIndex removals = keysToRemove != nullptr ? CFArrayGetCount(keysToRemove) : 0;
    for (CFIndex i = 0; i < removals && status == noErr; ++i) {
      const void *key = CFArrayGetValueAtIndex(keysToRemove, i);
      if (IsString(key)) status = changes.Stage(static_cast<CFStringRef>(key), nullptr);
    }
    if (status != noErr) registry.lost_change = true;
  } catch (const std::bad_alloc &) {
    std::lock_guard<std::mutex> guard(registry.mutex);
    registry.lost_change = true;
  }
}

OSStatus tolvan::prefs::Synchronize(CFStringRef applicationID, CFStringRef userName,
                                    CFStringRef hostName) {
  try {
    return SynchronizeAs(applicationID, userName, hostName, ThisProcessAsAuthor());
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

OSStatus tolvan::prefs::SynchronizeAs(CFStringRef applicationID, CFStringRef userName,
                                      CFStringRef hostName, const ChangeAuthor &author) {
  Registry &registry = TheRegistry();
  try {
    std::string app_id = MachineWideApplicationID(applicationID, userName, hostName);
    if (app_id.empty()) return paramErr;
    std::lock_guard<std::mutex> guard(registry.mutex);
    if (registry.lost_change) return memFullErr;
    StagedDomain *staged = FindDomain(registry, app_id);
    const StagedChanges nothing_staged;
    const StagedChanges &changes = staged != nullptr ? staged->changes : nothing_staged;
    OSStatus status = tolvan::prefs::SaveDomainAs(tolvan::SystemRoot(), app_id, changes, author);
    if (status == noErr && staged != nullptr) staged->changes.Clear();
    return status;
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

OSStatus tolvan::prefs::CopyHistory(CFStringRef applicationID, CFArrayRef *records) {
  try {
    const std::string app_id = ApplicationIDFromString(applicationID);
    if (app_id.empty()) return paramErr;
    return CopyJournal(tolvan::SystemRoot(), app_id, records);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

OSStatus tolvan::prefs::CopyHistoryPage(CFStringRef applicationID, uint64_t before, size_t limit,
                                        CFStringRef key, CFArrayRef *records, bool *more) {
  try {
    const std::string app_id = ApplicationIDFromString(applicationID);
    if (app_id.empty() || limit == 0 || limit > kMostHistoryPage) return paramErr;
    return CopyJournalPage(tolvan::SystemRoot(), app_id, before, limit, key, records, more);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

OSStatus tolvan::prefs::RevertRecord(CFStringRef applicationID, uint64_t id, bool force,
                                     const ChangeAuthor &author, CFArrayRef *changed_keys) {
  try {
    const std::string app_id = ApplicationIDFromString(applicationID);
    if (app_id.empty()) return paramErr;
    return RevertInDomain(tolvan::SystemRoot(), app_id, id, force, author, changed_keys);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

OSStatus tolvan::prefs::CopyRevertPreview(CFStringRef applicationID, uint64_t id,
                                          CFDictionaryRef *record, CFArrayRef *changed_keys) {
  try {
    const std::string app_id = ApplicationIDFromString(applicationID);
    if (app_id.empty()) return paramErr;
    return PreviewRevertInDomain(tolvan::SystemRoot(), app_id, id, record, changed_keys);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

extern "C" Boolean CFPreferencesSynchronize(CFStringRef applicationID, CFStringRef userName,
                                            CFStringRef hostName) {
  return tolvan::prefs::Synchronize(applicationID, userName, hostName) == noErr;
}

extern "C" CFPropertyListRef CFPreferencesCopyValue(CFStringRef key, CFStringRef applicationID,
                                                    CFStringRef userName, CFStringRef hostName) {
  if (!IsString(key)) return nullptr;
  Registry &registry = TheRegistry();
  try {
    std::string app_id = MachineWideApplicationID(applicationID, userName, hostName);
    if (app_id.empty()) return nullptr;
    std::lock_guard<std::mutex> guard(registry.mutex);
    CFTypeRef value = nullptr;
    return CopyCurrentValue(registry, app_id, key, &value) == noErr ? value : nullptr;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

extern "C" CFDictionaryRef CFPreferencesCopyMultiple(CFArrayRef keysToFetch,
                                                     CFStringRef applicationID,
                                                     CFStringRef userName, CFStringRef hostName) {
  Registry &registry = TheRegistry();
  try {
    std::string app_id = MachineWideApplicationID(applicationID, userName, hostName);
    if (app_id.empty()) return nullptr;
    std::lock_guard<std::mutex> guard(registry.mutex);
    if (keysToFetch != nullptr) return CopySelected(registry, app_id, keysToFetch);
    return CopyDomain(registry, app_id);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

extern "C" CFArrayRef CFPreferencesCopyKeyList(CFStringRef applicationID, CFStringRef userName,
                                               CFStringRef hostName) {
  Registry &registry = TheRegistry();
  try {
    std::string app_id = MachineWideApplicationID(applicationID, userName, hostName);
    if (app_id.empty()) return nullptr;
    std::lock_guard<std::mutex> guard(registry.mutex);
    CFArrayRef keys = nullptr;
    const StagedDomain *staged = FindDomain(registry, app_id);
    if (staged == nullptr || staged->changes.empty()) {
      // The keys alone, without decoding a value.
      OSStatus error = registry.saved.Read(
          tolvan::SystemRoot(), app_id,
          [&keys](const IndexView &view) { return CopyIndexedKeys(view, &keys); });
      return error == noErr ? keys : nullptr;
    }
    auto domain = CFRef<CFDictionaryRef>::Adopt(CopyDomain(registry, app_id));
    if (!domain) return nullptr;
    return VarnArrayCreateWithDictionaryKeys(domain.get(), &keys) == noErr ? keys : nullptr;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}
