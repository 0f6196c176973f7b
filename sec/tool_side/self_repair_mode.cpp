#include "sec/tool_side/self_repair_mode.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "sec/helper_tool_location.h"
#include "sec/read_and_dispatch_command.h"
#include "unix/full_transfer.h"
#include "unix/privilege.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan {
namespace {

// The word the relay waits on: big-endian like the frame's length word.
OSStatus WriteProcessIdWord(int output) {
  const uint32_t word = htonl(static_cast<uint32_t>(getpid()));
  return TolvanUNIXWrite(output, &word, sizeof word, nullptr);
}

bool SameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

OSStatus CheckIsRunningFile(int fd) {
  struct stat opened;
  if (::fstat(fd, &opened) != 0) return errno;
  if (!S_ISREG(opened.st_mode)) return EPERM;
  UniqueFd running(::open("/proc/self/exe", O_PATH | O_CLOEXEC));
  if (!running) return errno;
  struct stat self;
  if (::fstat(running.get(), &self) != 0) return errno;
  return SameFile(opened, self) ? noErr : EPERM;
}

// Making a file root's and set-user-ID is safe here only because of how this
// process was started: RunSelfRepairMode goes on only with a reference made
// from the trampoline's launch record of this very process, and the
// trampoline writes that record only after the judgement granted the right.
// The file is the one running, checked above, not one the caller names.
OSStatus ChangeOwnerAndMode(int fd) {
  RootScope asRoot(RootOperation::kRepairToolFile);
  if (!asRoot) return asRoot.error();
  if (::fchown(fd, 0, static_cast<gid_t>(-1)) != 0) return errno;
  // fchmod takes the permission bits only, not the file type.
  if (::fchmod(fd, static_cast<mode_t>(kTolvanHelperToolCopyMode) & 07777) != 0) return errno;
  return noErr;
}

}  // namespace

OSStatus RepairRunningExecutable(const char *executablePath) noexcept {
  UniqueFd fd(::open(executablePath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fd) return errno;
  OSStatus status = CheckIsRunningFile(fd.get());
  if (status != noErr) return status;
  return ChangeOwnerAndMode(fd.get());
}

OSStatus RunSelfRepairMode(int input, int output, bool startedAsRoot,
                           AuthorizationRef authorization, const char *rightName,
                           CommandProcedure command, const char *executablePath) noexcept {
  OSStatus status = WriteProcessIdWord(output);
  if (status != noErr) return status;
  if (!startedAsRoot || authorization == nullptr) return kHelperToolParamErr;
  status = RepairRunningExecutable(executablePath);
  if (status != noErr) return status;
  return ReadAndDispatchCommandForRight(input, output, authorization, rightName, command);
}

}  // namespace tolvan
