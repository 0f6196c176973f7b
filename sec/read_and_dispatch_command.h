/* The dispatch step of the helper-tool driver: internal to the library,
 * shared by the driver's normal and self-repair modes. */
#ifndef TOLVAN_SEC_READ_AND_DISPATCH_COMMAND_H
#define TOLVAN_SEC_READ_AND_DISPATCH_COMMAND_H

#include "platform/base/tolvan_nodiscard.h"
#include "sec/command_procedure.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads one request frame from input, runs command on it with the borrowed
 * authorization, and writes the reply, with the descriptors it lists, to
 * output. A command takes root only in a RootScope, which gives it back, so
 * the reply goes out with the identity the command was called with.
 *
 * The reply is the command's response with kErrorNumberKey added (a signed
 * 32-bit number holding the command's status), or a dictionary with that
 * one pair when the command left no response. A response that already holds
 * kErrorNumberKey is sent unchanged. The descriptors the reply lists are
 * closed afterwards, also when writing it failed.
 *
 * Status: that of reading the request (no command runs and nothing is
 * written), of building the reply (-4960) or of writing it; never the
 * command's status. */
TOLVAN_NODISCARD OSStatus ReadAndDispatchCommand(int input, int output,
                                                 AuthorizationRef authorization,
                                                 CommandProcedure command);

/* The same, for a command that needs the right rightName (null: none named).
 * The request frame is read and its bytes handed to the summary child
 * (sec/summary_child.hpp), which reads them with nothing of this process's
 * privilege; then the right is asked for on authorization with interaction,
 * extending its rights, naming the change the summary describes; only once
 * it is granted are the request's bytes parsed here and the command run.
 * Each refusal is answered like a command that failed with its status: a
 * reply carrying it, and no command run. A frame of a refused length (-50,
 * -108) and a request the child could not summarize (-50: malformed, or a
 * child that failed) are refused before anyone is asked; a refused right
 * carries the refusal's status (-60005 denied, -60006 cancelled); a granted
 * request that does not summarize as the child said (other bytes, another
 * reading) is refused with -60008 and nothing written. */
TOLVAN_NODISCARD OSStatus ReadAndDispatchCommandForRight(int input, int output,
                                                         AuthorizationRef authorization,
                                                         const char *rightName,
                                                         CommandProcedure command);

#ifdef __cplusplus
}
#endif

#endif
