// The command line of tolvan-prefs: which command, its options and its
// operands, checked for count and kind before anything runs.
#ifndef TOLVAN_APP_ARGUMENTS_HPP
#define TOLVAN_APP_ARGUMENTS_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "app/value_parsing.hpp"

namespace tolvan::app {

enum class Command {
  kHelp, kVersion, kWrite, kDelete, kImport, kRead, kStatus, kWatch, kHistory, kRevert,
  kForget, kApply
};

struct Invocation {
  Command command = Command::kHelp;
  ValueType type = ValueType::kString;  // write
  bool xml = false;                     // read, watch, history, apply
  bool force = false;                   // revert
  uint64_t before = 0;                  // history: records below this id (0: all)
  uint64_t limit = 0;                   // history: at most this many (0: as many as fit)
  std::vector<std::string> operands;    // write: KEY VALUE; delete: KEY...; import: FILE;
                                        // read: [KEY]; watch: [KEY...]; history: [KEY];
                                        // revert: ID; apply: FILE
};

// False on a usage error, with the reason in *error.
bool ParseArguments(const std::vector<std::string> &arguments, Invocation *invocation,
                    std::string *error);

}  // namespace tolvan::app

#endif
