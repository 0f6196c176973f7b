// The process that asks for a right, as the kernel names it: the process at
// the other end of the socket a request arrived on (its credentials and a
// pidfd, SO_PEERCRED and SO_PEERPIDFD), or the calling process itself for a
// reference it made. Never a process that a caller names: an external form
// only has to agree with what the kernel says.
//
// The pidfd pins the process for the requester's life, so a pid reused
// meanwhile is never taken for it; its /proc folder is opened while the
// pidfd shows the process alive, so what is read there is that process's.
#ifndef TOLVAN_PLATFORM_AUTH_REQUESTER_HPP
#define TOLVAN_PLATFORM_AUTH_REQUESTER_HPP

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/auth/authorization.h"
#include "platform/auth/external_form.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::auth {

struct Requester {
  UniqueFd pidfd;
  pid_t pid = 0;
  uid_t uid = 0;
  uint64_t startTime = 0;
  // Its session and controlling terminal (/proc/<pid>/stat, read while the
  // pidfd showed it alive; the terminal is 0 when it has none).
  pid_t session = 0;
  uint32_t terminal = 0;
  // Its executable as the kernel shows it. Never empty where root is at
  // hand (the only place a right can be granted); elsewhere empty when the
  // process does not let its user read it.
  std::string program;
};

// The peer of socket, a connected local socket. errAuthorizationInvalidRef
// when the kernel cannot name it, it has ended or is a zombie, or (with root
// at hand) its program cannot be read. Where the kernel has no SO_PEERPIDFD (before
// Linux 6.5), only a peer that is this process's parent can be pinned
// without a race: any other is refused there.
[[nodiscard]] OSStatus IdentifyPeer(int socket, Requester *out) noexcept;

// This process.
[[nodiscard]] OSStatus IdentifySelf(Requester *out) noexcept;

// The whole check a receiver makes of a form: its layout, its user is the
// user this process acts for (unix/privilege.hpp, ActingUser), and it names
// exactly the requester (pid, start time, real user; the nonce only tells
// two references of one process apart).
// errAuthorizationInvalidRef when any of it fails.
[[nodiscard]] OSStatus ValidateExternalForm(const AuthorizationExternalForm &form,
                                            const Requester &requester,
                                            FormContents *contents) noexcept;

}  // namespace tolvan::auth

#endif
