/*
 * Writes one key's value: the key operand is parsed as a string and checked for writability, the
 * value operand is parsed as the invocation's type, and the pair is sent as a one-entry dictionary
 * whose result SendRequestAndReport turns into the exit code.
 */
#include "app/write_command.hpp"

#include "app/output.hpp"
#include "app/preference_key.hpp"
#include "app/request_sender.hpp"
#include "app/value_parsing.hpp"
#include "platform/cf/cf_dictionary.h"

namespace tolvan::app {

ExitCode RunWrite(const Invocation &invocation) {
  std::string error;
  CFRef<CFPropertyListRef> key = ParseValue(ValueType::kString, invocation.operands.at(0), &error);
  if (!key) {
    Complain("the key: " + error);
    return kExitUsage;
  }
  error = WhyKeyCannotBeWritten(static_cast<CFStringRef>(key.get()));
  if (!error.empty()) {
    Complain(error);
    return kExitUsage;
  }
  CFRef<CFPropertyListRef> value = ParseValue(invocation.type, invocation.operands.at(1), &error);
  if (!value) {
    Complain(error);
    return kExitUsage;
  }
  const void *keys[] = {key.get()};
  const void *values[] = {value.get()};
  auto request = CFRef<CFDictionaryRef>::Adopt(
      CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks));
  // Only this allocation failure gives the plain failure code; each bad operand before it gives
  // the usage code.
  if (!request) {
    Complain("out of memory");
    return kExitFailure;
  }
  return SendRequestAndReport(request.get());
}

}  // namespace tolvan::app
