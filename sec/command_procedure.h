/* The type of the command a helper tool serves. The driver, the dispatch
 * step and self-repair only call it; the command itself lives with the tool
 * (tool/perform_command.h), above this framework. */
#ifndef TOLVAN_SEC_COMMAND_PROCEDURE_H
#define TOLVAN_SEC_COMMAND_PROCEDURE_H

#include "platform/auth/authorization.h"
#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_dictionary.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A command: runs one request. authorization and request are borrowed.
 * *response is null on entry; the command may store a dictionary it owns
 * there, which the caller then releases (and whose kDescriptorArrayKey
 * descriptors it closes). The status travels to the application inside the
 * reply, under kErrorNumberKey, unless the response carries that key
 * itself. */
typedef OSStatus (*CommandProcedure)(AuthorizationRef authorization, CFDictionaryRef request,
                                     CFDictionaryRef *response);

#ifdef __cplusplus
}
#endif

#endif
