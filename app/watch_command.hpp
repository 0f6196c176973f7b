// `tolvan-prefs watch [--xml] [KEY...]`: prints each change to the
// machine-wide values of the product's preferences as it is saved, until
// interrupted.
#ifndef TOLVAN_APP_WATCH_COMMAND_HPP
#define TOLVAN_APP_WATCH_COMMAND_HPP

#include "app/arguments.hpp"
#include "app/exit_codes.hpp"

namespace tolvan::app {

ExitCode RunWatch(const Invocation &invocation);

}  // namespace tolvan::app

#endif
