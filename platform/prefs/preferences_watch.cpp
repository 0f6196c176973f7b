// The C face of the domain watch (no exception crosses it).
#include "platform/prefs/preferences_watch.h"

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "platform/base/system_root.hpp"
#include "platform/prefs/domain_watch.hpp"
#include "platform/prefs/preference_location.hpp"

// Wrapping DomainWatch in a struct gives the C handle a complete type, which
// TolvanPreferencesWatchRelease deletes.
struct TolvanPreferencesWatch {
  tolvan::prefs::DomainWatch watch;
};

extern "C" OSStatus TolvanPreferencesWatchCreate(CFStringRef applicationID,
                                                 TolvanPreferencesWatchRef *watch) {
  if (watch == nullptr) return paramErr;
  *watch = nullptr;
  // A std::bad_alloc thrown anywhere in the block becomes memFullErr instead of leaving through
  // the C function.
  try {
    const std::string app_id = tolvan::prefs::ApplicationIDFromString(applicationID);
    // An empty result from the conversion is taken as an unusable application id.
    if (app_id.empty()) return paramErr;
    auto created = std::make_unique<TolvanPreferencesWatch>();
    OSStatus error =
        tolvan::prefs::DomainWatch::Start(tolvan::SystemRoot(), app_id, &created->watch);
    // The caller owns the watch only on noErr. Otherwise unique_ptr frees it and *watch stays
    // null.
    if (error == noErr) *watch = created.release();
    return error;
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

extern "C" int TolvanPreferencesWatchGetDescriptor(TolvanPreferencesWatchRef watch) {
  return watch != nullptr ? watch->watch.descriptor() : -1;
}

extern "C" OSStatus TolvanPreferencesWatchCopyChanges(TolvanPreferencesWatchRef watch,
                                                      CFArrayRef *changedKeys,
                                                      CFDictionaryRef *oldValues,
                                                      CFDictionaryRef *newValues) {
  if (watch == nullptr || changedKeys == nullptr || oldValues == nullptr || newValues == nullptr) {
    return paramErr;
  }
  try {
    tolvan::prefs::DomainChanges changes;
    // On an error the three outputs are left unwritten, so the caller has nothing to release.
    OSStatus error = watch->watch.CopyChanges(&changes);
    if (error != noErr) return error;
    *changedKeys = changes.keys.release();
    *oldValues = changes.old_values.release();
    *newValues = changes.new_values.release();
    return noErr;
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

// Deleting null does nothing, which is how a null handle is ignored.
extern "C" void TolvanPreferencesWatchRelease(TolvanPreferencesWatchRef watch) { delete watch; }
