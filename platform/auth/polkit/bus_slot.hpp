// A bound on the system-bus connections one user's judgements hold as root
// at once. A set-user-ID program connects to the bus as root while its user
// can stop it: without a bound, a user could stop enough of them to fill the
// bus's per-user connection limit for root (256 on a stock bus), and every
// root client of the bus, this authority included, would then be refused.
//
// The slots are kBusSlotsPerUser files <root>/run/tolvan/bus-slots/<uid>.<n>
// (platform/auth/user_slot.hpp).
#ifndef TOLVAN_PLATFORM_AUTH_POLKIT_BUS_SLOT_HPP
#define TOLVAN_PLATFORM_AUTH_POLKIT_BUS_SLOT_HPP

#include <sys/types.h>

#include "platform/base/tolvan_status.h"
#include "unix/unique_fd.hpp"

namespace tolvan::auth {

constexpr int kBusSlotsPerUser = 4;

// Takes a free slot of user's into *slot: errAuthorizationSuccess;
// kAuthorizationBusyErr when all are held; errAuthorizationInternal when the
// folder cannot be trusted or a slot cannot be opened or locked for another
// reason than its holder. Call as root, with root the system root.
[[nodiscard]] OSStatus TakeBusSlot(int root, uid_t user, UniqueFd *slot) noexcept;

}  // namespace tolvan::auth

#endif
