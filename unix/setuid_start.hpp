// The start of a program installed owned by root and set-user-ID: the helper
// tool and the trampoline. Whoever starts it chooses everything it inherits,
// so before it does anything else it learns how it was started, lowers to
// the real user, and puts what it inherited into a known state.
#ifndef TOLVAN_UNIX_SETUID_START_HPP
#define TOLVAN_UNIX_SETUID_START_HPP

#include "platform/base/tolvan_status.h"

namespace tolvan {

// How the program was started, read from its user IDs before anything
// changes them (exec makes the saved ID equal to the effective one, so the
// real and effective IDs say it all).
enum class StartedAs {
  // Set-user-ID root by an ordinary user: real user not root, effective root.
  kSetUserIDByUser,
  // By root itself, real and effective user root: a service manager, or an
  // administrator's shell.
  kByRoot,
  // Without root: a copy that lost its set-user-ID bit, a volume mounted
  // nosuid, a caller that could not pass root on.
  kWithoutRoot,
};

struct SetUserIDStart {
  OSStatus status = noErr;
  StartedAs started_as = StartedAs::kWithoutRoot;
};

// The first call of the program's main, after it has looked at its
// arguments. In this order:
//  - tells how the program was started;
//  - lowers the effective user ID to the real one, keeping the saved one, so
//    root is taken again only by a RootScope naming its step;
//  - opens /dev/null on each of descriptors 0, 1 and 2 that is closed, before
//    anything else is opened that would take the number of the program's
//    input or output;
//  - resets the rest of what it inherited (TolvanSecDestroyInheritedEnvironment
//    keeping the standard descriptors, the program's channel to its caller):
//    argv[0], environment, other descriptors, signals, umask, limits,
//    working directory, timers;
//  - ignores SIGPIPE, so that a caller that goes away fails a write instead
//    of ending the program halfway.
// status is noErr, or that of the first step that failed (the later ones
// not run); started_as is set either way. A lowering that fails ends the
// process (unix/privilege.h).
[[nodiscard]] SetUserIDStart StartSetUserIDProgram(char **argv) noexcept;

// Whether the running file is root's and set-user-ID: for a program that
// must run only as installed, never as a user's copy started by root.
[[nodiscard]] bool RunningFileIsRootsSetUserID() noexcept;

}  // namespace tolvan

#endif
