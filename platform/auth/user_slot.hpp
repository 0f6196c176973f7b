// A bound on how many of one thing one user holds at once, kept in files so
// that it holds across processes: a slot is an exclusive lock on one of
// count files <root>/run/tolvan/<kind>/<uid>.<n>, taken without waiting and
// held by an open descriptor. It is given back when the holder closes it,
// ends or is killed (a crashed holder leaves nothing to clean), and a
// stopped holder keeps only its own slot.
#ifndef TOLVAN_PLATFORM_AUTH_USER_SLOT_HPP
#define TOLVAN_PLATFORM_AUTH_USER_SLOT_HPP

#include <sys/types.h>

#include "platform/base/tolvan_status.h"
#include "unix/unique_fd.hpp"

namespace tolvan::auth {

// Takes a free slot of user's among count of kind into *slot:
// errAuthorizationSuccess; busy when all are held; errAuthorizationInternal
// when the folder cannot be trusted or a slot cannot be opened or locked
// for another reason than its holder. Call as root, with root the system
// root.
[[nodiscard]] OSStatus TakeUserSlot(int root, const char *kind, uid_t user, int count,
                                    OSStatus busy, UniqueFd *slot) noexcept;

}  // namespace tolvan::auth

#endif
