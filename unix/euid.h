/* The helper tool's three identity operations, faces of the library's one
 * privilege module (unix/privilege.h). Raising returns 0 or the errno value
 * it failed with; the two lowerings return 0, and a process that could not
 * lower is ended at once (abort) rather than told.
 *
 * A set-user-ID root tool starts with effective user 0 and a saved
 * set-user-ID of 0. Lowering the effective user ID temporarily keeps the
 * saved ID, so root can be taken back; lowering it permanently sets all
 * three IDs to the real user and cannot be undone. */
#ifndef TOLVAN_UNIX_EUID_H
#define TOLVAN_UNIX_EUID_H

#include "platform/base/tolvan_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Effective user ID 0: possible while the saved set-user-ID is 0. */
OSStatus TolvanSecSetPrivilegedEUID(void);

/* Effective user ID to the real one: the saved set-user-ID stays, so the
 * call above can undo this one. */
OSStatus TolvanSecTemporarilySetNonPrivilegedEUID(void);

/* Real, effective and saved user (and group) IDs to the real ones, for
 * good, whether or not the effective user ID was 0 at the call. */
OSStatus TolvanSecPermanentlySetNonPrivilegedEUID(void);

#ifdef __cplusplus
}
#endif

#endif
