#include "sec/app_side/helper_service.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <new>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

#include "platform/base/system_root.hpp"
#include "sec/dictionary_channel.h"
#include "sec/helper_tool_exit.hpp"
#include "sec/channel/listed_descriptors.hpp"
#include "sec/app_side/request_exchange.hpp"
#include "sec/response_error.h"
#include "unix/descriptor_passing.h"
#include "unix/full_transfer.h"
#include "unix/held_sigpipe.hpp"

namespace tolvan {
namespace {

// The service asks for a password only on the caller's own terminal, and
// checks that it is; a caller without one sends a descriptor that is not a
// terminal, so that every connection opens with the same message.
OSStatus OfferTerminal(int socket) {
  UniqueFd terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal) terminal.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!terminal) return errno;
  return TolvanUNIXWriteDescriptor(socket, terminal.get());
}

// The service pins its caller by the pidfd the kernel gives for a socket's
// peer (Linux 6.5 and later); without it, it refuses every caller that is
// not its parent, which is all of them. Asked here of the listener, which
// is harmless: the pidfd is closed at once.
bool KernelNamesPeerProcesses(int socket) {
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0) {
    UniqueFd closed(pidfd);
    return true;
  }
  return errno != ENOPROTOOPT;
}

// The reply after the request was sent, or after sending it failed with
// `sent`. A service that closed before it read the whole request cannot
// have judged or written anything: the request is read in full before the
// right is asked. Linux tells that apart: a write to an end already closed
// fails (EPIPE), and a read reports ECONNRESET where the other end closed
// with bytes of ours unread, where a copy that read everything and then
// ended gives the end of the stream.
OSStatus ReadReply(int socket, OSStatus sent, CFRef<CFDictionaryRef> *reply) {
  if (sent != noErr && !HelperToolEndedEarly(sent)) return sent;
  const OSStatus status = CopyDictionaryTranslatingDescriptors(socket, reply->out());
  if (status == noErr) return noErr;
  if (sent != noErr || status == ECONNRESET) return kHelperServiceFullErr;
  return status;
}

}  // namespace

std::string HelperServiceSocketPath() { return SystemPath("run/tolvan/helper.socket"); }

UniqueFd ConnectToHelperService(int *error) noexcept {
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  try {
    const std::string path = HelperServiceSocketPath();
    if (path.size() >= sizeof address.sun_path) {
      *error = ENAMETOOLONG;
      return UniqueFd();
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  } catch (const std::bad_alloc &) {
    *error = ENOMEM;
    return UniqueFd();
  }
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    *error = errno;
    return UniqueFd();
  }
  int connected;
  do {
    connected = ::connect(socket.get(), reinterpret_cast<const struct sockaddr *>(&address),
                          sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    *error = errno;
    return UniqueFd();
  }
  // The caller's terminal and form go only to a service root listens for
  // (the kernel names the listener).
  struct ucred listener = {};
  socklen_t size = sizeof listener;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &listener, &size) != 0 ||
      size != sizeof listener || listener.uid != 0) {
    *error = EPERM;
    return UniqueFd();
  }
  if (!KernelNamesPeerProcesses(socket.get())) {
    *error = ENOPROTOOPT;
    return UniqueFd();
  }
  *error = 0;
  return socket;
}

bool HelperServiceServedNothing(OSStatus status) noexcept {
  return status == kHelperServiceBusyErr || status == kHelperServiceFullErr ||
         status == kHelperServiceUnseenCallerErr;
}

OSStatus ExchangeWithHelperService(int socket, const AuthorizationExternalForm &form,
                                   CFDictionaryRef request, CFRef<CFDictionaryRef> *reply) noexcept {
  const HeldSigpipe held;
  OSStatus status = OfferTerminal(socket);
  if (status == noErr) status = SendRequest(socket, form, request);
  return ReadReply(socket, status, reply);
}

OSStatus ForgetThroughHelperService(int socket) noexcept {
  const HeldSigpipe held;
  OSStatus status = OfferTerminal(socket);
  if (status == noErr) {
    status = TolvanUNIXWrite(socket, kServiceForgetWord, sizeof kServiceForgetWord, nullptr);
  }
  if (status == noErr && ::shutdown(socket, SHUT_WR) != 0) status = errno;
  CFRef<CFDictionaryRef> reply;
  status = ReadReply(socket, status, &reply);
  if (status != noErr) return HelperToolEndedEarly(status) ? kHelperToolInternalErr : status;
  status = TolvanSecGetErrorFromResponse(reply.get());
  CloseListedDescriptors(reply.get());
  return status;
}

}  // namespace tolvan
