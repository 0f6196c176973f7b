/* The helper tool's one command: writing preference pairs machine-wide. */
#ifndef TOLVAN_TOOL_PERFORM_COMMAND_H
#define TOLVAN_TOOL_PERFORM_COMMAND_H

#include "platform/auth/authorization.h"
#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/cf/cf_string.h"
#include "sec/product_preferences.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A CommandProcedure (sec/command_procedure.h). Asks for
 * "system.privilege.admin" on authorization (borrowed), with interaction;
 * once it is granted, becomes root, stages every pair of request (borrowed)
 * unchanged in kProductPreferencesID for any user on the current host, in
 * the request's enumeration order, then the removal of every key listed
 * under kKeysToRemoveKey (sec/reserved_keys.h), saves them all at once, and
 * gives up root for good; the save's journal record names the requester
 * and the authority that granted. A request for the history or a revert
 * (tool/journal_request.h) is checked, judged the same way and served
 * instead; only its response is ever written.
 *
 * 0 when the pairs and removals were saved; when the save failed, its
 * status (an errno value such as EACCES or ENOSPC, 5380 when another save
 * kept the lock too long, or an out-of-memory status; nothing is undone);
 * -50 when a key is not a string or the keys to remove are malformed
 * (nothing asked, nothing written); -108 when memory ran out before the save
 * (nothing written; the right may have been asked for); otherwise the status of
 * AuthorizationCopyRights (-60005 denied, -60007 no one could be asked,
 * 5390 authentication failed, -60006 cancelled), with nothing written and
 * the identity untouched. */
OSStatus PerformCommand(AuthorizationRef authorization, CFDictionaryRef request,
                        CFDictionaryRef *response);

#ifdef __cplusplus
}
#endif

#endif
