/* Signals a program sets to SIG_IGN: SIGPIPE, so that a write to a peer
 * that has gone away fails with EPIPE instead of ending the process; and
 * the terminal's stop signals, for a process that must never be stopped
 * from a keyboard while it holds what others wait for. */
#ifndef TOLVAN_UNIX_SIGPIPE_H
#define TOLVAN_UNIX_SIGPIPE_H

#include "platform/base/tolvan_nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets SIGPIPE's handler to SIG_IGN, keeping the action's mask and flags.
 * 0 or the errno of sigaction. */
TOLVAN_NODISCARD int TolvanUNIXIgnoreSIGPIPE(void);

/* The same for SIGTSTP, SIGTTIN and SIGTTOU. With them ignored, a read of
 * the controlling terminal from a background process group fails with EIO
 * and a write or a change of its modes goes through, instead of stopping
 * the process. 0 or the errno of the first sigaction that failed. */
TOLVAN_NODISCARD int TolvanUNIXIgnoreTerminalStopSignals(void);

#ifdef __cplusplus
}
#endif

#endif
