/* The helper tool's two lowerings, faces of the library's one privilege
 * module (unix/privilege.h). Despite the TolvanSec prefix they live here, in
 * the POSIX utilities, because they only change the process's identity. Both
 * return noErr; a process that could not lower is ended at once (abort)
 * rather than told.
 *
 * A set-user-ID root tool starts with effective user 0 and a saved
 * set-user-ID of 0. Lowering the effective user ID temporarily keeps the
 * saved ID, so a RootScope (unix/privilege.hpp) can take root back for one
 * named operation; lowering permanently sets every user and group ID to the
 * real ones and cannot be undone. There is no C call that takes root. */
#ifndef TOLVAN_UNIX_EUID_H
#define TOLVAN_UNIX_EUID_H

#include "platform/base/tolvan_nodiscard.h"
#include "platform/base/tolvan_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Effective user ID to the real one; real and saved user IDs and every
 * group ID stay, so a RootScope can take root back. */
TOLVAN_NODISCARD OSStatus TolvanSecTemporarilySetNonPrivilegedEUID(void);

/* Despite its name this changes every ID, not only the effective user ID:
 * real, effective and saved user IDs to the real user ID, and real,
 * effective and saved group IDs to the real group ID, for good, whether or
 * not the effective user ID was 0 at the call. */
TOLVAN_NODISCARD OSStatus TolvanSecPermanentlySetNonPrivilegedEUID(void);

#ifdef __cplusplus
}
#endif

#endif
