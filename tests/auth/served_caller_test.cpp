// How a process root started tells a service's connection from its own
// application's, and from a peer it cannot see; and the slots that bound
// one user's copies.
#include "platform/auth/served_caller.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/auth/user_slot.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::auth {
namespace {

TEST(RootStart, ThePeerDecidesWhoIsServed) {
  constexpr pid_t kParent = 400;
  struct Case {
    bool socket;
    pid_t peer;
    pid_t parent;
    RootStart start;
  };
  const Case cases[] = {
      {false, 0, kParent, RootStart::kOwnApplication},
      {true, kParent, kParent, RootStart::kOwnApplication},
      {true, kParent + 1, kParent, RootStart::kServiceConnection},
      // A peer connected from a PID namespace this process cannot see;
      // also where the parent is out of sight too (both read 0).
      {true, 0, kParent, RootStart::kUnseenPeer},
      {true, 0, 0, RootStart::kUnseenPeer},
  };
  for (const Case &c : cases) {
    const struct ucred peer = {c.peer, 1000, 1000};
    EXPECT_EQ(RootStartOf(c.socket ? &peer : nullptr, c.parent), c.start)
        << "socket " << c.socket << ", peer " << c.peer << ", parent " << c.parent;
  }
}

TEST(RootStart, WhatIsOnTheDescriptorAsItIs) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  EXPECT_EQ(RootStartOn(read_end.get()), RootStart::kOwnApplication);
  // A socket pair's peer is this process, which is not its own parent.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd one(ends[0]), other(ends[1]);
  EXPECT_EQ(RootStartOn(one.get()), RootStart::kServiceConnection);
}

// A system root of root's own folders, removed with what was made in it.
class SlotRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the slots' folders are root's";
    char folder[] = "/tmp/tolvan-slots-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    path_ = folder;
    root_.reset(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_);
  }
  void TearDown() override {
    if (!path_.empty()) (void)!system(("rm -rf " + path_).c_str());
  }

  std::string path_;
  UniqueFd root_;
};

constexpr OSStatus kBusy = kHelperServiceBusyErr;

TEST_F(SlotRoot, AUserHoldsNoMoreThanItsSlotsAndAnEndedHolderGivesItsBack) {
  constexpr uid_t kUser = 4242;
  constexpr int kSlots = 3;
  std::vector<UniqueFd> held(kSlots);
  for (UniqueFd &slot : held) {
    ASSERT_EQ(TakeUserSlot(root_.get(), "test-slots", kUser, kSlots, kBusy, &slot), 0);
  }
  UniqueFd extra;
  EXPECT_EQ(TakeUserSlot(root_.get(), "test-slots", kUser, kSlots, kBusy, &extra), kBusy);
  // Another user's slots are its own.
  EXPECT_EQ(TakeUserSlot(root_.get(), "test-slots", kUser + 1, kSlots, kBusy, &extra), 0);
  extra.reset();
  // A holder killed while it holds a slot (a crashed copy) leaves it free.
  held[1].reset();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    UniqueFd slot;
    const char got =
        TakeUserSlot(root_.get(), "test-slots", kUser, kSlots, kBusy, &slot) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &got, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  close(ready[0]);
  EXPECT_EQ(got, 'y');
  EXPECT_EQ(TakeUserSlot(root_.get(), "test-slots", kUser, kSlots, kBusy, &extra), kBusy);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(TakeUserSlot(root_.get(), "test-slots", kUser, kSlots, kBusy, &extra), 0);
}

}  // namespace
}  // namespace tolvan::auth
