// tolvan-prefs: the command-line program that reads and writes the
// machine-wide preferences through the helper tool.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "app/apply_command.hpp"
#include "app/arguments.hpp"
#include "app/delete_command.hpp"
#include "app/exit_codes.hpp"
#include "app/forget_command.hpp"
#include "app/history_command.hpp"
#include "app/import_command.hpp"
#include "app/output.hpp"
#include "app/read_command.hpp"
#include "app/revert_command.hpp"
#include "app/status_command.hpp"
#include "app/usage.hpp"
#include "app/watch_command.hpp"
#include "app/write_command.hpp"

namespace {

using namespace tolvan::app;

// Help and version print directly, and a failed flush of standard output turns their exit into a
// failure.
ExitCode Run(const Invocation &invocation) {
  switch (invocation.command) {
    case Command::kHelp:
      std::fputs(kUsageText, stdout);
      return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
    case Command::kVersion:
      std::printf("tolvan-prefs %s\n", TOLVAN_PREFS_VERSION);
      return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
    case Command::kRead: return RunRead(invocation);
    case Command::kWrite: return RunWrite(invocation);
    case Command::kDelete: return RunDelete(invocation);
    case Command::kImport: return RunImport(invocation);
    case Command::kStatus: return RunStatus(invocation);
    case Command::kWatch: return RunWatch(invocation);
    case Command::kHistory: return RunHistory(invocation);
    case Command::kRevert: return RunRevert(invocation);
    case Command::kForget: return RunForget(invocation);
    case Command::kApply: return RunApply(invocation);
  }
  // Reached only for a command value outside the cases listed in the switch.
  return kExitFailure;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    // Skips the program name when argv has one; argc of 0 gives an empty argument list.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    Invocation invocation;
    std::string error;
    // A parse error prints the reason, then a hint, and gives a usage exit without running
    // anything.
    if (!ParseArguments(arguments, &invocation, &error)) {
      Complain(error);
      std::fputs("Try 'tolvan-prefs --help'.\n", stderr);
      return kExitUsage;
    }
    return Run(invocation);
  } catch (const std::bad_alloc &) {
    Complain("out of memory");
    return kExitFailure;
  }
}
