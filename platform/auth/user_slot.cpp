/*
 * Finds the first unlocked slot file of a user's in the kind's record folder, trying indexes 0 to
 * count-1 in order, and leaves its locked descriptor in *slot.
 */
#include "platform/auth/user_slot.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/auth/record_folder.hpp"

namespace tolvan::auth {

OSStatus TakeUserSlot(int root, const char *kind, uid_t user, int count, OSStatus busy,
                      UniqueFd *slot) noexcept {
  // The third argument asks for missing folders to be made.
  UniqueFd folder = OpenRecordFolder(root, kind, true);
  if (!folder) return errAuthorizationInternal;
  for (int index = 0; index < count; ++index) {
    char name[32];
    // For user 1000 and index 2 the name is "1000.2".
    std::snprintf(name, sizeof name, "%u.%d", static_cast<unsigned>(user), index);
    UniqueFd held(::openat(folder.get(), name,
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                           0600));
    // An open that fails for any reason ends the search; it does not skip to the next slot.
    if (!held) return errAuthorizationInternal;
    if (::flock(held.get(), LOCK_EX | LOCK_NB) == 0) {
      *slot = std::move(held);
      return errAuthorizationSuccess;
    }
    // Only a holder's lock makes a slot busy.
    if (errno != EWOULDBLOCK) return errAuthorizationInternal;
  }
  // Every file was locked by another holder; with count 0 this is returned at once.
  return busy;
}

}  // namespace tolvan::auth
