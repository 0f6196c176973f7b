/*
 * Rights go unjudged only when ActingUser() returns 0, root's ID.
 */
#include "platform/auth/unjudged_rights.hpp"

#include <unistd.h>

#include "unix/privilege.hpp"

namespace tolvan::auth {

bool RightsAreGrantedUnjudged() noexcept { return ActingUser() == 0; }

}  // namespace tolvan::auth
