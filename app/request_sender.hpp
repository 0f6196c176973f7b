// Sending one request to the helper tool: locate (or install) the tool
// copy, run the request in it, and take the command's status from the
// reply.
#ifndef TOLVAN_APP_REQUEST_SENDER_HPP
#define TOLVAN_APP_REQUEST_SENDER_HPP

#include "app/exit_codes.hpp"
#include "app/service_text_agent.hpp"
#include "platform/cf/cf_dictionary.h"
#include "platform/cf/cf_ref.hpp"
#include "sec/app_side/execute_request.hpp"

namespace tolvan::app {

// The step that failed, so that the message can say what went wrong.
enum class RequestStep { kNone, kAuthorization, kTemplate, kLocation, kExchange, kCommand };

struct RequestOutcome {
  RequestStep failed_step = RequestStep::kNone;
  OSStatus status = noErr;
  // How the tool ended, once it was started.
  HelperToolEnding ending;
  // Polkit's text agent brought along for a write through the service.
  TextAgentUse text_agent;
};

// Whether request fits the one frame the tool reads: one that does not is
// told before anyone is asked for a password.
bool FitsOneRequest(CFDictionaryRef request);

// reply, when given, receives the command's reply (after a failure of the
// command too: it may say more than the status).
RequestOutcome SendRequest(CFDictionaryRef request, CFRef<CFDictionaryRef> *reply = nullptr);

// SendRequest, then nothing on success, or what failed in words on standard
// error; the exit code either way.
ExitCode SendRequestAndReport(CFDictionaryRef request);

}  // namespace tolvan::app

#endif
