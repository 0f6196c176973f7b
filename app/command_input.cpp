#include "app/command_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tolvan::app {

UniqueFd OpenCommandInput(const std::string &operand, std::string *error) {
  if (operand == "-") return UniqueFd(fcntl(0, F_DUPFD_CLOEXEC, 3));
  UniqueFd fd(open(operand.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat status;
  if (fd.get() < 0) {
    *error = std::string("cannot open it: ") + std::strerror(errno);
  } else if (fstat(fd.get(), &status) == 0 && S_ISDIR(status.st_mode)) {
    *error = "it is a folder";
    fd.reset();
  }
  return fd;
}

std::string CommandInputName(const std::string &operand) {
  return operand == "-" ? "standard input" : operand;
}

}  // namespace tolvan::app
