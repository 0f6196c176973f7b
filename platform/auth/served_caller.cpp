#include "platform/auth/served_caller.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <utility>

#include "platform/auth/authorization.h"
#include "platform/auth/requester.hpp"
#include "platform/auth/user_slot.hpp"
#include "unix/descriptor_passing.h"
#include "unix/privilege.hpp"
#include "unix/trusted_path.hpp"

namespace tolvan::auth {
namespace {

constexpr char kSlotKind[] = "service-slots";

// Set once, before the driver reads the form, and never changed.
ServedCaller served;
bool serving = false;
bool timed = false;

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
         size == sizeof *peer;
}

// A copy whose caller paces its request holds a connection of the socket,
// which are few: the whole request gets one span of time, not one per
// read. The timer's signal ends the process (its default action, which
// the caller, not this process's user, cannot change or send), wherever
// it waits: nothing is held that its end would leave behind.
int StartRequestTime() {
  struct sigaction fatal = {};
  fatal.sa_handler = SIG_DFL;
  sigset_t alarm;
  ::sigemptyset(&alarm);
  ::sigaddset(&alarm, SIGALRM);
  const struct itimerval once = {{0, 0}, {kServedRequestSeconds, 0}};
  if (::sigaction(SIGALRM, &fatal, nullptr) != 0 ||
      ::sigprocmask(SIG_UNBLOCK, &alarm, nullptr) != 0 ||
      ::setitimer(ITIMER_REAL, &once, nullptr) != 0) {
    return errno;
  }
  timed = true;
  return 0;
}

// Taken while the process is still root in all its IDs, before anything of
// the caller's is read: a user past the bound costs a copy that ends at
// once.
OSStatus TakeCopySlot(uid_t user, UniqueFd *slot) {
  TrustResult trust;
  const UniqueFd root = OpenSystemRoot(&trust);
  if (!root) return errAuthorizationInternal;
  return TakeUserSlot(root.get(), kSlotKind, user, kServedCopiesPerUser, kHelperServiceBusyErr,
                      slot);
}

}  // namespace

RootStart RootStartOf(const struct ucred *peer, pid_t parent) noexcept {
  if (peer == nullptr) return RootStart::kOwnApplication;
  // Before the parent test: a process whose parent lies outside its PID
  // namespace sees the parent as 0 too.
  if (peer->pid <= 0) return RootStart::kUnseenPeer;
  return peer->pid == parent ? RootStart::kOwnApplication : RootStart::kServiceConnection;
}

RootStart RootStartOn(int socket) noexcept {
  struct ucred peer = {};
  return RootStartOf(PeerCredentials(socket, &peer) ? &peer : nullptr, ::getppid());
}

OSStatus TakeCallerFromPeer(int socket) noexcept {
  const int timing = StartRequestTime();
  if (timing != 0) return timing;
  struct ucred credentials = {};
  if (!PeerCredentials(socket, &credentials)) return errAuthorizationInvalidRef;
  if (credentials.pid <= 0) return kHelperServiceUnseenCallerErr;
  UniqueFd slot;
  const OSStatus slotted = TakeCopySlot(credentials.uid, &slot);
  if (slotted != errAuthorizationSuccess) return slotted;
  int offered = -1;
  const int received = TolvanUNIXReadDescriptor(socket, &offered);
  if (received != 0) return received;
  UniqueFd terminal(offered);
  // The caller's user and group first: the peer is then read as that user
  // can read it, and root is taken for the one step that needs it.
  const int changed = ServeAsUser(credentials.uid, credentials.gid);
  if (changed != 0) return changed;
  Requester peer;
  const OSStatus identified = IdentifyPeer(socket, &peer);
  if (identified != errAuthorizationSuccess) return identified;
  if (!IsPeersTerminal(terminal.get(), peer)) terminal.reset();
  served.user = credentials.uid;
  served.group = credentials.gid;
  served.session = peer.session;
  served.terminal = peer.terminal;
  served.terminalFd = std::move(terminal);
  served.connection = socket;
  served.slot = std::move(slot);
  serving = true;
  return noErr;
}

void EndServedRequestTime() noexcept {
  if (!timed) return;
  const struct itimerval off = {};
  (void)::setitimer(ITIMER_REAL, &off, nullptr);
  timed = false;
}

const ServedCaller *CurrentServedCaller() noexcept { return serving ? &served : nullptr; }

}  // namespace tolvan::auth
