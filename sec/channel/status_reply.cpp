#include "sec/channel/status_reply.hpp"

#include <utility>

#include "platform/cf/cf_number.h"
#include "plist/varn_shared.h"
#include "sec/dictionary_channel.h"
#include "sec/reserved_keys.h"

namespace tolvan {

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

OSStatus WriteStatusReply(int output, OSStatus status) {
  CFRef<CFDictionaryRef> reply;
  const OSStatus made = AddErrorNumber(&reply, status);
  if (made != noErr) return made;
  return WriteDictionaryToDescriptor(reply.get(), output);
}

}  // namespace tolvan
