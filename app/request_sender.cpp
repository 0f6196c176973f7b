#include "app/request_sender.hpp"

#include <optional>

#include "app/helper_tool_place.hpp"
#include "app/request_failure.hpp"
#include "platform/auth/held_authorization.hpp"
#include "platform/cf/cf_data.h"
#include "platform/cf/cf_property_list.h"
#include "sec/dictionary_channel.h"
#include "sec/app_side/helper_service.hpp"
#include "sec/app_side/helper_way.hpp"
#include "sec/helper_tool_location.h"
#include "sec/channel/listed_descriptors.hpp"
#include "sec/response_error.h"
#include "unix/keyboard_interrupts.hpp"
#include "unix/sigpipe.h"

namespace tolvan::app {
namespace {

// The reply owns the descriptors it lists; ours carry none, but a reply is
// never dropped with descriptors open.
OSStatus CommandStatusOf(const CFRef<CFDictionaryRef> &reply) {
  const OSStatus status = TolvanSecGetErrorFromResponse(reply.get());
  CloseListedDescriptors(reply.get());
  return status;
}

RequestOutcome Failed(RequestStep step, OSStatus status,
                      const HelperToolEnding &ending = HelperToolEnding(),
                      const TextAgentUse &text_agent = TextAgentUse()) {
  RequestOutcome outcome;
  outcome.failed_step = step;
  outcome.status = status;
  outcome.ending = ending;
  outcome.text_agent = text_agent;
  return outcome;
}

}  // namespace

bool FitsOneRequest(CFDictionaryRef request) {
  auto xml = CFRef<CFDataRef>::Adopt(CFPropertyListCreateXMLData(kCFAllocatorDefault, request));
  return xml && CFDataGetLength(xml.get()) <= kDictionaryFrameMaxLength;
}

RequestOutcome SendRequest(CFDictionaryRef request, CFRef<CFDictionaryRef> *reply_out) {
  auth::HeldAuthorization authorization;
  OSStatus status =
      AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, authorization.out());
  if (status != noErr) return Failed(RequestStep::kAuthorization, status);

  // Where the helper service answers, no copy of the tool is found or
  // installed (docs/service.md); where it served nothing (busy), the
  // set-user-ID copy serves the request, if one can gain root here.
  const HelperWay way = HelperWay::Choose();
  const bool service = way.service() >= 0;

  // A tool that ends early must give its exit status, not end this program.
  status = TolvanUNIXIgnoreSIGPIPE();
  if (status != noErr) return Failed(RequestStep::kExchange, status);
  CFRef<CFDictionaryRef> reply;
  HelperToolEnding ending;
  // Started before the keys are left to others, so that a ^C while it
  // registers still ends this program; ended (RAII) on every way out.
  TextAgentUse text_agent;
  std::optional<auth::PolkitTextAgent> agent =
      status == noErr && service ? StartTextAgentForServiceWrite(&text_agent) : std::nullopt;
  if (service) {
    // The tool may ask for a password on this terminal: a ^C there is its
    // to turn into a cancel, which it replies; this program reports it.
    KeyboardInterruptsLeftToOthers keyboard;
    status = ExecuteRequestInHelperService(way.service(), authorization.get(), request,
                                           reply.out(), &ending);
  }
  if (way.TakeSetUserIDTool(status)) {
    CFRef<CFURLRef> tool;
    CFBundleRef bundle = CFBundleGetMainBundle();
    if (bundle == nullptr) return Failed(RequestStep::kTemplate, coreFoundationUnknownErr);
    const OSStatus located = TolvanSecCopyHelperToolURLAndCheckBundled(
        bundle, HelperToolName(), kHelperToolFolderType, HelperToolSubfolderName(),
        HelperToolName(), tool.out());
    // Busy, and no copy to take instead: the service's status says it.
    if (located != noErr) {
      return service ? Failed(RequestStep::kExchange, status)
                     : Failed(RequestStep::kLocation, located);
    }
    KeyboardInterruptsLeftToOthers keyboard;
    status = ExecuteRequestInSetUserIDTool(tool.get(), authorization.get(), request, reply.out(),
                                           &ending);
  }
  if (status != noErr) {
    return Failed(RequestStep::kExchange, StatusAfterTextAgent(status, &agent), ending, text_agent);
  }
  status = StatusAfterTextAgent(CommandStatusOf(reply), &agent);
  if (reply_out != nullptr) *reply_out = std::move(reply);
  if (status != noErr) return Failed(RequestStep::kCommand, status, ending, text_agent);
  return {};
}

ExitCode SendRequestAndReport(CFDictionaryRef request) {
  const RequestOutcome outcome = SendRequest(request);
  if (outcome.failed_step == RequestStep::kNone) return kExitSuccess;
  ReportRequestFailure(outcome);
  return ExitCodeForStatus(outcome.status);
}

}  // namespace tolvan::app
