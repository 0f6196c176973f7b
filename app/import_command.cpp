/*
 * RunImport reads the document named by its first operand, turns it into a request dictionary and
 * sends it to the helper tool, giving a usage exit for input that cannot be read or is invalid.
 */
#include "app/import_command.hpp"

#include "app/command_input.hpp"
#include "app/import_document.hpp"
#include "app/output.hpp"
#include "app/request_sender.hpp"

namespace tolvan::app {

ExitCode RunImport(const Invocation &invocation) {
  const std::string &operand = invocation.operands.at(0);
  const std::string name = CommandInputName(operand);
  std::string error;
  std::string document;
  if (!ReadCommandDocument(operand, &document)) return kExitUsage;
  // The dictionary is sent as the request itself, with no wrapper around it.
  CFRef<CFDictionaryRef> request = ParseImportDocument(document, &error);
  if (!request) {
    Complain(name + ": " + error);
    return kExitUsage;
  }
  // Nothing to store: no one needs to be asked for a password.
  if (CFDictionaryGetCount(request.get()) == 0) return kExitSuccess;
  return SendRequestAndReport(request.get());
}

}  // namespace tolvan::app
