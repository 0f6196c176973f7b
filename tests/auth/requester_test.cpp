// Who asks is what the kernel says: the peer of the request's socket, pinned
// by a pidfd. A form only has to agree with it; a form naming any other
// process, a peer that has ended or is a zombie, grants nothing.
#include "platform/auth/requester.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "platform/auth/process_identity.hpp"
#include "unix/descriptor_passing.h"

namespace tolvan::auth {
namespace {

std::string OwnExecutable() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : "";
}

// A child connected to this process over a local socket, which it made:
// the kernel names the child as the socket's peer. The child lives until
// End(), or ends at once and is left unreaped (a zombie) with kZombie.
class ConnectedChild {
 public:
  enum Fate { kLives, kZombie, kReaped };

  explicit ConnectedChild(Fate fate) {
    int link[2], release[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link), 0);
    EXPECT_EQ(pipe2(release, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(release[1]);
      // The child's own pair: its peer is the child; one end goes to the
      // parent over the link.
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 ||
          TolvanUNIXWriteDescriptor(link[1], pair[1]) != 0) {
        _exit(1);
      }
      if (fate == kLives) {
        char byte;
        (void)!read(release[0], &byte, 1);
      }
      _exit(0);
    }
    close(link[1]);
    close(release[0]);
    release_ = release[1];
    if (TolvanUNIXReadDescriptor(link[0], &socket_) != 0) socket_ = -1;
    close(link[0]);
    if (fate != kLives) WaitForExit(fate == kReaped);
  }
  ~ConnectedChild() {
    if (release_ >= 0) close(release_);
    if (socket_ >= 0) close(socket_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }
  int socket() const { return socket_; }

 private:
  // Until the child has ended: a zombie until reaped.
  void WaitForExit(bool reap) {
    siginfo_t info = {};
    EXPECT_EQ(waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | (reap ? 0 : WNOWAIT)), 0);
    if (reap) pid_ = -1;
  }

  pid_t pid_ = -1;
  int release_ = -1;
  int socket_ = -1;
};

AuthorizationExternalForm FormFor(pid_t pid, uint64_t startTime, uid_t uid) {
  FormContents contents;
  contents.pid = pid;
  contents.startTime = startTime;
  contents.uid = uid;
  contents.nonce[0] = 1;
  AuthorizationExternalForm form;
  EncodeExternalForm(contents, &form);
  return form;
}

TEST(Requester, IsThePeerOfTheSocketAsTheKernelNamesIt) {
  ConnectedChild child(ConnectedChild::kLives);
  Requester peer;
  ASSERT_EQ(IdentifyPeer(child.socket(), &peer), errAuthorizationSuccess);
  EXPECT_EQ(peer.pid, child.pid());
  EXPECT_EQ(peer.uid, getuid());
  EXPECT_EQ(peer.program, OwnExecutable());
  EXPECT_TRUE(peer.pidfd);
  UniqueFd folder = OpenProcessFolder(child.pid());
  ProcStat stat;
  ASSERT_TRUE(folder && ReadProcStat(folder.get(), &stat));
  EXPECT_EQ(peer.startTime, stat.startTime);

  Requester self;
  ASSERT_EQ(IdentifySelf(&self), errAuthorizationSuccess);
  EXPECT_EQ(self.pid, getpid());
  EXPECT_EQ(self.program, OwnExecutable());
}

TEST(Requester, APeerThatEndedOrIsAZombieOrNoSocketIsNoOne) {
  for (auto fate : {ConnectedChild::kZombie, ConnectedChild::kReaped}) {
    ConnectedChild child(fate);
    Requester peer;
    EXPECT_EQ(IdentifyPeer(child.socket(), &peer), errAuthorizationInvalidRef)
        << (fate == ConnectedChild::kZombie ? "zombie" : "reaped");
  }
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  Requester none;
  EXPECT_EQ(IdentifyPeer(pipeEnds[0], &none), errAuthorizationInvalidRef) << "a pipe";
  EXPECT_EQ(IdentifyPeer(-1, &none), errAuthorizationInvalidRef);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

TEST(Requester, AFormMustNameExactlyThePeer) {
  ConnectedChild child(ConnectedChild::kLives);
  Requester peer;
  ASSERT_EQ(IdentifyPeer(child.socket(), &peer), errAuthorizationSuccess);
  Requester self;
  ASSERT_EQ(IdentifySelf(&self), errAuthorizationSuccess);
  struct Case {
    const char *what;
    AuthorizationExternalForm form;
    OSStatus status;
  };
  const Case cases[] = {
      {"the peer", FormFor(peer.pid, peer.startTime, peer.uid), errAuthorizationSuccess},
      {"another live process of the user (this one)", FormFor(self.pid, self.startTime, self.uid),
       errAuthorizationInvalidRef},
      {"the peer's pid with another start time", FormFor(peer.pid, peer.startTime + 1, peer.uid),
       errAuthorizationInvalidRef},
      {"the peer under another user", FormFor(peer.pid, peer.startTime, peer.uid + 1),
       errAuthorizationInvalidRef},
      {"the parent", FormFor(getppid(), peer.startTime, peer.uid), errAuthorizationInvalidRef},
  };
  for (const Case &c : cases) {
    FormContents contents;
    EXPECT_EQ(ValidateExternalForm(c.form, peer, &contents), c.status) << c.what;
  }
}

}  // namespace
}  // namespace tolvan::auth
