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
 * written; also a request the command's grammar refuses), of building the
 * reply (-4960) or of writing it; never the command's status. */
TOLVAN_NODISCARD OSStatus ReadAndDispatchCommand(int input, int output,
                                                 AuthorizationRef authorization,
                                                 CommandProcedure command);

/* The same, for a command that needs the right rightName (null: none named).
 * The request frame is read and its bytes handed to the request reading
 * child (sec/tool_side/request_reading_child.hpp), which parses them with nothing of
 * this process's privilege, checks them against the command's grammar
 * (sec/tool_side/request_grammar.hpp) and answers their canonical form
 * (sec/tool_side/request_encoding.hpp). This process decodes that form, checks it
 * again, has the grammar describe it, and asks for the right on
 * authorization with interaction, extending its rights, naming what the
 * request will do; once it is granted the command runs on the decoded
 * request. Root's right is granted unjudged: root's request is parsed here.
 *
 * A frame that cannot be read, of a refused length (-50 empty, -108 too
 * long), that does not parse, or that is no request the command takes
 * (-50, also for a child that failed or answered what does not decode)
 * ends the call with that status: nothing is asked, run or written. A
 * refused right, or a status of the grammar's description (a revert of a
 * record that does not exist), is answered like a command that failed with
 * it: a reply carrying it, and no command run. */
TOLVAN_NODISCARD OSStatus ReadAndDispatchCommandForRight(int input, int output,
                                                         AuthorizationRef authorization,
                                                         const char *rightName,
                                                         CommandProcedure command);

#ifdef __cplusplus
}
#endif

#endif
