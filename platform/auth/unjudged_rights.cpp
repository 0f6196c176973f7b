#include "platform/auth/unjudged_rights.hpp"

#include <unistd.h>

namespace tolvan::auth {

bool RightsAreGrantedUnjudged() noexcept { return ::getuid() == 0; }

}  // namespace tolvan::auth
