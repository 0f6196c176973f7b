// A write to a closed peer under HeldSigpipe fails with EPIPE instead of
// ending a program that kept SIGPIPE's default action, and leaves nothing
// pending; a SIGPIPE pending before stays pending.
#include "unix/held_sigpipe.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace tolvan {
namespace {

bool SigpipePending() {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// In a child with SIGPIPE's default action: 0 when all went as expected,
// else the number of the check that failed (a signal: the child died).
int RunWithDefaultSigpipe(bool pending_before) {
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (pending_before) {
      sigprocmask(SIG_BLOCK, &pipe, nullptr);
      raise(SIGPIPE);
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) _exit(1);
    close(ends[1]);
    {
      const HeldSigpipe held;
      errno = 0;
      if (write(ends[0], "x", 1) != -1 || errno != EPIPE) _exit(2);
    }
    if (SigpipePending() != pending_before) _exit(3);
    // The mask is back as it was.
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    if (sigismember(&now, SIGPIPE) != (pending_before ? 1 : 0)) _exit(4);
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(HeldSigpipe, AWriteToAClosedPeerFailsAndLeavesNothingPending) {
  EXPECT_EQ(RunWithDefaultSigpipe(false), 0);
  EXPECT_EQ(RunWithDefaultSigpipe(true), 0);
}

}  // namespace
}  // namespace tolvan
