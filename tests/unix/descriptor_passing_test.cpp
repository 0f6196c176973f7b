/*
 * Tests TolvanUNIXWriteDescriptor and TolvanUNIXReadDescriptor, which pass one descriptor over a
 * Unix socket. The received descriptor must refer to the same open file, be close-on-exec and be
 * able to cross into another process. Each malformed message a peer crafts must be refused with
 * EINVAL or EPIPE, leave no descriptor open and leave the out-pointer unwritten. Interrupted
 * receives and failing system calls must give the right result.
 */
#include "unix/descriptor_passing.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/crafted_message.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/signals.hpp"

namespace {

using tolvan::UniqueFd;
using tolvan::test::CountOpenDescriptors;
using tolvan::test::MakePipe;
using tolvan::test::MakeSocketPair;
using tolvan::test::StartChild;
using tolvan::test::WaitForChild;

TEST(DescriptorPassing, CompileTimeSizesOfTheMessage) {
  // One int of SCM_RIGHTS data: CMSG_LEN adds it to the control header and CMSG_SPACE pads that to
  // the alignment, so 20 becomes 24 where the header is 16 bytes and the alignment is 8.
  EXPECT_EQ(CMSG_SPACE(sizeof(int)), 24u);
  EXPECT_EQ(CMSG_LEN(sizeof(int)), 20u);
}

TEST(DescriptorPassing, ReceivedDescriptorIsTheSameOpenFileAndCloseOnExec) {
  auto sockets = MakeSocketPair();
  auto pipe = MakePipe();
  ASSERT_EQ(TolvanUNIXWriteDescriptor(sockets.ours.get(), pipe.write.get()), 0);
  EXPECT_TRUE(tolvan::test::IsOpen(pipe.write.get())) << "sending must not close";

  int raw = -1;
  ASSERT_EQ(TolvanUNIXReadDescriptor(sockets.theirs.get(), &raw), 0);
  UniqueFd received(raw);
  // A new number for the same open file description, since passing over SCM_RIGHTS duplicates the
  // descriptor rather than moving it.
  EXPECT_NE(received.get(), pipe.write.get());
  EXPECT_TRUE(tolvan::test::SameOpenFile(received.get(), pipe.write.get()));
  EXPECT_TRUE(tolvan::test::IsCloseOnExec(received.get()));

  pipe.write.reset();  // only the received copy keeps the pipe open now
  // A byte written through the received descriptor reaches the pipe's read end, which proves it is
  // the pipe's write end.
  ASSERT_EQ(write(received.get(), "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(read(pipe.read.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

TEST(DescriptorPassing, DescriptorsCrossIntoAnotherProcess) {
  auto sockets = MakeSocketPair();
  pid_t child = StartChild([&] {
    sockets.ours.reset();
    auto pipe = MakePipe();
    // The child fills the pipe and closes its write end before sending, so the received read end
    // still holds the bytes after the child has exited.
    if (write(pipe.write.get(), "hello", 5) != 5) return 1;
    pipe.write.reset();
    return TolvanUNIXWriteDescriptor(sockets.theirs.get(), pipe.read.get());
  });
  sockets.theirs.reset();
  int raw = -1;
  ASSERT_EQ(TolvanUNIXReadDescriptor(sockets.ours.get(), &raw), 0);
  UniqueFd received(raw);
  EXPECT_EQ(WaitForChild(child), 0);
  char text[6] = {};
  EXPECT_EQ(read(received.get(), text, 5), 5);
  EXPECT_STREQ(text, "hello");
}

struct CraftedCase {
  const char *name;
  std::string data;
  int rightsMessages;  // SCM_RIGHTS headers sent
  // The number of descriptors in each SCM_RIGHTS header; expected is the result
  // TolvanUNIXReadDescriptor must return.
  int descriptorsEach;
  int expected;
};

void PrintTo(const CraftedCase &c, std::ostream *out) { *out << c.name; }

class CraftedMessage : public testing::TestWithParam<CraftedCase> {};

// A peer in a child process sends one message of the given shape; whatever
// the receiver refuses, it must close every descriptor that arrived.
TEST_P(CraftedMessage, IsAnsweredAndLeavesNothingOpen) {
  const CraftedCase &c = GetParam();
  auto sockets = MakeSocketPair();
  pid_t child = StartChild([&] {
    sockets.ours.reset();
    std::vector<std::vector<int>> rights;
    for (int m = 0; m < c.rightsMessages; ++m) {
      std::vector<int> fds;
      for (int i = 0; i < c.descriptorsEach; ++i) fds.push_back(open("/dev/null", O_RDONLY));
      rights.push_back(fds);
    }
    // An empty data string sends nothing at all, so the receiver sees only the peer closing.
    if (!c.data.empty() &&
        tolvan::test::SendCraftedMessage(sockets.theirs.get(), c.data, rights) < 0) {
      return 1;
    }
    return 0;
  });
  sockets.theirs.reset();
  // The message is already queued and the child's end is closed once the child has exited, so the
  // receive cannot block.
  ASSERT_EQ(WaitForChild(child), 0);

  // Counted after the child's exit; a success adds exactly the received descriptor, and a refusal
  // must add none of those the message carried.
  int before = CountOpenDescriptors();
  int fd = -12345;
  EXPECT_EQ(TolvanUNIXReadDescriptor(sockets.ours.get(), &fd), c.expected);
  if (c.expected == 0) {
    EXPECT_GE(fd, 0);
    EXPECT_EQ(CountOpenDescriptors(), before + 1);
    close(fd);
  } else {
    EXPECT_EQ(fd, -12345) << "the out-pointer is left untouched";
    EXPECT_EQ(CountOpenDescriptors(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CraftedMessage,
    testing::Values(CraftedCase{"OneDescriptor", "D", 1, 1, 0},
                    CraftedCase{"WrongByte", "X", 1, 1, EINVAL},
                    CraftedCase{"NoControlData", "D", 0, 0, EINVAL},
                    CraftedCase{"TwoDescriptorsInOneHeader", "D", 1, 2, EINVAL},
                    // Three do not fit the control buffer: truncated.
                    CraftedCase{"ThreeDescriptorsTruncated", "D", 1, 3, EINVAL},
                    CraftedCase{"TwoHeadersOfOne", "D", 2, 1, EINVAL},
                    CraftedCase{"EmptyRightsHeader", "D", 1, 0, EINVAL},
                    CraftedCase{"PeerClosedFirst", "", 0, 0, EPIPE}),
    [](const testing::TestParamInfo<CraftedCase> &param) { return param.param.name; });

TEST(DescriptorPassing, InterruptedReceiveWaitsForTheDescriptor) {
  auto sockets = MakeSocketPair();
  pid_t child = StartChild([&] {
    sockets.ours.reset();
    // The receive is blocked until this send.
    if (!tolvan::test::InterruptingTimer::AwaitFirings(15)) return -1;
    return TolvanUNIXWriteDescriptor(sockets.theirs.get(), 0);
  });
  sockets.theirs.reset();
  int raw = -1;
  {
    tolvan::test::InterruptingTimer timer(1000);
    ASSERT_EQ(TolvanUNIXReadDescriptor(sockets.ours.get(), &raw), 0);
    // More than 10 firings during the receive mean it was interrupted repeatedly, yet it must
    // still deliver the descriptor.
    EXPECT_GT(tolvan::test::InterruptingTimer::Firings(), 10);
  }
  close(raw);
  EXPECT_EQ(WaitForChild(child), 0);
}

TEST(DescriptorPassing, SendingToAPeerThatLeftIsEpipe) {
  // SIGPIPE is ignored so that sending to a closed peer returns EPIPE instead of ending the
  // process.
  tolvan::test::IgnoringSigpipe ignoring;
  auto sockets = MakeSocketPair();
  sockets.theirs.reset();
  EXPECT_EQ(TolvanUNIXWriteDescriptor(sockets.ours.get(), 0), EPIPE);
}

TEST(DescriptorPassing, SystemCallFailuresReportTheirErrno) {
  auto sockets = MakeSocketPair();
  // Descriptor 4000 is expected to be closed here, so the send fails with EBADF.
  EXPECT_EQ(TolvanUNIXWriteDescriptor(sockets.ours.get(), 4000), EBADF);
  EXPECT_EQ(TolvanUNIXWriteDescriptor(-1, 0), EBADF);
  int fd = -7;
  EXPECT_EQ(TolvanUNIXReadDescriptor(-1, &fd), EBADF);
  EXPECT_EQ(fd, -7);
  auto pipe = MakePipe();
  // A pipe is not a socket, so receiving on it fails with ENOTSOCK; fd keeps -7 through all of
  // these failures.
  EXPECT_EQ(TolvanUNIXReadDescriptor(pipe.read.get(), &fd), ENOTSOCK);
  EXPECT_EQ(TolvanUNIXReadDescriptor(sockets.ours.get(), nullptr), EINVAL);
}

}  // namespace
