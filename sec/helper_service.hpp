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

// A connection to the service, or an invalid descriptor with *error set:
// ENOENT when the socket is not there, ECONNREFUSED when nobody listens on
// it, EPERM when the listener is not root, ENOPROTOOPT when the kernel
// cannot name a socket's peer by pidfd (before Linux 6.5: the service would
// refuse every caller), or another errno of socket or connect. The descriptor is close-on-exec.
[[nodiscard]] UniqueFd ConnectToHelperService(int *error) noexcept;

// One request over a connection: the caller's controlling terminal (or
// /dev/null when it has none), the form, the request; then the reply.
// The channel's statuses.
[[nodiscard]] OSStatus ExchangeWithHelperService(int socket, const AuthorizationExternalForm &form,
                                                 CFDictionaryRef request,
                                                 CFRef<CFDictionaryRef> *reply) noexcept;

// A forget over a connection: the caller's terminal and nothing more, which
// the service's copy takes as "--forget" (sec/helper_tool_main.h) and
// answers with a reply of its status alone. 0; the reply's status; 5364
// when the copy ended without one; or the channel's status.
[[nodiscard]] OSStatus ForgetThroughHelperService(int socket) noexcept;

}  // namespace tolvan

#endif
