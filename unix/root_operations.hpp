// Everything in this project that runs as root, in one table. Root is only
// ever taken through a RootScope (unix/privilege.hpp), and a scope cannot be
// made without naming one of these operations, so this table is the whole
// privileged surface: searching for "RootOperation::" finds every place
// root is taken.
//
// Paths are relative to the build's system root (platform/base/system_root).
#ifndef TOLVAN_UNIX_ROOT_OPERATIONS_HPP
#define TOLVAN_UNIX_ROOT_OPERATIONS_HPP

#include <cstddef>

namespace tolvan {

enum class RootOperation {
  kResetResourceLimits,
  kGatherGrounds,
  kNameRequesterProgram,
  kCheckPassword,
  kReadTimestamps,
  kWriteTimestamps,
  kConnectSystemBus,
  kWriteLaunchRecord,
  kTakeLaunchRecord,
  kSaveStore,
  kRepairToolFile,
  kExecuteAsRoot,
};

struct RootOperationEntry {
  RootOperation operation;
  const char *name;
  const char *where;
  const char *touches;
};

inline constexpr RootOperationEntry kRootOperations[] = {
    {RootOperation::kResetResourceLimits, "set the table's hard resource limits",
     "unix/destroy_inherited_environment.cpp",
     "setrlimit of the process's own limits (a hard limit can only be raised as root) and "
     "PR_SET_DUMPABLE 0; no file"},
    {RootOperation::kGatherGrounds, "gather the judgement's grounds",
     "platform/auth/rights_judgement.cpp",
     "reads etc/tolvan/authorization (the policy), the password and group databases (the "
     "account and its membership of the admin group), and checks etc/pam.d/tolvan is root's"},
    {RootOperation::kNameRequesterProgram, "name the requester's program",
     "platform/auth/requester.cpp",
     "readlink of /proc/<pid>/exe of the process that asks, pinned by its pidfd, when its own "
     "user may not read it (a process that changed its identity or made itself non-dumpable); "
     "no file is opened"},
    {RootOperation::kCheckPassword, "check a password with PAM",
     "platform/auth/rights_judgement.cpp, platform/auth/pam_conversation.cpp",
     "loads libpam.so.0 (once), runs the \"tolvan\" service of etc/pam.d with the modules it "
     "names (the shadow file through pam_unix)"},
    {RootOperation::kReadTimestamps, "read timestamps", "platform/auth/rights_judgement.cpp",
     "reads run/tolvan/timestamps/<user>"},
    {RootOperation::kWriteTimestamps, "write or remove timestamps",
     "platform/auth/rights_judgement.cpp",
     "makes run/tolvan/timestamps, writes or removes the record of one session"},
    {RootOperation::kConnectSystemBus, "connect to the system bus and reach polkit",
     "platform/auth/rights_judgement.cpp, platform/auth/polkit_authority.cpp",
     "takes one of the user's slots in run/tolvan/bus-slots (a bound on the root "
     "connections one user's judgements hold), loads libsystemd.so.0 (once), connects to "
     "run/dbus/system_bus_socket and pings org.freedesktop.PolicyKit1, so the connection carries root's credentials; the checks "
     "on it run as the user"},
    {RootOperation::kWriteLaunchRecord, "write or discard a launch record",
     "platform/auth/authexec/main.cpp",
     "makes run/tolvan/launches, writes or removes the record of the trampoline's pid"},
    {RootOperation::kTakeLaunchRecord, "take a launch record",
     "platform/auth/authorization_reference.cpp",
     "reads and removes run/tolvan/launches/<pid>"},
    {RootOperation::kSaveStore, "save the store", "tool/perform_command.cpp",
     "stages the request's pairs and saves the machine-wide preference file and its lock "
     "(platform/prefs); real and effective user root, so the caller cannot signal the save"},
    {RootOperation::kRepairToolFile, "repair the tool's file", "sec/self_repair_mode.cpp",
     "fchown to root and fchmod 04555 of the running tool's own file, already open and "
     "checked to be the running file"},
    {RootOperation::kExecuteAsRoot, "execute as root in the trampoline",
     "platform/auth/authexec/main.cpp",
     "execveat of the program already opened and checked as the real user; the process "
     "becomes the program with effective user root"},
};

inline constexpr std::size_t kRootOperationCount =
    sizeof kRootOperations / sizeof kRootOperations[0];

// Every operation has its line, in the order of the enumeration.
constexpr bool EveryOperationListedInOrder() {
  for (std::size_t i = 0; i < kRootOperationCount; ++i) {
    if (static_cast<std::size_t>(kRootOperations[i].operation) != i) return false;
  }
  return static_cast<std::size_t>(RootOperation::kExecuteAsRoot) + 1 == kRootOperationCount;
}
static_assert(EveryOperationListedInOrder());

}  // namespace tolvan

#endif
