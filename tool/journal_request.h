/* The helper tool's requests on the journal of changes: a history read and
 * the revert of a record (sec/reserved_keys.h, kHistoryKey and
 * kRevertRecordKey). */
#ifndef TOLVAN_TOOL_JOURNAL_REQUEST_H
#define TOLVAN_TOOL_JOURNAL_REQUEST_H

#include "platform/auth/authorization.h"
#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_dictionary.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whether request asks for the history or a revert (or holds the revert's
 * force flag or a history page's bound, which alone are malformed). */
Boolean IsJournalRequest(CFDictionaryRef request);

/* -50 for a malformed one (another key beside it, a value of the wrong
 * type): nothing is then asked. */
OSStatus CheckJournalRequest(CFDictionaryRef request);

/* Serves a well-formed such request once the administrator right was
 * granted on authorization (as for a write); root only for the read or
 * the save, given up for good after. The status of the read or the revert
 * (5381 no such record, 5382 changed since, 5383 damaged journal, an
 * errno). *response carries the records or the changed keys. */
OSStatus PerformJournalRequest(AuthorizationRef authorization, CFDictionaryRef request,
                               CFDictionaryRef *response);

#ifdef __cplusplus
}
#endif

#endif
