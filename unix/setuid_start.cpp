/*
 * Classifies the start from the real and effective user IDs, runs the start steps in order until
 * one fails, and tells whether the running executable is root's and set-user-ID.
 */
#include "unix/setuid_start.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "unix/destroy_inherited_environment.h"
#include "unix/privilege.h"
#include "unix/sigpipe.h"
#include "unix/standard_descriptors.h"

namespace tolvan {
namespace {

StartedAs StartedAsFrom(uid_t real, uid_t effective) noexcept {
  if (effective != 0) return StartedAs::kWithoutRoot;
  return real == 0 ? StartedAs::kByRoot : StartedAs::kSetUserIDByUser;
}

}  // namespace

SetUserIDStart StartSetUserIDProgram(char **argv) noexcept {
  SetUserIDStart start;
  // Read before the lowering below, which sets the effective ID to the real one and would hide
  // that root started the program.
  start.started_as = StartedAsFrom(::getuid(), ::geteuid());
  TolvanUNIXLowerEffectiveUserID();
  start.status = TolvanSecOpenMissingStandardDescriptors();
  if (start.status != noErr) return start;
  start.status = TolvanSecDestroyInheritedEnvironment(kPreserveStandardDescriptors, argv);
  if (start.status != noErr) return start;
  start.status = TolvanUNIXIgnoreSIGPIPE();
  return start;
}

bool RunningFileIsRootsSetUserID() noexcept {
  struct stat self;
  return ::stat("/proc/self/exe", &self) == 0 && self.st_uid == 0 &&
         (self.st_mode & S_ISUID) != 0;
}

}  // namespace tolvan
