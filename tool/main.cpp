// The helper tool: started by an application on one end of a local stream
// socket (descriptors 0 and 1), installed owned by root and set-user-ID; or
// started by root per connection of the helper service's socket.
// It serves one request and reports how it went in its exit status.
#include <cerrno>

#include "platform/auth/authorization.h"
#include "platform/auth/served_caller.hpp"
#include "sec/helper_tool_auth_ref.h"
#include "sec/helper_tool_main.h"
#include "sec/app_side/helper_service.hpp"
#include "sec/helper_tool_result.h"
#include "sec/tool_side/request_grammar.hpp"
#include "sec/channel/status_reply.hpp"
#include "tool/perform_command.h"
#include "tool/request_description.hpp"
#include "unix/setuid_start.hpp"
#include "unix/sigpipe.h"
#include "unix/tool_heap.hpp"
#include "unix/tool_data_limit.hpp"  // TOLVAN_ADDRESS_SANITIZER_BUILD

#ifdef TOLVAN_ADDRESS_SANITIZER_BUILD
// The leak check at exit attaches to the process the way a debugger does,
// which a set-user-ID (non-dumpable) process refuses: it would fail every
// run. The library's leaks are checked by the in-process tests instead.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

constexpr int kRequestInput = 0;
constexpr int kReplyOutput = 1;

}  // namespace

int main(int argc, char **argv) {
  // An empty argument vector has no argv[0] to replace: writing it would
  // turn the first environment entry into an argument.
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return kToolStatusParam;
  // Root stays at hand in the saved set-user-ID; the steps that need it take
  // it for themselves (unix/root_operations.hpp). A tool started without
  // root serves its request through a privileged copy of itself.
  const tolvan::SetUserIDStart start = tolvan::StartSetUserIDProgram(argv);
  OSStatus status = start.status;
  // Started by root for a connection of the service's socket: the caller
  // is taken from the kernel, with root kept as the real user so that the
  // caller cannot signal its copy, and from here on both starts are one
  // (docs/service.md). After the inherited descriptors are closed: the
  // caller's terminal arrives here.
  if (status == noErr && argc == 1 && start.started_as == tolvan::StartedAs::kByRoot) {
    switch (tolvan::auth::RootStartOn(kRequestInput)) {
      case tolvan::auth::RootStart::kOwnApplication:
        break;
      case tolvan::auth::RootStart::kServiceConnection:
        status = tolvan::auth::TakeCallerFromPeer(kRequestInput);
        break;
      case tolvan::auth::RootStart::kUnseenPeer:
        status = kHelperServiceUnseenCallerErr;
        break;
    }
    // Whoever only checked that the service answers (tolvan-prefs status)
    // closed without a word: nothing failed.
    if (status == EPIPE) return kToolStatusSuccess;
    // Served nothing, read nothing: said at once, so that the connection is
    // given back and the caller can take the set-user-ID way.
    if (tolvan::HelperServiceServedNothing(status)) {
      (void)tolvan::WriteStatusReply(kReplyOutput, status);
      return TolvanSecErrorToHelperToolResult(status);
    }
  }
  // The tool saves as root in all three user IDs, holding the store's lock:
  // stopped by a Ctrl-Z from the caller's terminal, it could be neither
  // killed by the caller nor waited out by any other save. (The self-repair
  // copy runs as root from its start.)
  if (status == noErr) status = TolvanUNIXIgnoreTerminalStopSignals();
  if (status != noErr) return TolvanSecErrorToHelperToolResult(status);
  tolvan::UseToolHeap();

  // Takes root to read the launch record, so only once the process is in
  // its known state.
  AuthorizationRef authorization = TolvanSecHelperToolCopyAuthRef();
  tolvan::UseRequestGrammar(&tolvan::tool::kPreferenceRequestGrammar);
  status = TolvanSecHelperToolMainForRight(kRequestInput, kReplyOutput, authorization,
                                           kAuthorizationRightExecute, PerformCommand, argc, argv);
  return TolvanSecErrorToHelperToolResult(status);
}
