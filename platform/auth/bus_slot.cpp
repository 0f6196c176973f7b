/*
 * Takes one of a user's kBusSlotsPerUser slots, lock files named uid.slot in the bus-slots record
 * folder; the slot stays taken while the returned descriptor stays open.
 */
#include "platform/auth/bus_slot.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cstdio>

#include "platform/auth/record_folder.hpp"

namespace tolvan::auth {

UniqueFd TakeBusSlot(int root, uid_t user) noexcept {
  UniqueFd folder = OpenRecordFolder(root, "bus-slots", true);
  if (!folder) return folder;
  for (int slot = 0; slot < kBusSlotsPerUser; ++slot) {
    char name[32];
    std::snprintf(name, sizeof name, "%u.%d", static_cast<unsigned>(user), slot);
    UniqueFd held(::openat(folder.get(), name,
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                           0600));
    // A slot whose lock another descriptor holds fails LOCK_NB at once, and the next slot is
    // tried.
    if (held && ::flock(held.get(), LOCK_EX | LOCK_NB) == 0) return held;
  }
  return UniqueFd();
}

}  // namespace tolvan::auth
