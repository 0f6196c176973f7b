// `tolvan-prefs watch [--xml] [KEY...]`: prints each change to the
// machine-wide values of the product's preferences as it is saved, until
// interrupted.
#ifndef TOLVAN_APP_WATCH_COMMAND_HPP
#define TOLVAN_APP_WATCH_COMMAND_HPP

#include <string>

#include "app/arguments.hpp"
#include "app/exit_codes.hpp"
#include "platform/cf/cf_string.h"

namespace tolvan::app {

ExitCode RunWatch(const Invocation &invocation);

// The line a change prints, without its newline: "KEY: OLD -> NEW", each
// part on one line (app/output.hpp); null for a value added or removed.
std::string ChangeLine(CFStringRef key, CFTypeRef before, CFTypeRef after);

}  // namespace tolvan::app

#endif
