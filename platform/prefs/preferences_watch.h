/* Following the machine-wide preferences of one application while it runs.
 *
 * A watch gives a descriptor to put in the application's own poll loop
 * (it becomes readable when a save of the domain may have been published)
 * and, when asked, the keys whose saved values changed since the last look,
 * with their values before and after. The library starts no thread and
 * none of these calls blocks.
 *
 *   TolvanPreferencesWatchRef watch;
 *   if (TolvanPreferencesWatchCreate(CFSTR("org.example.app"), &watch) != noErr) ...;
 *   struct pollfd ready = {TolvanPreferencesWatchGetDescriptor(watch), POLLIN, 0};
 *   while (poll(&ready, 1, -1) > 0) {
 *     CFArrayRef keys; CFDictionaryRef before, after;
 *     if (TolvanPreferencesWatchCopyChanges(watch, &keys, &before, &after) != noErr) break;
 *     ... CFArrayGetCount(keys) keys changed ...
 *     CFRelease(keys); CFRelease(before); CFRelease(after);
 *   }
 *   TolvanPreferencesWatchRelease(watch);
 *
 * docs/preferences.md has the whole example. */
#ifndef TOLVAN_PLATFORM_PREFS_PREFERENCES_WATCH_H
#define TOLVAN_PLATFORM_PREFS_PREFERENCES_WATCH_H

#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_array.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/cf/cf_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TolvanPreferencesWatch *TolvanPreferencesWatchRef;

/* Starts watching the machine-wide domain (any user, current host) of
 * applicationID and takes the first look at its saved pairs. The domain's
 * folder need not exist yet. noErr and *watch (release it with
 * TolvanPreferencesWatchRelease); paramErr for an application id that is
 * not a string or not valid; EINVAL for a missing or malformed machine id;
 * EMFILE or ENOSPC when the system's inotify limits are reached; EPERM or
 * ELOOP for a store that is not trusted; memFullErr. */
OSStatus TolvanPreferencesWatchCreate(CFStringRef applicationID, TolvanPreferencesWatchRef *watch);

/* The descriptor to poll for POLLIN, owned by the watch: do not close or
 * read it. */
int TolvanPreferencesWatchGetDescriptor(TolvanPreferencesWatchRef watch);

/* The keys whose saved values changed since the last look (the creation,
 * or the last call that answered noErr), as an array of strings in
 * ascending order, with their values then and now as dictionaries in which
 * a key is absent where it had no value (added, removed); all three owned
 * by the caller. A save that changed nothing gives an empty array. Values
 * count as changed when what the file stores differs, so an integer
 * replaced by an equal real is a change. noErr, or the errors of
 * TolvanPreferencesWatchCreate; on failure nothing is returned and the next
 * call compares with what is saved then. Call it when the descriptor is
 * readable (any time is harmless); one watch is for one thread at a time. */
OSStatus TolvanPreferencesWatchCopyChanges(TolvanPreferencesWatchRef watch,
                                           CFArrayRef *changedKeys, CFDictionaryRef *oldValues,
                                           CFDictionaryRef *newValues);

/* Stops watching and frees the watch; null is ignored. */
void TolvanPreferencesWatchRelease(TolvanPreferencesWatchRef watch);

#ifdef __cplusplus
}
#endif

#endif
