// Started by tests/unix/setuid_start_test.cpp, installed in the build's
// system root: makes the set-user-ID start and writes on descriptor 1, as one
// line, what the process ended with.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "tests/support/user_ids.hpp"
#include "unix/full_transfer.h"
#include "unix/setuid_start.hpp"

#ifdef TOLVAN_ADDRESS_SANITIZER_BUILD
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }
#endif

extern char **environ;

namespace {

const char *Name(tolvan::StartedAs started_as) {
  switch (started_as) {
    case tolvan::StartedAs::kSetUserIDByUser:
      return "set-user-ID-by-user";
    case tolvan::StartedAs::kByRoot:
      return "by-root";
    case tolvan::StartedAs::kWithoutRoot:
      return "without-root";
  }
  return "?";
}

// The C library fills a closed standard descriptor itself only in a
// set-user-ID start, so a start without root shows the start's own work.
const char *Descriptor(int fd) { return fcntl(fd, F_GETFD) != -1 ? "open" : "closed"; }

}  // namespace

int main(int, char **argv) {
  const tolvan::SetUserIDStart start = tolvan::StartSetUserIDProgram(argv);
  struct sigaction pipe_action = {};
  sigaction(SIGPIPE, nullptr, &pipe_action);
  size_t environment = 0;
  while (environ != nullptr && environ[environment] != nullptr) ++environment;
  const std::string line =
      std::string(Name(start.started_as)) + " status " + std::to_string(start.status) +
      " ids " + tolvan::test::UserIds() + " fds " + Descriptor(0) + "," + Descriptor(1) + "," +
      Descriptor(2) + " environment " + std::to_string(environment) + " sigpipe " +
      (pipe_action.sa_handler == SIG_IGN ? "ignored" : "default") + " file " +
      (tolvan::RunningFileIsRootsSetUserID() ? "root's set-user-ID" : "plain") + "\n";
  return TolvanUNIXWrite(1, line.data(), line.size(), nullptr) == 0 ? 0 : 1;
}
