#include "platform/auth/served_caller.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <utility>

#include "platform/auth/authorization.h"
#include "platform/auth/requester.hpp"
#include "unix/descriptor_passing.h"
#include "unix/privilege.hpp"

namespace tolvan::auth {
namespace {

// A copy waiting on a caller that went silent holds one of the socket's
// connections, which are limited: the caller gets this long between the
// pieces of its request (it sends them at once).
constexpr time_t kSilenceSeconds = 10;

// Set once, before the driver reads the form, and never changed.
ServedCaller served;
bool serving = false;

// The terminal behind fd, encoded as in field 7 of /proc/<pid>/stat; 0 when
// fd is no terminal. TIOCGDEV names the terminal itself, also through
// /dev/tty, whose own device number is another.
uint32_t TerminalBehind(int fd) {
  unsigned int device = 0;
  if (::isatty(fd) != 1 || ::ioctl(fd, TIOCGDEV, &device) != 0) return 0;
  return device;
}

bool IsPeersTerminal(int fd, const Requester &peer) {
  return peer.terminal != 0 && TerminalBehind(fd) == peer.terminal;
}

bool PeerCredentials(int socket, struct ucred *peer) {
  socklen_t size = sizeof *peer;
  return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, peer, &size) == 0 &&
         size == sizeof *peer && peer->pid > 0;
}

}  // namespace

bool StartedAsServiceOn(int socket) noexcept {
  struct ucred peer = {};
  return PeerCredentials(socket, &peer) && peer.pid != ::getppid();
}

OSStatus TakeCallerFromPeer(int socket) noexcept {
  const struct timeval silence = {kSilenceSeconds, 0};
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof silence) != 0) return errno;
  int offered = -1;
  const int received = TolvanUNIXReadDescriptor(socket, &offered);
  if (received != 0) return received;
  UniqueFd terminal(offered);
  // The caller's user and group first: the peer is then read as that user
  // can read it, and root is taken for the one step that needs it.
  struct ucred credentials = {};
  if (!PeerCredentials(socket, &credentials)) return errAuthorizationInvalidRef;
  const int changed = ServeAsUser(credentials.uid, credentials.gid);
  if (changed != 0) return changed;
  Requester peer;
  const OSStatus identified = IdentifyPeer(socket, &peer);
  if (identified != errAuthorizationSuccess) return identified;
  if (!IsPeersTerminal(terminal.get(), peer)) terminal.reset();
  served.session = peer.session;
  served.terminal = peer.terminal;
  served.terminalFd = std::move(terminal);
  served.connection = socket;
  serving = true;
  return noErr;
}

const ServedCaller *CurrentServedCaller() noexcept { return serving ? &served : nullptr; }

}  // namespace tolvan::auth
