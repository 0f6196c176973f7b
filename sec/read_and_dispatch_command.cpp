#include "sec/read_and_dispatch_command.h"

#include <utility>

#include "platform/auth/authorization.h"
#include "platform/base/heap_buffer.hpp"
#include "platform/cf/cf_number.h"
#include "platform/cf/cf_ref.hpp"
#include "plist/varn_shared.h"
#include "sec/dictionary_channel.h"
#include "sec/dictionary_frame.hpp"
#include "sec/listed_descriptors.hpp"
#include "sec/reserved_keys.h"

namespace {

using tolvan::CFRef;

// Replaces *reply (the command's response, possibly empty) by the reply
// that carries status under kErrorNumberKey. On failure *reply is left as
// it was, so its descriptors are still closed by the caller.
OSStatus AddErrorNumber(CFRef<CFDictionaryRef> *reply, OSStatus command_status) {
  int32_t value = command_status;
  auto number =
      CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value));
  OSStatus status = VarnError(number.get());
  if (status != noErr) return status;
  if (!*reply) {
    const void *keys[] = {kErrorNumberKey};
    const void *values[] = {number.get()};
    auto created = CFRef<CFDictionaryRef>::Adopt(
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks));
    status = VarnError(created.get());
    if (status == noErr) *reply = std::move(created);
    return status;
  }
  auto copy = CFRef<CFMutableDictionaryRef>::Adopt(
      CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, reply->get()));
  status = VarnError(copy.get());
  if (status == noErr) {
    status = VarnErrorBoolean(CFDictionarySetValue(copy.get(), kErrorNumberKey, number.get()));
  }
  if (status == noErr) reply->reset(copy.release());
  return status;
}

// Asks for the right the command needs, as the command itself will: with
// interaction, extending the reference's rights, so that the command's own
// ask is answered from the reference without asking anyone again.
OSStatus AskForRight(AuthorizationRef authorization, const char *right_name) {
  AuthorizationItem item = {right_name, 0, nullptr, 0};
  AuthorizationRights rights = {1, &item};
  return AuthorizationCopyRights(authorization, &rights, nullptr,
                                 kAuthorizationFlagInteractionAllowed |
                                     kAuthorizationFlagExtendRights,
                                 nullptr);
}

// The request's bytes are only parsed once the right is granted: until
// then, all a caller reaches is the frame's length and a bounded read. A
// refused right is the command's status, whatever the bytes hold, a frame
// of a refused length included; only a transfer that fails ends the run
// before the right is asked for, as there is no one left to answer.
OSStatus ReadAndRunCommand(int input, AuthorizationRef authorization, const char *right_name,
                           CommandProcedure command, CFRef<CFDictionaryRef> *reply,
                           OSStatus *command_status) {
  int32_t length = 0;
  OSStatus status = tolvan::ReadFrameLength(input, &length);
  if (status != noErr) return status;
  const OSStatus length_status = tolvan::CheckFrameLength(length);
  tolvan::HeapBuffer payload;
  if (length_status == noErr) {
    status = tolvan::ReadFramePayload(input, length, &payload);
    if (status != noErr) return status;
  }
  if (right_name != nullptr) {
    *command_status = AskForRight(authorization, right_name);
    if (*command_status != errAuthorizationSuccess) return noErr;
  }
  if (length_status != noErr) return length_status;
  CFRef<CFDictionaryRef> request;
  status = tolvan::ParseFramePayload(payload, request.out());
  if (status != noErr) return status;
  // The save that follows needs the memory more.
  payload = tolvan::HeapBuffer();
  *command_status = command(authorization, request.get(), reply->out());
  return noErr;
}

}  // namespace

extern "C" OSStatus ReadAndDispatchCommandForRight(int input, int output,
                                                   AuthorizationRef authorization,
                                                   const char *rightName,
                                                   CommandProcedure command) {
  CFRef<CFDictionaryRef> reply;
  OSStatus command_status = noErr;
  OSStatus status =
      ReadAndRunCommand(input, authorization, rightName, command, &reply, &command_status);
  if (status != noErr) return status;

  if (!reply || !CFDictionaryContainsKey(reply.get(), kErrorNumberKey)) {
    status = AddErrorNumber(&reply, command_status);
  }
  if (status == noErr) status = WriteDictionaryAndDescriptors(reply.get(), output);
  if (reply) tolvan::CloseListedDescriptors(reply.get());
  return status;
}

extern "C" OSStatus ReadAndDispatchCommand(int input, int output, AuthorizationRef authorization,
                                           CommandProcedure command) {
  return ReadAndDispatchCommandForRight(input, output, authorization, nullptr, command);
}
