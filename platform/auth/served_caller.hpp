// The tool started by root for one connection, the way a socket-activated
// service is: nobody who asks owns the process, so nothing of its start
// (environment aside) is the caller's choice, and the caller is taken from
// the kernel as the socket's peer, the same subject rule as everywhere.
//
// The connection opens with one descriptor message (unix/descriptor_passing.h)
// before the external form: the caller's controlling terminal, or anything
// else (/dev/null) when it has none. The terminal is kept only when it is
// a terminal and the peer's controlling terminal; the own authority then
// asks there. Anything else is closed and ignored.
#ifndef TOLVAN_PLATFORM_AUTH_SERVED_CALLER_HPP
#define TOLVAN_PLATFORM_AUTH_SERVED_CALLER_HPP

#include <sys/types.h>

#include <cstdint>

#include "platform/base/tolvan_status.h"
#include "unix/unique_fd.hpp"

namespace tolvan::auth {

// For a process root started (unix/setuid_start.hpp, StartedAs::kByRoot):
// true when socket is a connected local socket whose peer is not this
// process's parent, a service's connection. A root application that started
// the tool itself is its peer and its parent.
[[nodiscard]] bool StartedAsServiceOn(int socket) noexcept;

// Gives the caller 10 seconds of silence at most on each read of its
// request (SO_RCVTIMEO: a read that waits longer fails with EAGAIN), reads
// the terminal message, takes on the peer's user and group with root
// at hand (unix/privilege.hpp, ServeAsUser), identifies the peer
// (requester.hpp) and keeps the terminal when it is the peer's. 0; the
// status of receiving the message; errAuthorizationInvalidRef when the peer
// cannot be named; the errno of the identity change.
[[nodiscard]] OSStatus TakeCallerFromPeer(int socket) noexcept;

// The caller as the service took it; null in any other start.
struct ServedCaller {
  pid_t session = 0;
  uint32_t terminal = 0;
  // The peer's controlling terminal, passed by the caller; invalid when it
  // passed none or one that is not the peer's.
  UniqueFd terminalFd;
  // The connection to the caller: the terminal is not this process's, so
  // keys typed there (^C) never reach it, and a caller gone meanwhile is
  // seen only here.
  int connection = -1;
};
[[nodiscard]] const ServedCaller *CurrentServedCaller() noexcept;

}  // namespace tolvan::auth

#endif
