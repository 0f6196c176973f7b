// `tolvan-prefs revert [--force] ID`: writes back the values before record
// ID of the journal, in one request through the helper tool.
#ifndef TOLVAN_APP_REVERT_COMMAND_HPP
#define TOLVAN_APP_REVERT_COMMAND_HPP

#include "app/arguments.hpp"
#include "app/exit_codes.hpp"

namespace tolvan::app {

ExitCode RunRevert(const Invocation &invocation);

}  // namespace tolvan::app

#endif
