// What an application sends for one request, whichever way reaches the
// tool (its own set-user-ID child, or the service's copy after the caller's
// terminal): the 32-byte external form, the request's frame, and the end
// of its stream, after which the tool reads no more and answers.
#ifndef TOLVAN_SEC_REQUEST_EXCHANGE_HPP
#define TOLVAN_SEC_REQUEST_EXCHANGE_HPP

#include "platform/auth/authorization.h"
#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_dictionary.h"

namespace tolvan {

// 0, or the status of the first write that failed (EPIPE where the tool
// has gone), or the errno of the shutdown.
[[nodiscard]] OSStatus SendRequest(int socket, const AuthorizationExternalForm &form,
                                   CFDictionaryRef request) noexcept;

}  // namespace tolvan

#endif
