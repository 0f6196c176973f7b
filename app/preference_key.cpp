/*
 * Refuses an empty key and any key equal to one of the reserved request keys, naming the reserved
 * key in the message.
 */
#include "app/preference_key.hpp"

#include "sec/reserved_keys.h"

namespace tolvan::app {

std::string WhyKeyCannotBeWritten(CFStringRef key) {
  if (CFStringGetLength(key) == 0) return "the key is empty";
  for (CFStringRef reserved : {kDescriptorArrayKey, kErrorNumberKey, kKeysToRemoveKey, kHistoryKey,
                               kHistoryLeftOutKey, kRevertRecordKey, kRevertForceKey,
                               kChangedKeysKey}) {
    if (!CFEqual(key, reserved)) continue;
    // If the conversion fails, the buffer stays empty and the message names no key.
    char name[64] = "";
    CFStringGetCString(reserved, name, sizeof name, kCFStringEncodingUTF8);
    return std::string("the key ") + name + " is reserved for the requests to the helper tool";
  }
  return "";
}

}  // namespace tolvan::app
