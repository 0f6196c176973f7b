// The helper tool as a system service, from the application's side: a
// socket at <root>/run/tolvan/helper.socket whose every connection is
// served by a copy of the tool that root started (docs/service.md).
#ifndef TOLVAN_SEC_HELPER_SERVICE_HPP
#define TOLVAN_SEC_HELPER_SERVICE_HPP

#include <string>

#include "platform/auth/authorization.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/cf/cf_ref.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan {

[[nodiscard]] std::string HelperServiceSocketPath();

// What a caller of the service sends where a request's form goes to ask for
// what the set-user-ID tool's "--forget" does: bytes no external form is
// (a form opens with its own magic), zero-padded.
inline constexpr char kServiceForgetWord[kAuthorizationExternalFormLength] =
    "org.tolvan.sec.forget";

// A connection to the service, or an invalid descriptor with *error set:
// ENOENT when the socket is not there, ECONNREFUSED when nobody listens on
// it, EPERM when the listener is not root, ENOPROTOOPT when the kernel
// cannot name a socket's peer by pidfd (before Linux 6.5: the service would
// refuse every caller), or another errno of socket or connect. The descriptor is close-on-exec.
[[nodiscard]] UniqueFd ConnectToHelperService(int *error) noexcept;

// Whether a status says that the service served nothing: it read nothing
// of the request, asked no one and wrote nothing (kHelperServiceBusyErr,
// kHelperServiceFullErr, kHelperServiceUnseenCallerErr), so that the
// set-user-ID tool may serve the same request.
[[nodiscard]] bool HelperServiceServedNothing(OSStatus status) noexcept;

// One request over a connection: the caller's controlling terminal (or
// /dev/null when it has none), the form, the request; then the reply. A
// reply is read even when the service closed its end while the request was
// written (a copy past its user's bound replies at once and ends).
// kHelperServiceFullErr when the service closed the connection without a
// reply and with the request unread (systemd past MaxConnections= accepts
// and closes at once); otherwise the channel's statuses.
[[nodiscard]] OSStatus ExchangeWithHelperService(int socket, const AuthorizationExternalForm &form,
                                                 CFDictionaryRef request,
                                                 CFRef<CFDictionaryRef> *reply) noexcept;

// A forget over a connection: the caller's terminal and the forget word,
// which the service's copy takes as "--forget" (sec/helper_tool_main.h)
// and answers with a reply of its status alone. 0; the reply's status; 5364
// when the copy ended without one; kHelperServiceFullErr as for a request;
// or the channel's status.
[[nodiscard]] OSStatus ForgetThroughHelperService(int socket) noexcept;

}  // namespace tolvan

#endif
