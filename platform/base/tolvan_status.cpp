/*
 * Turns a status into fixed English text. It searches the table of named platform and tool
 * statuses first, then asks the C library to describe values from 1 to 4095 as errno numbers, and
 * otherwise falls back to a generic phrase. Every result is a string literal or a string from the
 * library, so callers never free it.
 */
#include "platform/base/tolvan_status.h"

#include <cstring>

namespace {

struct StatusName {
  OSStatus status;
  const char *text;
};

// errAuthorizationSuccess equals noErr, so the noErr row names both. If two rows ever share a
// value, the first row's text wins.
constexpr StatusName kStatusNames[] = {
    {noErr, "success"},
    {paramErr, "parameter error"},
    {dupFNErr, "a file of that name exists"},
    {fnfErr, "file or folder not found"},
    {memFullErr, "out of memory"},
    {coreFoundationUnknownErr, "an object could not be created or a platform call failed"},
    {errAuthorizationInvalidSet, "invalid set of rights"},
    {errAuthorizationInvalidRef, "invalid authorization reference"},
    {errAuthorizationInvalidTag, "invalid authorization tag"},
    {errAuthorizationInvalidPointer, "invalid pointer"},
    {errAuthorizationDenied, "authorization denied"},
    {errAuthorizationCanceled, "authorization cancelled"},
    {errAuthorizationInteractionNotAllowed,
     "authorization needs someone to be asked, and no one could be asked"},
    {errAuthorizationInternal, "internal authorization error"},
    {errAuthorizationExternalizeNotAllowed, "authorization may not be externalized"},
    {errAuthorizationInternalizeNotAllowed, "authorization may not be internalized"},
    {errAuthorizationInvalidFlags, "invalid authorization flags"},
    {errAuthorizationToolExecuteFailure, "the privileged program could not be run"},
    {errAuthorizationToolEnvironmentError, "the privileged program's environment is unsafe"},
    {kHelperToolParamErr, "the helper tool was started with bad parameters"},
    {kHelperToolDeniedErr, "the helper tool was denied authorization"},
    {kHelperToolCancelledErr, "authorization was cancelled in the helper tool"},
    {kHelperToolInternalErr, "the helper tool failed"},
    {kFolderUnsuitableErr, "the folder cannot hold a set-user-ID tool"},
    {kPreferencesLockTimeoutErr,
     "another save held the preference store's lock too long; nothing was written"},
    {kPreferencesNoSuchRecordErr, "the journal holds no record of that id"},
    {kPreferencesChangedSinceErr,
     "a key of the record changed again since; nothing was reverted"},
    {kPreferencesJournalDamagedErr,
     "the journal of changes is damaged; the next save moves it aside"},
    {kPreferencesHistoryFullErr,
     "the history of changes is at its space bound and only an administrator may add to it "
     "now; nothing was written"},
    {kPreferencesHistoryRateErr,
     "this user has added as much to the history of changes as they may within the last hour "
     "or day; nothing was written"},
    {kAuthenticationFailedErr, "authentication failed"},
    {kAuthorizationBusyErr,
     "too many authorizations of this user are still in progress (stopped or asking); "
     "nothing was asked"},
    {kHelperServiceBusyErr,
     "busy: too many requests of this user are in progress in the helper service; nothing was "
     "asked"},
    {kHelperServiceFullErr,
     "busy: the helper service takes no more connections now; nothing was asked"},
    {kHelperServiceUnseenCallerErr,
     "the helper service cannot see the calling process (another PID namespace); nothing was "
     "asked"},
    {kVarnNoSuchKeyErr, "no such key"},
    {kVarnBadValueErr, "a value has the wrong type or content"},
};

}  // namespace

extern "C" const char *TolvanStatusDescription(OSStatus status) {
  // A linear scan in table order; the first match returns.
  for (const StatusName &entry : kStatusNames) {
    if (entry.status == status) return entry.text;
  }
  // Small positive values are errno numbers; for example, 2 gets the library's description of
  // ENOENT.
  if (status > 0 && status < 4096) {
    // strerror's table is static for the C locale, which the programs use.
    const char *text = strerrordesc_np(status);
    // strerrordesc_np gives null for a number it has no name for, which falls through to the
    // generic text.
    if (text != nullptr) return text;
  }
  // This is reached for unlisted negative statuses such as -60020, for unlisted values of 4096 and
  // above such as 5399, and for errno numbers the library cannot name.
  return "unknown error";
}
