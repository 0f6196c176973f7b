/*
 * Handles the revert command. It parses the record id and builds a request holding it, plus a true
 * force flag when --force is given. The request is sent through SendRequest, keeping the reply. On
 * failure the outcome is reported, and for a changed-since refusal the reply's list of changed
 * keys follows, one line each.
 */
#include "app/revert_command.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "app/output.hpp"
#include "app/request_failure.hpp"
#include "app/request_sender.hpp"
#include "platform/base/readable_text.hpp"
#include "platform/cf/cf_array.h"
#include "platform/cf/cf_number.h"
#include "sec/reserved_keys.h"

namespace tolvan::app {
namespace {

// A record id: decimal digits, 1 or more, within 64 bits.
bool ParseRecordID(const std::string &text, int64_t *id) {
  // Letting only digits through refuses the signs and spaces that strtoll would accept. ERANGE
  // catches ids beyond 64 bits, and value < 1 refuses "0" or "000".
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char *end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || value < 1) return false;
  *id = value;
  return true;
}

void ComplainChangedKeys(const CFRef<CFDictionaryRef> &reply) {
  const CFTypeRef keys = reply ? CFDictionaryGetValue(reply.get(), kChangedKeysKey) : nullptr;
  if (keys == nullptr || CFGetTypeID(keys) != CFArrayGetTypeID()) return;
  const auto list = static_cast<CFArrayRef>(keys);
  for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
    Complain("changed since: " + OneLine(CFArrayGetValueAtIndex(list, i)));
  }
}

}  // namespace

ExitCode RunRevert(const Invocation &invocation) {
  int64_t id = 0;
  if (!ParseRecordID(invocation.operands[0], &id)) {
    Complain("the record id: not a positive decimal number: " +
             ReadableText(invocation.operands[0]));
    return kExitUsage;
  }
  auto number =
      CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &id));
  const void *keys[] = {kRevertRecordKey, kRevertForceKey};
  const void *values[] = {number.get(), kCFBooleanTrue};
  auto request = CFRef<CFDictionaryRef>::Adopt(
      number ? CFDictionaryCreate(kCFAllocatorDefault, keys, values, invocation.force ? 2 : 1,
                                  &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks)
             : nullptr);
  if (!request) {
    Complain("out of memory");
    return kExitFailure;
  }
  CFRef<CFDictionaryRef> reply;
  const RequestOutcome outcome = SendRequest(request.get(), &reply);
  if (outcome.failed_step == RequestStep::kNone) return kExitSuccess;
  ReportRequestFailure(outcome);
  if (outcome.status == kPreferencesChangedSinceErr) ComplainChangedKeys(reply);
  return ExitCodeForStatus(outcome.status);
}

}  // namespace tolvan::app
