#include "app/apply_command.hpp"

#include <cstdio>
#include <string>

#include "app/apply_document.hpp"
#include "app/command_input.hpp"
#include "app/import_document.hpp"
#include "app/output.hpp"
#include "app/own_record.hpp"
#include "app/request_failure.hpp"
#include "app/request_sender.hpp"
#include "platform/cf/cf_number.h"

namespace tolvan::app {
namespace {

// The record id alone on a line, or with --xml a dictionary that holds it
// under "record"; nothing (an empty dictionary) when no record was made.
bool PrintRecord(int64_t id, bool xml) {
  if (!xml) return id == 0 || std::printf("%lld\n", static_cast<long long>(id)) > 0;
  auto number =
      CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &id));
  const void *keys[] = {CFSTR("record")};
  const void *values[] = {number.get()};
  auto result = CFRef<CFDictionaryRef>::Adopt(
      number ? CFDictionaryCreate(kCFAllocatorDefault, keys, values, id != 0 ? 1 : 0,
                                  &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks)
             : nullptr);
  return result && PrintXML(result.get(), stdout);
}

}  // namespace

ExitCode RunApply(const Invocation &invocation) {
  const std::string &operand = invocation.operands.at(0);
  const std::string name = CommandInputName(operand);
  std::string error;
  std::string document;
  // The same bound as import's: the document is read whole before it is
  // parsed.
  if (!ReadCommandDocument(operand, &document)) return kExitUsage;
  CFRef<CFDictionaryRef> request = ParseApplyDocument(document, &error);
  if (!request) {
    Complain(name + ": " + error);
    return kExitUsage;
  }
  int64_t record = 0;
  // Nothing to change: no one needs to be asked, and no record is made.
  if (CFDictionaryGetCount(request.get()) != 0) {
    const CFAbsoluteTime since = CFAbsoluteTimeGetCurrent();
    RequestOutcome outcome = SendRequest(request.get());
    if (outcome.failed_step != RequestStep::kNone) {
      ReportRequestFailure(outcome);
      return ExitCodeForStatus(outcome.status);
    }
    outcome = FindOwnRecord(FirstKeyOfRequest(request.get()), since, &record);
    if (outcome.failed_step != RequestStep::kNone) {
      // The change is saved; only its id is unknown.
      Complain("the change was saved, but its record could not be read back:");
      ReportRequestFailure(outcome);
    }
  }
  if (!PrintRecord(record, invocation.xml) || std::fflush(stdout) != 0) {
    Complain("cannot print the record");
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace tolvan::app
