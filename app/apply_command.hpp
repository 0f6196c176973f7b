// tolvan-prefs apply: stores and removes in one request the pairs of an
// XML property list {"set": {...}, "remove": [...]} and prints the id of
// the journal's record of that change.
#ifndef TOLVAN_APP_APPLY_COMMAND_HPP
#define TOLVAN_APP_APPLY_COMMAND_HPP

#include "app/arguments.hpp"
#include "app/exit_codes.hpp"

namespace tolvan::app {

ExitCode RunApply(const Invocation &invocation);

}  // namespace tolvan::app

#endif
