// The C++ face of the public preference functions, for the programs of this
// system: the save with the status of what failed, where the public
// CFPreferencesSynchronize can only answer true or false.
#ifndef TOLVAN_PLATFORM_PREFS_PREFERENCES_HPP
#define TOLVAN_PLATFORM_PREFS_PREFERENCES_HPP

#include "platform/base/tolvan_status.h"
#include "platform/prefs/preferences.h"

namespace tolvan::prefs {

// CFPreferencesSynchronize with its cause: noErr exactly when that answers
// true; otherwise paramErr for coordinates this store does not keep or an
// invalid application id, memFullErr when a staged pair was lost or memory ran
// out, or the save's status (SaveDomain: kPreferencesLockTimeoutErr, EACCES,
// ENOSPC, EIO, EFBIG...).
[[nodiscard]] OSStatus Synchronize(CFStringRef applicationID, CFStringRef userName,
                                   CFStringRef hostName);

}  // namespace tolvan::prefs

#endif
