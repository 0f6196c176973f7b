/* Every status code the system uses, in one place, with a function that
 * names each in words. Statuses are signed 32-bit: 0 is success, small
 * positive values are errno values, negative values are platform statuses.
 * Library code never prints; programs use TolvanStatusDescription to say
 * what happened. */
#ifndef TOLVAN_PLATFORM_BASE_TOLVAN_STATUS_H
#define TOLVAN_PLATFORM_BASE_TOLVAN_STATUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t OSStatus;

enum {
  noErr = 0,
  paramErr = -50,
  dupFNErr = -48,
  fnfErr = -43,
  memFullErr = -108,
  coreFoundationUnknownErr = -4960,

  errAuthorizationSuccess = 0,
  errAuthorizationInvalidSet = -60001,
  errAuthorizationInvalidRef = -60002,
  errAuthorizationInvalidTag = -60003,
  errAuthorizationInvalidPointer = -60004,
  errAuthorizationDenied = -60005,
  errAuthorizationCanceled = -60006,
  errAuthorizationInteractionNotAllowed = -60007,
  errAuthorizationInternal = -60008,
  errAuthorizationExternalizeNotAllowed = -60009,
  errAuthorizationInternalizeNotAllowed = -60010,
  errAuthorizationInvalidFlags = -60011,
  errAuthorizationToolExecuteFailure = -60031,
  errAuthorizationToolEnvironmentError = -60032,

  kHelperToolParamErr = 5361,
  kHelperToolDeniedErr = 5362,
  kHelperToolCancelledErr = 5363,
  kHelperToolInternalErr = 5364,

  kFolderUnsuitableErr = 5370,

  kPreferencesLockTimeoutErr = 5380,
  /* A revert named a record the domain's journal does not hold. */
  kPreferencesNoSuchRecordErr = 5381,
  /* A revert found a key of its record changed again since: nothing was
   * written. */
  kPreferencesChangedSinceErr = 5382,
  /* The journal does not parse; the next save moves it aside. */
  kPreferencesJournalDamagedErr = 5383,
  /* The history of changes is at its space bound, and the save of someone
   * who is not an administrator would need room that only dropping others'
   * records could make: nothing was written. */
  kPreferencesHistoryFullErr = 5384,
  /* A user who is not an administrator has added as much to the history of
   * changes as they may within the last hour or day: nothing was written. */
  kPreferencesHistoryRateErr = 5385,

  /* The person asked for the administrator right did not authenticate (a
   * wrong password, every try), where the policy would have granted it to
   * one who did: unlike errAuthorizationDenied, trying again can help. */
  kAuthenticationFailedErr = 5390,

  /* A user already has as many judgements waiting on polkit as they may
   * (platform/auth/polkit/bus_slot.hpp): nothing was asked. */
  kAuthorizationBusyErr = 5391,

  /* The helper service served nothing: nothing was read past the caller's
   * identity, nothing asked, nothing written, and the set-user-ID tool may
   * serve the same request (HelperServiceServedNothing). This user already
   * has as many requests in the service as it may hold at once; */
  kHelperServiceBusyErr = 5392,
  /* the service accepted the connection and closed it unread (systemd past
   * the socket's MaxConnections=); */
  kHelperServiceFullErr = 5393,
  /* the service cannot see the calling process (SO_PEERCRED names no
   * process: the caller runs in a PID namespace the service cannot see). */
  kHelperServiceUnseenCallerErr = 5394,

  kVarnNoSuchKeyErr = 5400,
  kVarnBadValueErr = 5401
};

/* A short English description of a status: the name of the errno value, of
 * the platform status or of the tool's own result. Never null; the text is
 * static. Unknown values get a generic description. */
const char *TolvanStatusDescription(OSStatus status);

#ifdef __cplusplus
}
#endif

#endif
