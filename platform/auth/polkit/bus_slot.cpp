/*
 * Takes one of user's kBusSlotsPerUser slot files under "bus-slots"; kAuthorizationBusyErr when
 * all are held.
 */
#include "platform/auth/polkit/bus_slot.hpp"

#include "platform/auth/user_slot.hpp"

namespace tolvan::auth {

OSStatus TakeBusSlot(int root, uid_t user, UniqueFd *slot) noexcept {
  return TakeUserSlot(root, "bus-slots", user, kBusSlotsPerUser, kAuthorizationBusyErr, slot);
}

}  // namespace tolvan::auth
