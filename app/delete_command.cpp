/*
 * Builds the request for delete. Each operand is parsed as a string value, and the keys are
 * gathered in an array stored under kKeysToRemoveKey. The request is then checked for size and
 * passed to SendRequestAndReport, whose exit code is returned.
 */
#include "app/delete_command.hpp"

#include <string>
#include <vector>

#include "app/output.hpp"
#include "app/request_sender.hpp"
#include "app/value_parsing.hpp"
#include "platform/cf/cf_array.h"
#include "platform/cf/cf_dictionary.h"
#include "sec/dictionary_channel.h"
#include "sec/reserved_keys.h"

namespace tolvan::app {

ExitCode RunDelete(const Invocation &invocation) {
  // The count is bounded before any key is parsed.
  if (invocation.operands.size() > kMostKeysToRemove) {
    Complain("at most " + std::to_string(kMostKeysToRemove) + " keys in one delete");
    return kExitUsage;
  }
  // An empty key is allowed here, unlike in write: earlier versions stored
  // one, and this is the way to remove it.
  std::vector<CFRef<CFPropertyListRef>> keys;
  std::vector<const void *> borrowed;
  for (const std::string &operand : invocation.operands) {
    std::string error;
    keys.push_back(ParseValue(ValueType::kString, operand, &error));
    if (!keys.back()) {
      Complain("the key: " + error);
      return kExitUsage;
    }
    borrowed.push_back(keys.back().get());
  }
  // When the array cannot be made, the conditional leaves request null and the run ends with out
  // of memory.
  auto list = CFRef<CFArrayRef>::Adopt(CFArrayCreate(
      kCFAllocatorDefault, borrowed.data(), CFIndex(borrowed.size()), &kCFTypeArrayCallBacks));
  const void *requestKeys[] = {kKeysToRemoveKey};
  const void *requestValues[] = {list.get()};
  auto request = CFRef<CFDictionaryRef>::Adopt(
      list ? CFDictionaryCreate(kCFAllocatorDefault, requestKeys, requestValues, 1,
                                &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks)
           : nullptr);
  if (!request) {
    Complain("out of memory");
    return kExitFailure;
  }
  // Too many bytes is a usage error (1), not a failure (4): the same keys in fewer deletes would
  // pass.
  if (!FitsOneRequest(request.get())) {
    Complain("the keys are more than one request may hold (" +
             std::to_string(kDictionaryFrameMaxLength >> 20) + " MiB of XML)");
    return kExitUsage;
  }
  return SendRequestAndReport(request.get());
}

}  // namespace tolvan::app
