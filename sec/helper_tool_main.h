/* The generic helper-tool driver: one process serves one request.
 *
 * The tool's main first prepares the process and lowers the effective user
 * ID to the real one, leaving root at hand only in the saved ID (the tool's
 * set-user-ID start, unix/setuid_start.hpp; in C, the calls of
 * unix/standard_descriptors.h, unix/euid.h, unix/destroy_inherited_environment.h
 * and unix/sigpipe.h). Then it hands its standard input and output (one local
 * stream socket), the reference from
 * TolvanSecHelperToolCopyAuthRef and its command to TolvanSecHelperToolMain,
 * and turns the returned status into its exit status with
 * TolvanSecErrorToHelperToolResult (sec/helper_tool_result.h). */
#ifndef TOLVAN_SEC_HELPER_TOOL_MAIN_H
#define TOLVAN_SEC_HELPER_TOOL_MAIN_H

#include "platform/auth/authorization.h"
#include "platform/base/tolvan_nodiscard.h"
#include "platform/base/tolvan_status.h"
#include "sec/command_procedure.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Serves one request read from input with command, and writes the reply to
 * output. Owns authorization (which may be null) from the call on, and
 * frees it, or the reference it replaces it with, before returning.
 *
 * Arguments: none (argc 1) is the normal mode: the input carries the 32-byte
 * authorization external form, then one request frame. Exactly
 * "--self-repair" (argc 2) is the self-repair mode: it writes its process id
 * as a 4-byte big-endian word to output; without root at the start or
 * without a reference it then returns kHelperToolParamErr; otherwise it
 * makes the running executable root-owned with mode 04555 (refusing a path
 * that no longer names the running file) and only then serves the request
 * (docs/self-repair.md). Exactly "--forget" (argc 2) reads and writes
 * nothing and asks no one: it voids the timestamp of the caller's real
 * user, session and terminal (AuthorizationFree with
 * kAuthorizationFlagDestroyRights) and returns 0, or 5364 without root at
 * the start. A service's copy (platform/auth/served_caller.hpp) that reads
 * the forget word (kServiceForgetWord, sec/app_side/helper_service.hpp) in the
 * form's place does the same and writes a reply of that status alone.
 * Anything else returns kHelperToolParamErr without reading or writing.
 *
 * The driver runs with the identity the start left: root is taken again
 * only by a RootScope for one named step, which puts that identity back, so
 * nothing here lowers it again. A process not started as root cannot serve
 * a request itself: once the external form has been accepted it relays the
 * request through a privileged copy of its executable started with
 * "--self-repair" (sec/tool_side/self_repair_relay.hpp) and returns that copy's
 * outcome, or the status of the refused launch without reading the request.
 *
 * Status: 0 when the reply was written (also when the command failed: its
 * status is in the reply); otherwise the failure that ended the run: -1,
 * ENOMEM or an errno when the executable's path cannot be found; 5361 for
 * wrong arguments; EPIPE or an errno when the external form cannot be read
 * in full; the status of
 * AuthorizationCreateFromExternalForm; the status of reading the request,
 * building the reply or writing it; or the relay's status. */
TOLVAN_NODISCARD OSStatus TolvanSecHelperToolMain(int input, int output,
                                                  AuthorizationRef authorization,
                                                  CommandProcedure command, int argc,
                                                  char *const argv[]);

/* The same for a command that needs the right rightName (for example
 * kAuthorizationRightExecute). In both modes the request's bytes are read
 * and the right is asked for before they are parsed
 * (ReadAndDispatchCommandForRight, sec/read_and_dispatch_command.h): a
 * caller who is refused reaches nothing beyond the external form, the
 * frame's length and a bounded read, and gets a reply carrying the refusal
 * whatever the bytes hold. The command still asks for its right itself; the
 * reference answers that second ask from the right granted here. A null
 * rightName is TolvanSecHelperToolMain. */
TOLVAN_NODISCARD OSStatus TolvanSecHelperToolMainForRight(int input, int output,
                                                          AuthorizationRef authorization,
                                                          const char *rightName,
                                                          CommandProcedure command, int argc,
                                                          char *const argv[]);

#ifdef __cplusplus
}
#endif

#endif
