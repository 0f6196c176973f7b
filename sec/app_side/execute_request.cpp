#include "sec/app_side/execute_request.hpp"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/cf/cf_ref.hpp"
#include "plist/varn_shared.h"
#include "sec/dictionary_channel.h"
#include "sec/app_side/helper_service.hpp"
#include "sec/app_side/helper_way.hpp"
#include "sec/app_side/request_exchange.hpp"
#include "sec/helper_tool_exit.hpp"
#include "sec/helper_tool_result.h"
#include "sec/channel/listed_descriptors.hpp"
#include "sec/response_error.h"
#include "unix/child_spawn.hpp"
#include "unix/full_transfer.h"
#include "unix/held_sigpipe.hpp"
#include "unix/unique_fd.hpp"

extern char **environ;

namespace tolvan {
namespace {

constexpr CFIndex kToolPathSize = kFSRefPathCapacity;

OSStatus CopyToolPath(CFURLRef toolURL, char (&path)[kToolPathSize]) {
  return VarnErrorBoolean(CFURLGetFileSystemRepresentation(
      toolURL, true, reinterpret_cast<UInt8 *>(path), kToolPathSize));
}

// Close-on-exec, so that no other child of the application inherits an
// end; the tool gets its end as its descriptors 0 and 1 without the flag.
int CreateSocketPair(UniqueFd *tool_end, UniqueFd *application_end) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  tool_end->reset(pair[0]);
  application_end->reset(pair[1]);
  return 0;
}

constexpr char kForgetArgument[] = "--forget";

// The tool gets the socket as its input and output (none: the null
// device), the application's standard error and environment, and nothing
// else of the application. It is set-user-ID, so it must be free to gain
// privileges, and it ends by itself once the application's end closes. A
// failed start leaves with the exit status that
// TolvanSecErrorToHelperToolResult gives for any errno.
int StartTool(const char *path, const char *argument, int tool_end, Child *child) {
  char *arguments[] = {const_cast<char *>(path), const_cast<char *>(argument), nullptr};
  ChildPlan plan;
  plan.standard = {tool_end, tool_end, kParentsOwn};
  plan.program = {.path = path, .arguments = arguments, .environment = environ};
  plan.no_new_privileges = false;
  plan.death_signal = 0;
  plan.directory = nullptr;
  plan.failure_status = kToolStatusInternal;
  return SpawnChild(plan, child);
}

// The tool started on a new socket pair, whose other end is the
// application's; the tool's end is closed here once the tool has it.
int StartToolOnSocketPair(const char *path, const char *argument, UniqueFd *application_end,
                          Child *child) {
  UniqueFd tool_end;
  const int pair_error = CreateSocketPair(&tool_end, application_end);
  return pair_error != 0 ? pair_error : StartTool(path, argument, tool_end.get(), child);
}

OSStatus Exchange(int socket, const AuthorizationExternalForm &form, CFDictionaryRef request,
                  CFRef<CFDictionaryRef> *reply) {
  // The tool (or the relay copying the request) reads until the end, but
  // one that ends first (a set-user-ID tool that cannot gain root under
  // no_new_privs) fails the write: with EPIPE, as the service's exchange
  // does, not by ending an application that never chose to ignore SIGPIPE.
  const HeldSigpipe held;
  const OSStatus status = SendRequest(socket, form, request);
  return status == noErr ? CopyDictionaryTranslatingDescriptors(socket, reply->out()) : status;
}

OSStatus DecideResult(OSStatus exchange_status, OSStatus wait_error, int status_word) {
  if (exchange_status != noErr && !HelperToolEndedEarly(exchange_status)) return exchange_status;
  if (wait_error != noErr) return wait_error;
  const OSStatus tool_status = HelperToolStatusFromWaitStatus(status_word);
  // A tool that went away before replying cannot have succeeded, whatever
  // it exited with: there is no reply to hand out.
  if (exchange_status != noErr && tool_status == noErr) return kHelperToolInternalErr;
  return tool_status;
}

void CloseAndRelease(CFRef<CFDictionaryRef> *reply) {
  if (!*reply) return;
  CloseListedDescriptors(reply->get());
  reply->reset();
}

// The reply to the caller on success; on failure nothing received stays.
OSStatus Deliver(OSStatus status, CFRef<CFDictionaryRef> *reply, CFDictionaryRef *response) {
  if (status != noErr) {
    CloseAndRelease(reply);
    return status;
  }
  *response = reply->release();
  return noErr;
}

// One run from socket pair to reaped child. Both ends are closed on every
// path, the application's before the wait, so that a tool still reading or
// writing sees the end of the stream instead of blocking the wait.
OSStatus RunTool(const char *path, const AuthorizationExternalForm &form, CFDictionaryRef request,
                 CFRef<CFDictionaryRef> *reply, HelperToolEnding *ending) {
  UniqueFd application_end;
  Child child;
  const int start_error = StartToolOnSocketPair(path, nullptr, &application_end, &child);
  if (start_error != 0) return start_error;
  const OSStatus exchange_status = Exchange(application_end.get(), form, request, reply);
  ending->replied = exchange_status == noErr;
  application_end.reset();
  int status_word = 0;
  const OSStatus wait_error = child.Wait(&status_word);
  ending->reaped = wait_error == noErr;
  ending->wait_status = status_word;
  return DecideResult(exchange_status, wait_error, status_word);
}

// The service's copy of the tool is no child of this process: a reply is
// all there is to read, and a copy that ended without one failed. A reply
// that says the service served nothing is that status, not a command's
// answer.
OSStatus RunThroughService(int socket, const AuthorizationExternalForm &form,
                           CFDictionaryRef request, CFRef<CFDictionaryRef> *reply,
                           HelperToolEnding *ending) {
  OSStatus status = ExchangeWithHelperService(socket, form, request, reply);
  ending->replied = status == noErr;
  if (status != noErr && HelperToolEndedEarly(status)) return kHelperToolInternalErr;
  if (status == noErr) {
    const OSStatus answered = TolvanSecGetErrorFromResponse(reply->get());
    if (HelperServiceServedNothing(answered)) {
      CloseAndRelease(reply);
      ending->replied = false;
      status = answered;
    }
  }
  return status;
}

}  // namespace

