/*
 * Sets signals to SIG_IGN by reading each current action and writing it back with only the handler
 * changed.
 */
#include "unix/sigpipe.h"

#include <signal.h>

#include <cerrno>
#include <initializer_list>

namespace {

int IgnoreSignal(int signal_number) {
  struct sigaction action;
  // Reading first keeps the existing mask and flags in the action that is written back.
  if (::sigaction(signal_number, nullptr, &action) != 0) return errno;
  action.sa_handler = SIG_IGN;
  if (::sigaction(signal_number, &action, nullptr) != 0) return errno;
  return 0;
}

}  // namespace

extern "C" int TolvanUNIXIgnoreSIGPIPE(void) { return IgnoreSignal(SIGPIPE); }

extern "C" int TolvanUNIXIgnoreTerminalStopSignals(void) {
  for (int signal_number : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    const int error = IgnoreSignal(signal_number);
    if (error != 0) return error;
  }
  return 0;
}
