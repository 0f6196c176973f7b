// `tolvan-prefs delete KEY...`: the keys removed from the machine-wide
// preferences in one request to the helper tool, listed under its reserved
// key (sec/reserved_keys.h).
#ifndef TOLVAN_APP_DELETE_COMMAND_HPP
#define TOLVAN_APP_DELETE_COMMAND_HPP

#include "app/arguments.hpp"
#include "app/exit_codes.hpp"

namespace tolvan::app {

ExitCode RunDelete(const Invocation &invocation);

}  // namespace tolvan::app

#endif