OSStatus ExecuteRequestInHelperService(int connection, AuthorizationRef authorization,
                                       CFDictionaryRef request, CFDictionaryRef *response,
                                       HelperToolEnding *ending) {
  *ending = HelperToolEnding();
  if (request == nullptr || response == nullptr || *response != nullptr) return paramErr;
  AuthorizationExternalForm form;
  OSStatus status = AuthorizationMakeExternalForm(authorization, &form);
  if (status != noErr) return status;
  CFRef<CFDictionaryRef> reply;
  status = RunThroughService(connection, form, request, &reply, ending);
  return Deliver(status, &reply, response);
}

bool SetUserIDToolCanRun() noexcept { return ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1; }

OSStatus ExecuteRequestInSetUserIDTool(CFURLRef toolURL, AuthorizationRef authorization,
                                       CFDictionaryRef request, CFDictionaryRef *response,
                                       HelperToolEnding *ending) {
  *ending = HelperToolEnding();
  if (toolURL == nullptr || request == nullptr || response == nullptr || *response != nullptr) {
    return paramErr;
  }
  char path[kToolPathSize];
  OSStatus status = CopyToolPath(toolURL, path);
  if (status != noErr) return status;
  AuthorizationExternalForm form;
  status = AuthorizationMakeExternalForm(authorization, &form);
  if (status != noErr) return status;
  CFRef<CFDictionaryRef> reply;
  status = RunTool(path, form, request, &reply, ending);
  return Deliver(status, &reply, response);
}

OSStatus ExecuteRequestInHelperTool(CFURLRef toolURL, AuthorizationRef authorization,
                                    CFDictionaryRef request, CFDictionaryRef *response,
                                    HelperToolEnding *ending) {
  *ending = HelperToolEnding();
  if (toolURL == nullptr || request == nullptr || response == nullptr || *response != nullptr) {
    return paramErr;
  }
  const HelperWay way = HelperWay::Choose();
  OSStatus status = noErr;
  if (way.service() >= 0) {
    status = ExecuteRequestInHelperService(way.service(), authorization, request, response, ending);
  }
  if (!way.TakeSetUserIDTool(status)) return status;
  return ExecuteRequestInSetUserIDTool(toolURL, authorization, request, response, ending);
}

OSStatus ForgetGrantInHelperTool(CFURLRef toolURL) {
  if (toolURL == nullptr) return paramErr;
  char path[kToolPathSize];
  OSStatus status = CopyToolPath(toolURL, path);
  if (status != noErr) return status;
  UniqueFd application_end;
  Child child;
  const int start_error = StartToolOnSocketPair(path, kForgetArgument, &application_end, &child);
  if (start_error != 0) return start_error;
  // It reads nothing; its reply tells a grant ended from none remembered.
  CFRef<CFDictionaryRef> reply;
  OSStatus reply_status = ::shutdown(application_end.get(), SHUT_WR) == 0 ? noErr : errno;
  if (reply_status == noErr) {
    reply_status = CopyDictionaryTranslatingDescriptors(application_end.get(), reply.out());
  }
  application_end.reset();
  int status_word = 0;
  status = child.Wait(&status_word);
  if (status != noErr) return status;
  const OSStatus tool_status = HelperToolStatusFromWaitStatus(status_word);
  if (reply_status != noErr || tool_status != noErr) return tool_status;
  status = TolvanSecGetErrorFromResponse(reply.get());
  CloseListedDescriptors(reply.get());
  return status;
}

}  // namespace tolvan

extern "C" OSStatus TolvanSecExecuteRequestInHelperTool(CFURLRef toolURL,
                                                        AuthorizationRef authorization,
                                                        CFDictionaryRef request,
                                                        CFDictionaryRef *response) {
  tolvan::HelperToolEnding ending;
  return tolvan::ExecuteRequestInHelperTool(toolURL, authorization, request, response, &ending);
}
