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
 * The request frame is read, then the right is asked for on authorization
 * with interaction, extending its rights, and only once it is granted are
 * the request's bytes parsed and the command run. A refused right is
 * answered like a command that failed with the refusal's status (-60005
 * denied, -60006 cancelled): a reply carrying it, whatever the request's
 * bytes hold, and no command run. */
TOLVAN_NODISCARD OSStatus ReadAndDispatchCommandForRight(int input, int output,
                                                         AuthorizationRef authorization,
                                                         const char *rightName,
                                                         CommandProcedure command);

#ifdef __cplusplus
}
#endif

#endif
