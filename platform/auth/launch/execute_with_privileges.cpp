// Starting a program as root through the set-user-ID trampoline. The
// trampoline judges the right itself; this side only checks that the file
// it is about to start is a set-user-ID file of root's, speaks the
// trampoline's protocol and hands the socket over as a stream.
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "platform/auth/authorization.h"
#include "platform/auth/external_form.hpp"
#include "platform/auth/launch/trampoline_protocol.hpp"
#include "platform/auth/reference_contents.hpp"
#include "unix/trusted_path.hpp"
#include "platform/base/system_root.hpp"
#include "unix/child_spawn.hpp"
#include "unix/full_transfer.h"
#include "unix/unique_fd.hpp"

using tolvan::UniqueFd;

namespace {

constexpr int kExecFailedStatus = 127;

// A root-owned, set-user-ID trampoline that no one else can write, opened so
// that the file checked is the file executed.
OSStatus OpenTrampoline(UniqueFd *out) {
  tolvan::TrustResult trust;
  UniqueFd root = tolvan::OpenSystemRoot(&trust);
  if (!root) return errAuthorizationInternal;
  UniqueFd trampoline =
      tolvan::OpenTrustedPath(root.get(), tolvan::auth::kTrampolinePath, tolvan::TrustedKind::kFile,
                              tolvan::kRootOnly, tolvan::MissingFolders::kFail, &trust);
  struct stat info;
  if (!trampoline || ::fstat(trampoline.get(), &info) != 0 || (info.st_mode & S_ISUID) == 0) {
    return errAuthorizationInternal;
  }
  *out = std::move(trampoline);
  return errAuthorizationSuccess;
}

// The trampoline gets the socket as its input and output and the caller's
// standard error, nothing else of the caller's, and may gain privileges:
// it is set-user-ID. It stays in the caller's directory and outlives it,
// as the program it becomes would have been started by the caller.
int StartTrampoline(int trampoline, int link, char *const argv[], tolvan::Child *child) {
  tolvan::ChildPlan plan;
  plan.standard = {link, link, tolvan::kParentsOwn};
  plan.program = {.descriptor = trampoline, .arguments = argv};
  plan.no_new_privileges = false;
  plan.death_signal = 0;
  plan.directory = nullptr;
  // A tool copy keeps a low soft limit on the user's processes.
  plan.past_soft_process_limit = true;
  plan.failure_status = kExecFailedStatus;
  return tolvan::SpawnChild(plan, child);
}

// The caller may not ignore SIGPIPE; a trampoline that is already gone
// shows up as a missing status word.
void SendForm(int link, const AuthorizationExternalForm &form) {
  size_t sent = 0;
  while (sent < sizeof form.bytes) {
    ssize_t n = ::send(link, form.bytes + sent, sizeof form.bytes - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

OSStatus ReceiveStatus(int link) {
  unsigned char word[tolvan::auth::kStatusWordLength];
  if (TolvanUNIXRead(link, word, sizeof word, nullptr) != 0) {
    return errAuthorizationToolExecuteFailure;
  }
  return tolvan::auth::DecodeStatusWord(word);
}

OSStatus Launch(const char *pathToTool, char *const *arguments,
                FILE **communicationsPipe) {
  UniqueFd trampoline;
  OSStatus status = OpenTrampoline(&trampoline);
  if (status != errAuthorizationSuccess) return status;

  const std::string trampolinePath = tolvan::SystemPath(tolvan::auth::kTrampolinePath);
  std::vector<char *> argv = {const_cast<char *>(trampolinePath.c_str()),
                              const_cast<char *>(tolvan::auth::kExecuteOption),
                              const_cast<char *>(pathToTool)};
  for (char *const *argument = arguments; argument != nullptr && *argument != nullptr; ++argument) {
    argv.push_back(*argument);
  }
  argv.push_back(nullptr);
  // The trampoline judges whoever is at the other end of its socket: this
  // process, whichever process the reference came from (a relay passing on
  // an application's request asks in its own name).
  tolvan::auth::FormContents self;
  if (!tolvan::auth::DescribeCallingProcess(&self)) return errAuthorizationInternal;
  AuthorizationExternalForm form;
  tolvan::auth::EncodeExternalForm(self, &form);

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return errno;
  UniqueFd ours(ends[0]);
  UniqueFd theirs(ends[1]);
  // Made before the program runs, so that nothing can fail once it does.
  FILE *stream = ::fdopen(ours.get(), "r+");
  if (stream == nullptr) return errno == ENOMEM ? memFullErr : errno;
  (void)ours.release();

  tolvan::Child child;
  const int startError = StartTrampoline(trampoline.get(), theirs.get(), argv.data(), &child);
  theirs.reset();
  if (startError != 0) {
    ::fclose(stream);
    return startError;
  }
  SendForm(::fileno(stream), form);
  status = ReceiveStatus(::fileno(stream));
  if (status != errAuthorizationSuccess) {
    ::fclose(stream);
    // It ends by itself, discarding what it recorded, once it sees the end
    // of the stream.
    int ignored;
    (void)child.Wait(&ignored);
    return status;
  }
  // The caller reaps the program with waitpid.
  (void)child.Release();
  *communicationsPipe = stream;
  return errAuthorizationSuccess;
}

}  // namespace

extern "C" OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization,
                                                       const char *pathToTool,
                                                       AuthorizationFlags options,
                                                       char *const *arguments,
                                                       FILE **communicationsPipe) {
  if (communicationsPipe != nullptr) *communicationsPipe = nullptr;
  if (!tolvan::auth::IsReference(authorization)) return errAuthorizationInvalidRef;
  if (pathToTool == nullptr || communicationsPipe == nullptr) {
    return errAuthorizationInvalidPointer;
  }
  if (options != kAuthorizationFlagDefaults) return errAuthorizationInvalidFlags;
  try {
    return Launch(pathToTool, arguments, communicationsPipe);
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}
