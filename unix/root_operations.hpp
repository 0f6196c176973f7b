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

// The enumerators' values serve as indexes into kRootOperations: the first is 0 and each next one
// adds 1. A new operation therefore needs its row at the matching position of the table, or the
// static_assert below fails the build.
enum class RootOperation {
  // This scope runs as root because only root may raise a hard limit; the values come from the
  // program's own fixed table, not from the caller.
  kResetResourceLimits,
  kGatherGrounds,
  kNameRequesterProgram,
  // Its row relies on the PAM service file having been found root's under kGatherGrounds, so a
  // judgement takes that scope before this one.
  kCheckPassword,
  kReadTimestamps,
  kWriteTimestamps,
  kConnectSystemBus,
  // This pairs with kTakeLaunchRecord: the trampoline writes run/tolvan/launches/<pid> here, and
  // the launched process reads and removes it there, so a record serves one launch.
  kWriteLaunchRecord,
  kTakeLaunchRecord,
  kSaveStore,
  kRepairToolFile,
  // This must stay the last enumerator: the count check below compares its value plus one with the
  // table's length, so an operation added after it needs that check changed too.
  kExecuteAsRoot,
};

// One row of kRootOperations; the four texts are string literals in the table below, so a pointer
// taken from an entry stays valid for the whole program.
struct RootOperationEntry {
  RootOperation operation;
  // A short description of what the step does, in words rather than the enumerator's spelling.
  const char *name;
  // Every file that takes a RootScope for the operation, ", "-separated;
  // tests/unix/root_operations_test.cpp holds this against the sources.
  const char *where;
  // What the operation reads, writes, loads or changes while root is held, with paths relative to
  // the system root.
  const char *touches;
  // Why the step cannot be turned against the system by the caller.
  const char *safe;
};

