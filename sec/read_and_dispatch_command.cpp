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
#include "sec/dictionary_frame.hpp"
#include "sec/listed_descriptors.hpp"
#include "sec/request_summary.hpp"
#include "sec/status_reply.hpp"
#include "sec/reserved_keys.h"
#include "sec/summarized_dispatch.hpp"
#include "sec/summary_child.hpp"

namespace {

using tolvan::CFRef;

// Asks for the right the command needs, as the command itself will: with
// interaction, extending the reference's rights, so that the command's own
// ask is answered from the reference without asking anyone again. The
// summary, when there is one, names the change in the question.
OSStatus AskForRight(AuthorizationRef authorization, const char *right_name,
                     const std::string *summary) {
  AuthorizationItem item = {right_name, 0, nullptr, 0};
  AuthorizationRights rights = {1, &item};
  AuthorizationItem change = {kTolvanAuthorizationEnvironmentChange, 0, nullptr, 0};
  if (summary != nullptr) {
    change.valueLength = summary->size();
    change.value = const_cast<char *>(summary->data());
  }
  AuthorizationEnvironment environment = {summary != nullptr ? 1u : 0u, &change};
  return AuthorizationCopyRights(authorization, &rights, &environment,
                                 kAuthorizationFlagInteractionAllowed |
                                     kAuthorizationFlagExtendRights,
                                 nullptr);
}

// The request granted is the one summarized: the same bytes, read the same
// way. A child that lied about either got a question answered that was not
// this request's.
OSStatus CheckGrantedRequest(CFDictionaryRef request, const tolvan::HeapBuffer &payload,
                             const std::string &summary) {
  tolvan::auth::ChangeSummary again;
  const OSStatus status =
      tolvan::SummarizeRequest(request, tolvan::Sha256(payload.data(), payload.size()), &again);
  if (status != noErr) return errAuthorizationInternal;
  return tolvan::auth::EncodeChangeSummary(again) == summary ? noErr : errAuthorizationInternal;
}

// Reads the request's frame; with a right to judge, the summary child
// reads the bytes first, and a request it cannot summarize is refused as
// malformed without anyone being asked. Root's right is granted unjudged:
// no question, rule or record would read a summary, so none is made, and
// the request is read here after the grant. Only a transfer that fails ends
// the run without a reply, as there is no one left to answer.
OSStatus ReadAndRunCommand(int input, AuthorizationRef authorization, const char *right_name,
                           CommandProcedure command, tolvan::SummaryChild *summarizer,
                           CFRef<CFDictionaryRef> *reply, OSStatus *command_status) {
  const bool summarized = tolvan::RequestIsSummarized(right_name);
  // Started before the request is read, the child holds no copy of it
  // besides the one it is sent; a start that fails is tried again after.
  if (summarized) (void)summarizer->Start();
  int32_t length = 0;
  OSStatus status = tolvan::ReadFrameLength(input, &length);
  if (status != noErr) return status;
  const OSStatus length_status = tolvan::CheckFrameLength(length);
  tolvan::HeapBuffer payload;
  if (length_status == noErr) {
    status = tolvan::ReadFramePayload(input, length, &payload);
    if (status != noErr) return status;
  }
  // All that is read of a service's caller before the judgement is in.
  tolvan::auth::EndServedRequestTime();
  std::string summary;
  if (right_name != nullptr) {
    *command_status = length_status;
    if (length_status != noErr) return noErr;
    if (summarized) {
      *command_status = summarizer->Summarize(payload, tolvan::kSummaryChildTime, &summary);
      if (*command_status != noErr) return noErr;
    }
    *command_status = AskForRight(authorization, right_name, summarized ? &summary : nullptr);
    if (*command_status != errAuthorizationSuccess) return noErr;
  }
  if (length_status != noErr) return length_status;
  CFRef<CFDictionaryRef> request;
  status = tolvan::ParseFramePayload(payload, request.out());
  if (status != noErr && right_name != nullptr) {
    // Unjudged, the request is refused as the child refuses one: malformed.
    // Judged, the child read as a request what this process cannot: it is
    // not the request granted.
    *command_status = summarized ? errAuthorizationInternal : paramErr;
    return noErr;
  }
  if (status != noErr) return status;
  if (summarized) {
    *command_status = CheckGrantedRequest(request.get(), payload, summary);
    if (*command_status != noErr) return noErr;
  }
  // The save that follows needs the memory more.
  payload = tolvan::HeapBuffer();
  *command_status = command(authorization, request.get(), reply->out());
  return noErr;
}

}  // namespace

bool tolvan::RequestIsSummarized(const char *right_name) noexcept {
  return right_name != nullptr && !tolvan::auth::RightsAreGrantedUnjudged();
}

OSStatus tolvan::ReadAndDispatchSummarized(int input, int output, AuthorizationRef authorization,
                                           const char *right_name, CommandProcedure command,
                                           const SummaryWork &summarize) noexcept {
  SummaryChild summarizer(summarize);
  return ReadAndDispatchWithSummaryChild(input, output, authorization, right_name, command,
                                         &summarizer);
}

OSStatus tolvan::ReadAndDispatchWithSummaryChild(int input, int output,
                                                 AuthorizationRef authorization,
                                                 const char *right_name, CommandProcedure command,
                                                 SummaryChild *summarizer) noexcept {
  CFRef<CFDictionaryRef> reply;
  OSStatus command_status = noErr;
  OSStatus status = ReadAndRunCommand(input, authorization, right_name, command, summarizer,
                                      &reply, &command_status);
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
  return tolvan::ReadAndDispatchSummarized(input, output, authorization, rightName, command,
                                           tolvan::SummarizeRequestInChild);
}

extern "C" OSStatus ReadAndDispatchCommand(int input, int output, AuthorizationRef authorization,
                                           CommandProcedure command) {
  return ReadAndDispatchCommandForRight(input, output, authorization, nullptr, command);
}
