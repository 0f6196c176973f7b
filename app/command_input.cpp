/*
 * Opens a command's document source and reads it whole. OpenCommandInput gives the descriptor, and
 * ReadCommandDocument passes it to ReadImportDocument and prints any failure after the name from
 * CommandInputName.
 */
#include "app/command_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "app/import_document.hpp"
#include "app/output.hpp"
#include "platform/base/readable_text.hpp"

namespace tolvan::app {

UniqueFd OpenCommandInput(const std::string &operand, std::string *error) {
  // The copy gets the lowest free descriptor at 3 or above, marked close-on-exec. When the copy
  // fails, *error stays empty and errno holds the reason.
  if (operand == "-") return UniqueFd(fcntl(0, F_DUPFD_CLOEXEC, 3));
  UniqueFd fd(open(operand.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat status;
  // A failing fstat is not treated as an error; the open descriptor is kept.
  if (fd.get() < 0) {
    *error = std::string("cannot open it: ") + std::strerror(errno);
  } else if (fstat(fd.get(), &status) == 0 && S_ISDIR(status.st_mode)) {
    *error = "it is a folder";
    fd.reset();
  }
  return fd;
}

std::string CommandInputName(const std::string &operand) {
  return operand == "-" ? "standard input" : ReadableText(operand);
}

bool ReadCommandDocument(const std::string &operand, std::string *document) {
  const std::string name = CommandInputName(operand);
  std::string error;
  UniqueFd input = OpenCommandInput(operand, &error);
  if (input.get() < 0) {
    // An empty error means the standard-input copy failed, so errno is used.
    Complain(name + ": " + (error.empty() ? std::strerror(errno) : error));
    return false;
  }
  if (!ReadImportDocument(input.get(), document, &error)) {
    Complain(name + ": " + error);
    return false;
  }
  return true;
}

}  // namespace tolvan::app
