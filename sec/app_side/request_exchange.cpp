#include "sec/app_side/request_exchange.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "sec/dictionary_channel.h"
#include "unix/full_transfer.h"

namespace tolvan {

OSStatus SendRequest(int socket, const AuthorizationExternalForm &form,
                     CFDictionaryRef request) noexcept {
  OSStatus status = TolvanUNIXWrite(socket, form.bytes, sizeof form.bytes, nullptr);
  if (status == noErr) status = WriteDictionaryToDescriptor(request, socket);
  if (status == noErr && ::shutdown(socket, SHUT_WR) != 0) status = errno;
  return status;
}

}  // namespace tolvan
