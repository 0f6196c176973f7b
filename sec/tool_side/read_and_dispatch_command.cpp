#include "sec/read_and_dispatch_command.h"

#include <string>
#include <utility>

#include "platform/auth/authorization.h"
#include "platform/auth/change_summary.hpp"
#include "platform/auth/served_caller.hpp"
#include "platform/auth/unjudged_rights.hpp"
#include "platform/base/heap_buffer.hpp"
#include "platform/base/sha256.hpp"
#include "platform/cf/cf_number.h"
#include "platform/cf/cf_ref.hpp"
#include "plist/varn_shared.h"
#include "sec/dictionary_channel.h"
#include "sec/channel/dictionary_frame.hpp"
#include "sec/channel/listed_descriptors.hpp"
#include "sec/tool_side/request_encoding.hpp"
#include "sec/tool_side/request_grammar.hpp"
#include "sec/channel/status_reply.hpp"
#include "sec/reserved_keys.h"
#include "sec/tool_side/judged_dispatch.hpp"
#include "sec/tool_side/request_reading_child.hpp"

namespace {

using tolvan::CFRef;

// Asks for the right the command needs, as the command itself will: with
// interaction, extending the reference's rights, so that the command's own
// ask is answered from the reference without asking anyone again. The
// summary, when there is one, says what the request will do.
OSStatus AskForRight(AuthorizationRef authorization, const char *right_name,
                     const tolvan::auth::ChangeSummary *summary) {
  AuthorizationItem item = {right_name, 0, nullptr, 0};
  AuthorizationRights rights = {1, &item};
  std::string wire;
  AuthorizationItem change = {kTolvanAuthorizationEnvironmentChange, 0, nullptr, 0};
  if (summary != nullptr) {
    wire = tolvan::auth::EncodeChangeSummary(*summary);
    change.valueLength = wire.size();
    change.value = wire.data();
  }
  AuthorizationEnvironment environment = {summary != nullptr ? 1u : 0u, &change};
  return AuthorizationCopyRights(authorization, &rights, &environment,
                                 kAuthorizationFlagInteractionAllowed |
                                     kAuthorizationFlagExtendRights,
                                 nullptr);
}

// A judged caller's request: parsed by the child, decoded here from its
// canonical form, checked again, and described for the question. A status
// ends the run without a reply (the request is malformed); *answer set
// instead is the request's answer, given without running the command.
OSStatus ReadJudgedRequest(tolvan::HeapBuffer payload, tolvan::RequestReadingChild *child,
                           CFRef<CFDictionaryRef> *request, tolvan::auth::ChangeSummary *summary,
                           bool *described, OSStatus *answer) {
  std::string canonical;
  OSStatus status = child->Read(payload, tolvan::kRequestChildTime, &canonical);
  if (status != noErr) return status;
  const tolvan::Sha256Digest digest = tolvan::Sha256(payload.data(), payload.size());
  // The decoded request and the save that follows need the memory more.
  payload = tolvan::HeapBuffer();
  status = tolvan::DecodeRequest(canonical, request->out());
  canonical = std::string();
  if (status == noErr) status = tolvan::CheckRequest(request->get());
  if (status != noErr) return status;
  const tolvan::RequestGrammar *grammar = tolvan::CurrentRequestGrammar();
  *described = grammar != nullptr;
  if (*described) *answer = grammar->describe(request->get(), digest, summary);
  return noErr;
}

// Root's own request, or one for no right: parsed here.
OSStatus ReadOwnRequest(tolvan::HeapBuffer payload, CFRef<CFDictionaryRef> *request) {
  const OSStatus status = tolvan::ParseFramePayload(payload, request->out());
  return status == noErr ? tolvan::CheckRequest(request->get()) : status;
}

// Reads the request's frame and runs the command on it. A frame that
// cannot be read, and a request that is not one the command takes, end the
// run without a reply, whoever the caller. A judged caller's bytes are read
// by the request reading child and only its canonical form is decoded
// here; the right is asked for once the request is known, naming what it
// does. Root's right is granted unjudged, and its request read here.
OSStatus ReadAndRunCommand(int input, AuthorizationRef authorization, const char *right_name,
                           CommandProcedure command, tolvan::RequestReadingChild *child,
                           CFRef<CFDictionaryRef> *reply, OSStatus *command_status) {
  const bool judged = tolvan::RequestIsReadInChild(right_name);
  // Started before the request is read, the child holds no copy of it
  // besides the one it is sent; a start that fails is tried again after.
  if (judged) (void)child->Start();
  tolvan::HeapBuffer payload;
  OSStatus status = tolvan::ReadFrame(input, &payload);
  if (status != noErr) return status;
  // All that is read of a service's caller before the judgement is in.
  tolvan::auth::EndServedRequestTime();
  CFRef<CFDictionaryRef> request;
  if (judged) {
    tolvan::auth::ChangeSummary summary;
    bool described = false;
    OSStatus answer = noErr;
    status = ReadJudgedRequest(std::move(payload), child, &request, &summary, &described, &answer);
    if (status != noErr) return status;
    *command_status = answer;
    if (answer != noErr) return noErr;
    *command_status = AskForRight(authorization, right_name, described ? &summary : nullptr);
  } else {
    status = ReadOwnRequest(std::move(payload), &request);
    if (status != noErr) return status;
    if (right_name != nullptr) *command_status = AskForRight(authorization, right_name, nullptr);
  }
  if (*command_status != errAuthorizationSuccess) return noErr;
  *command_status = command(authorization, request.get(), reply->out());
  return noErr;
}

}  // namespace

bool tolvan::RequestIsReadInChild(const char *right_name) noexcept {
  return right_name != nullptr && !tolvan::auth::RightsAreGrantedUnjudged();
}

OSStatus tolvan::ReadAndDispatchWithWork(int input, int output, AuthorizationRef authorization,
                                         const char *right_name, CommandProcedure command,
                                         const RequestWork &work) noexcept {
  RequestReadingChild child(work);
  return ReadAndDispatchWithRequestChild(input, output, authorization, right_name, command,
                                         &child);
}

OSStatus tolvan::ReadAndDispatchWithRequestChild(int input, int output,
                                                 AuthorizationRef authorization,
                                                 const char *right_name, CommandProcedure command,
                                                 RequestReadingChild *child) noexcept {
  CFRef<CFDictionaryRef> reply;
  OSStatus command_status = noErr;
  OSStatus status =
      ReadAndRunCommand(input, authorization, right_name, command, child, &reply, &command_status);
  if (status != noErr) return status;

  if (!reply || !CFDictionaryContainsKey(reply.get(), kErrorNumberKey)) {
    status = tolvan::AddErrorNumber(&reply, command_status);
  }
  if (status == noErr) status = WriteDictionaryAndDescriptors(reply.get(), output);
  if (reply) tolvan::CloseListedDescriptors(reply.get());
  return status;
}

extern "C" OSStatus ReadAndDispatchCommandForRight(int input, int output,
                                                   AuthorizationRef authorization,
                                                   const char *rightName,
                                                   CommandProcedure command) {
  return tolvan::ReadAndDispatchWithWork(input, output, authorization, rightName, command,
                                         tolvan::ReadRequestInChild);
}

extern "C" OSStatus ReadAndDispatchCommand(int input, int output, AuthorizationRef authorization,
                                           CommandProcedure command) {
  return ReadAndDispatchCommandForRight(input, output, authorization, nullptr, command);
}
