// `tolvan-prefs history [--xml] [KEY]`: the records of the journal of
// changes (of KEY), newest first, read through the helper tool.
#ifndef TOLVAN_APP_HISTORY_COMMAND_HPP
#define TOLVAN_APP_HISTORY_COMMAND_HPP

#include "app/arguments.hpp"
#include "app/exit_codes.hpp"

namespace tolvan::app {

ExitCode RunHistory(const Invocation &invocation);

}  // namespace tolvan::app

#endif
