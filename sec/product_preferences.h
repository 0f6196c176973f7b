/* The machine-wide preferences the helper tool writes, as applications name
 * them. Every pair lives in the application id kProductPreferencesID for
 * any user on the current host:
 *
 *   CFPropertyListRef value = CFPreferencesCopyValue(CFSTR("greeting"),
 *       kProductPreferencesID, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
 *
 * Reading needs no privilege; writing and removing go through the helper
 * tool (sec/execute_request.h), whose request dictionary holds the pairs to
 * write and, under kKeysToRemoveKey (sec/reserved_keys.h), the keys to
 * remove. */
#ifndef TOLVAN_SEC_PRODUCT_PREFERENCES_H
#define TOLVAN_SEC_PRODUCT_PREFERENCES_H

#include "platform/cf/cf_string.h"

#define kProductPreferencesIDString "org.tolvan.prefs"
#define kProductPreferencesID CFSTR(kProductPreferencesIDString)

#endif
