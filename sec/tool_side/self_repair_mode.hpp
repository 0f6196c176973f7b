// The privileged copy's half of self-repair: the branch the driver takes
// for "--self-repair". It tells the relay its process id, gives the running
// tool file back to root with the set-user-ID bit, and only then serves the
// request like a normal tool.
#ifndef TOLVAN_SEC_SELF_REPAIR_MODE_HPP
#define TOLVAN_SEC_SELF_REPAIR_MODE_HPP

#include "platform/auth/authorization.h"
#include "platform/base/tolvan_status.h"
#include "sec/command_procedure.h"

namespace tolvan {

// Makes executablePath owned by root (group unchanged) with the valid
// copy's mode (kTolvanHelperToolCopyMode, sec/helper_tool_location.h), but
// only when it
// names the very file this process runs from (device and inode of
// /proc/self/exe), is a regular file and not a symbolic link: a path
// swapped after the start must never gain root ownership or the
// set-user-ID bit. Opened with the effective user id the caller has; the
// effective user id is 0 only around fchown and fchmod.
// 0; EPERM for another file or a non-regular one; ELOOP for a link; or the
// errno of open, fstat, raising the effective user id, fchown or fchmod.
[[nodiscard]] OSStatus RepairRunningExecutable(const char *executablePath) noexcept;

// The whole mode, after the driver's common start. authorization is
// borrowed and may be null; rightName is the command's right (or null), as
// for ReadAndDispatchCommandForRight.
[[nodiscard]] OSStatus RunSelfRepairMode(int input, int output, bool startedAsRoot,
                                         AuthorizationRef authorization, const char *rightName,
                                         CommandProcedure command,
                                         const char *executablePath) noexcept;

}  // namespace tolvan

#endif
