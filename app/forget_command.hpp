// `tolvan-prefs forget`: ends what this user's session holds of an earlier
// authentication, in both authorities, so that the next write asks again.
#ifndef TOLVAN_APP_FORGET_COMMAND_HPP
#define TOLVAN_APP_FORGET_COMMAND_HPP

#include "app/arguments.hpp"
#include "app/exit_codes.hpp"

namespace tolvan::app {

ExitCode RunForget(const Invocation &invocation);

}  // namespace tolvan::app

#endif