// docs/privileged-operations.md shows this table; the test above prints
// the text to paste there when the two differ.
inline constexpr RootOperationEntry kRootOperations[] = {
    {RootOperation::kResetResourceLimits, "set the table's hard resource limits",
     "unix/destroy_inherited_environment.cpp",
     "setrlimit of the process's own limits (a hard limit can only be raised as root) and "
     "PR_SET_DUMPABLE 0; no file",
     "the values are the program's own fixed table, nothing the caller sends; no path is "
     "named"},
    {RootOperation::kGatherGrounds, "gather the judgement's grounds",
     "platform/auth/judgement/judgement_root_steps.cpp",
     "reads etc/tolvan/authorization (the policy), the password and group databases (the "
     "account and its membership of the admin group), and checks etc/pam.d/tolvan is root's",
     "fixed paths under the system root, opened through the trusted-path walker (root's "
     "folders and files only, no symbolic links); the account looked up is the caller's "
     "user, which the kernel states (the real user, or a service's peer)"},
    {RootOperation::kNameRequesterProgram, "name the requester's program",
     "platform/auth/requester.cpp",
     "readlink of /proc/<pid>/exe of the process that asks, pinned by its pidfd, when its own "
     "user may not read it (a process that changed its identity or made itself non-dumpable); "
     "no file is opened",
     "only a link is read, of a process pinned by its pidfd so a reused pid cannot stand in; "
     "with root at hand a program that cannot be named is refused"},
    {RootOperation::kCheckPassword, "check a password with PAM",
     "platform/auth/judgement/judgement_root_steps.cpp",
     "loads libpam.so.0 (once), runs the \"tolvan\" service of etc/pam.d with the modules it "
     "names (the shadow file through pam_unix)",
     "the service's file was found root's before (gathering the grounds); the account is the "
     "caller's user; the password is asked for as the user, and only the check runs as "
     "root"},
    {RootOperation::kReadTimestamps, "read timestamps",
     "platform/auth/judgement/judgement_root_steps.cpp",
     "reads run/tolvan/timestamps/<user>",
     "a fixed path named by the caller's user id, which the kernel states, under the system "
     "root held open; only read"},
    {RootOperation::kWriteTimestamps, "write or remove timestamps",
     "platform/auth/judgement/judgement_root_steps.cpp",
     "makes run/tolvan/timestamps, writes or removes the record of one session",
     "a fixed path named by the caller's user id, which the kernel states, under the system "
     "root held open; written only after a judgement granted, removed only on the caller's own request"},
    {RootOperation::kConnectSystemBus, "connect to the system bus and reach polkit",
     "platform/auth/judgement/judgement_root_steps.cpp",
     "takes one of the user's slots in run/tolvan/bus-slots (a bound on the root "
     "connections one user's judgements hold), loads libsystemd.so.0 (once), connects to "
     "run/dbus/system_bus_socket and pings org.freedesktop.PolicyKit1, so the connection "
     "carries root's credentials; the checks on it (platform/auth/polkit/polkit_authority.cpp) run "
     "as the user",
     "only the connection is made as root, to a fixed socket; what is asked on it is asked "
     "as the user, of polkit, which judges the subject the kernel states"},
    {RootOperation::kWriteLaunchRecord, "write or discard a launch record",
     "platform/auth/launch/authexec/main.cpp",
     "makes run/tolvan/launches, writes or removes the record of the trampoline's pid",
     "written only after the judgement granted, of the trampoline's own pid and the program "
     "it already holds open; discarded when the launch fails"},
    {RootOperation::kTakeLaunchRecord, "take a launch record",
     "platform/auth/authorization_reference.cpp",
     "reads and removes run/tolvan/launches/<pid>",
     "only this process's own record is taken (its pid, start time, real user and running "
     "file must all match), and taking removes it, so a record serves one launch"},
    {RootOperation::kSaveStore, "save the store", "tool/journal_request.cpp, tool/perform_command.cpp",
     "stages the request's pairs and saves the machine-wide preference file, its lock and its "
     "journal, reads the journal for a history, for the question a revert asks, or reverts "
     "one of its records: "
     "all of platform/prefs, the property-list XML reader (the saved store) and writer run "
     "in this scope with real and effective user root, so the caller cannot signal the save",
     "the caller's bytes were parsed by a child that holds nothing, and what this process "
     "got is a bounded canonical form it decoded under the data limit; the store's paths "
     "are fixed under the system root. The scope is still wide: reading the saved store, "
     "merging and encoding the new one run as root too, since they happen under the "
     "store's lock, which only root may take"},
    {RootOperation::kRepairToolFile, "repair the tool's file", "sec/tool_side/self_repair_mode.cpp",
     "fchown to root and fchmod to the valid copy's mode (set-user-ID, read and execute for "
     "all) of the running tool's own file, already open and checked to be the running file",
     "the file is the one running, opened without following links and checked against "
     "/proc/self/exe; repair runs only in a process the trampoline launched, whose launch "
     "record carried the granted right"},
    {RootOperation::kExecuteAsRoot, "execute as root in the trampoline",
     "platform/auth/launch/authexec/main.cpp",
     "execveat of the program already opened and checked as the real user; the process "
     "becomes the program with effective user root",
     "the descriptor executed is the one opened and checked before the judgement, so the "
     "program approved is the program run; the launch record was written first"},
};

// This is counted from the array itself, so adding a row changes it without further edits; with
// twelve rows it is 12.
inline constexpr std::size_t kRootOperationCount =
    sizeof kRootOperations / sizeof kRootOperations[0];

// Every operation has its line, in the order of the enumeration.
constexpr bool EveryOperationListedInOrder() {
  // Each row's operation must equal its index: kRootOperations[3] must hold kCheckPassword, whose
  // value is 3. A row that is moved, repeated or left out breaks the match at the first index it
  // shifts.
  for (std::size_t i = 0; i < kRootOperationCount; ++i) {
    if (static_cast<std::size_t>(kRootOperations[i].operation) != i) return false;
  }
  // The loop alone accepts a table that stops short of the enumeration; comparing the last
  // enumerator plus one with the row count catches a missing tail, e.g. 11 rows against
  // kExecuteAsRoot's 11 + 1 = 12.
  return static_cast<std::size_t>(RootOperation::kExecuteAsRoot) + 1 == kRootOperationCount;
}
// This runs at compile time, so a table out of step with the enumeration stops the build instead
// of leaving an operation without its row or with another's.
static_assert(EveryOperationListedInOrder());

}  // namespace tolvan

#endif
