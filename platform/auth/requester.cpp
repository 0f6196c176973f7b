#include "platform/auth/requester.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/auth/process_identity.hpp"
#include "unix/privilege.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tolvan::auth {
namespace {

UniqueFd OpenPidfd(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool IsAlive(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

// The peer's pidfd from the kernel, or, on a kernel without SO_PEERPIDFD,
// one opened for the peer's pid when that pid is this process's parent: a
// living parent keeps its pid, so the pidfd cannot name another process.
UniqueFd PinPeer(int socket, pid_t pid) {
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0) return UniqueFd(pidfd);
  if (errno != ENOPROTOOPT) return UniqueFd();
  UniqueFd opened = OpenPidfd(pid);
  if (!opened || ::getppid() != pid) return UniqueFd();
  return opened;
}

// A process that changed its identity, or made itself non-dumpable, is not
// traceable by its own user, so its program link cannot be read as the
// user; root, where at hand, reads the link (it opens nothing). Without root
// at hand nothing can be granted anyway (a relay only passes a request
// on), so the program may stay unknown there; with root at hand a program
// that cannot be read is refused.
bool ReadProgram(int folder, std::string *program) {
  if (ReadProcessExecutable(folder, program)) return true;
  program->clear();
  if (!RootIsAtHand()) return true;
  RootScope asRoot(RootOperation::kNameRequesterProgram);
  return asRoot && ReadProcessExecutable(folder, program) && !program->empty();
}

bool HasEnded(const ProcStat &stat) { return stat.state == 'Z' || stat.state == 'X'; }

// Reads the pinned process through its /proc folder, opened before the
// pidfd shows it still alive, so that the folder is that process's.
OSStatus Describe(UniqueFd pidfd, pid_t pid, Requester *out) noexcept {
  if (!pidfd) return errAuthorizationInvalidRef;
  try {
    UniqueFd folder = OpenProcessFolder(pid);
    ProcStat stat;
    Requester described;
    if (!folder || !IsAlive(pidfd.get()) || !ReadProcStat(folder.get(), &stat) ||
        stat.pid != pid || HasEnded(stat) || !ReadProcessRealUid(folder.get(), &described.uid) ||
        !ReadProgram(folder.get(), &described.program)) {
      return errAuthorizationInvalidRef;
    }
    described.pidfd = std::move(pidfd);
    described.pid = pid;
    described.startTime = stat.startTime;
    described.session = stat.session;
    described.terminal = stat.terminal;
    *out = std::move(described);
    return errAuthorizationSuccess;
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

}  // namespace

OSStatus IdentifyPeer(int socket, Requester *out) noexcept {
  struct ucred peer = {};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
      peer.pid <= 0) {
    return errAuthorizationInvalidRef;
  }
  return Describe(PinPeer(socket, peer.pid), peer.pid, out);
}

OSStatus IdentifySelf(Requester *out) noexcept {
  const pid_t self = ::getpid();
  return Describe(OpenPidfd(self), self, out);
}

OSStatus ValidateExternalForm(const AuthorizationExternalForm &form, const Requester &requester,
                              FormContents *contents) noexcept {
  FormContents decoded;
  if (!DecodeExternalForm(form, &decoded) || decoded.uid != ActingUser() ||
      decoded.pid != requester.pid || decoded.startTime != requester.startTime ||
      decoded.uid != requester.uid) {
    return errAuthorizationInvalidRef;
  }
  *contents = decoded;
  return errAuthorizationSuccess;
}

}  // namespace tolvan::auth
