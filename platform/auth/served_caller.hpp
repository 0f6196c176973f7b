// The tool started by root for one connection, the way a socket-activated
// service is: nobody who asks owns the process, so nothing of its start
// (environment aside) is the caller's choice, and the caller is taken from
// the kernel as the socket's peer, the same subject rule as everywhere.
// The caller never becomes the process's user: its real and saved IDs stay
// root's, so the caller can neither signal, stop nor trace its copy, and the
// caller's user is carried as data (unix/privilege.hpp, ActingUser).
//
// The connection opens with one descriptor message (unix/descriptor_passing.h)
// before the external form: the caller's controlling terminal, or anything
// else (/dev/null) when it has none. The terminal is kept only when it is
// a terminal and the peer's controlling terminal; the own authority then
// asks there. Anything else is closed and ignored.
#ifndef TOLVAN_PLATFORM_AUTH_SERVED_CALLER_HPP
#define TOLVAN_PLATFORM_AUTH_SERVED_CALLER_HPP

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

#include "platform/base/tolvan_status.h"
#include "unix/unique_fd.hpp"

namespace tolvan::auth {

// A copy's whole request, from its start to the last byte of the request
// frame, read within this; past it the copy ends (SIGALRM), however the
// caller paces its bytes.
inline constexpr unsigned kServedRequestSeconds = 10;
// Copies one user holds at once. Past it a copy replies
// kHelperServiceBusyErr and ends at once, so that one user's connections
// leave the socket's other connections (MaxConnections=64) to other users.
inline constexpr int kServedCopiesPerUser = 8;

// What a process root started has on its descriptor 0.
enum class RootStart {
  // Not a connected local socket, or one whose peer is the process's
  // parent: a root application started the tool itself, as before.
  kOwnApplication,
  // A service's connection: a peer the kernel names, not the parent.
  kServiceConnection,
  // A local socket whose peer the kernel names by no pid (SO_PEERCRED pid
  // 0: it was connected from a PID namespace this process cannot see). It
  // can be neither pinned nor served.
  kUnseenPeer,
};

// The decision, from the socket's peer credentials (null when descriptor 0
// is no connected local socket) and this process's parent.
[[nodiscard]] RootStart RootStartOf(const struct ucred *peer, pid_t parent) noexcept;
// The same for socket as it is.
[[nodiscard]] RootStart RootStartOn(int socket) noexcept;

// For a kServiceConnection: starts the whole request's time, takes one of
// the peer's user's copy slots (run/tolvan/service-slots, user_slot.hpp;
// held until the process ends), reads the terminal message, takes on the
// peer's user and group as the effective ones with root kept as the real
// and saved IDs (unix/privilege.hpp, ServeAsUser), identifies the peer
// (requester.hpp) and keeps the terminal when it is the peer's. 0;
// kHelperServiceBusyErr when the user holds every slot (nothing was read);
// kHelperServiceUnseenCallerErr when the kernel names no peer process; the
// status of receiving the message; errAuthorizationInvalidRef when the peer
// cannot be identified; errAuthorizationInternal when the slots cannot be
// kept; the errno of the identity change.
[[nodiscard]] OSStatus TakeCallerFromPeer(int socket) noexcept;

// The request has been read: its time no longer runs (the judgement that
// follows may ask a person, which the service's RuntimeMaxSec= bounds).
// Nothing outside a service's copy.
void EndServedRequestTime() noexcept;

// The caller as the service took it; null in any other start.
struct ServedCaller {
  // The peer's user and group as the kernel gave them (SO_PEERCRED).
  uid_t user = 0;
  gid_t group = 0;
  pid_t session = 0;
  uint32_t terminal = 0;
  // The peer's controlling terminal, passed by the caller; invalid when it
  // passed none or one that is not the peer's.
  UniqueFd terminalFd;
  // The connection to the caller: the terminal is not this process's, so
  // keys typed there (^C) never reach it, and a caller gone meanwhile is
  // seen only here.
  int connection = -1;
  // The user's copy slot this process holds.
  UniqueFd slot;
};
[[nodiscard]] const ServedCaller *CurrentServedCaller() noexcept;

}  // namespace tolvan::auth

#endif
