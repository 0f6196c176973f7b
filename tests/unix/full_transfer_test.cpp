/*
 * Tests read and write calls that keep calling the system until the whole count has moved. A zero
 * count returns at once and partial arrivals are gathered. Failures come back as errno values, and
 * a peer that goes away yields EPIPE with the bytes moved so far stored in the optional count.
 * Each stream test forks a peer on a socket pair, and each process drops the end it does not use
 * so that end-of-stream and broken-pipe conditions can arise. The child's exit code is checked
 * after the transfer.
 */
#include "unix/full_transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <numeric>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/descriptors.hpp"
#include "tests/support/signals.hpp"

namespace {

using tolvan::test::InterruptingTimer;
using tolvan::test::MakeSocketPair;
using tolvan::test::StartChild;
using tolvan::test::WaitForChild;

// Bytes follow from the index (0 gives 3, 1 gives 10, wrapping past 255), so a lost or misplaced
// byte shows in the comparison.
std::vector<unsigned char> Pattern(size_t size) {
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  return bytes;
}

TEST(FullTransfer, CountZeroMakesNoSystemCall) {
  // A closed descriptor would give EBADF if anything were called.
  size_t moved = 99;
  unsigned char byte = 0;
  EXPECT_EQ(TolvanUNIXRead(-1, &byte, 0, &moved), 0);
  EXPECT_EQ(moved, 0u);
  // Resetting to 99 shows that the write itself zeroes the count.
  moved = 99;
  EXPECT_EQ(TolvanUNIXWrite(-1, &byte, 0, &moved), 0);
  EXPECT_EQ(moved, 0u);
}

TEST(FullTransfer, ReadGathersBytesThatArriveOneAtATime) {
  auto sockets = MakeSocketPair();
  const std::vector<unsigned char> sent = Pattern(300);
  pid_t child = StartChild([&] {
    sockets.ours.reset();
    for (unsigned char byte : sent) {
      if (write(sockets.theirs.get(), &byte, 1) != 1) return 1;
      // Pauses every 64 bytes make individual reads come back short, so the call must loop to fill
      // all 300 bytes.
      if (byte % 64 == 0) usleep(1000);
    }
    return 0;
  });
  // With the parent's copy of the child's end closed, the stream ends when the child exits, so a
  // read wanting more ends instead of blocking.
  sockets.theirs.reset();
  std::vector<unsigned char> received(sent.size());
  size_t moved = 0;
  EXPECT_EQ(TolvanUNIXRead(sockets.ours.get(), received.data(), received.size(), &moved), 0);
  EXPECT_EQ(moved, sent.size());
  EXPECT_EQ(received, sent);
  EXPECT_EQ(WaitForChild(child), 0);
}

TEST(FullTransfer, PeerClosingMidWordIsEpipeWithTheCountThatArrived) {
  auto sockets = MakeSocketPair();
  pid_t child = StartChild([&] {
    sockets.ours.reset();
    const unsigned char three[3] = {0, 0, 1};
    return write(sockets.theirs.get(), three, 3) == 3 ? 0 : 1;
  });
  sockets.theirs.reset();
  unsigned char word[4] = {};
  size_t moved = 0;
  // Three of the four bytes arrive and then the stream ends: the result is EPIPE rather than
  // success, and the count says 3.
  EXPECT_EQ(TolvanUNIXRead(sockets.ours.get(), word, sizeof word, &moved), EPIPE);
  EXPECT_EQ(moved, 3u);
  EXPECT_EQ(word[2], 1);
  EXPECT_EQ(WaitForChild(child), 0);
}

TEST(FullTransfer, FailingCallsReportTheirErrno) {
  unsigned char byte = 0;
  size_t moved = 99;
  // Even on failure the count comes back as 0, and a null count pointer is accepted.
  EXPECT_EQ(TolvanUNIXRead(-1, &byte, 1, &moved), EBADF);
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(TolvanUNIXWrite(-1, &byte, 1, nullptr), EBADF);

  // A descriptor that is valid but read-only makes write fail with EBADF.
  tolvan::UniqueFd readOnly(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(TolvanUNIXWrite(readOnly.get(), &byte, 1, nullptr), EBADF);
}

TEST(FullTransfer, WriteToAPeerThatLeftPartwayIsEpipeWithTheCountThatWent) {
  // With SIGPIPE ignored the broken write returns EPIPE instead of ending the test process.
  tolvan::test::IgnoringSigpipe ignoring;
  auto sockets = MakeSocketPair();
  pid_t child = StartChild([&] {
    sockets.ours.reset();
    std::vector<unsigned char> sink(1000);
    return TolvanUNIXRead(sockets.theirs.get(), sink.data(), sink.size(), nullptr);
  });
  sockets.theirs.reset();
  // 8 MiB is more than the sockets buffer, so the write is still going when the child exits after
  // its 1000 bytes; the count lands between 1000 and the full size.
  const std::vector<unsigned char> big = Pattern(8 << 20);
  size_t moved = 0;
  EXPECT_EQ(TolvanUNIXWrite(sockets.ours.get(), big.data(), big.size(), &moved), EPIPE);
  EXPECT_GE(moved, 1000u);
  EXPECT_LT(moved, big.size());
  EXPECT_EQ(WaitForChild(child), 0);
}

// The timer interrupts the read while it is blocked on an empty socket, and
// the write while it is blocked on a full one; both must carry on.
TEST(FullTransfer, InterruptedTransfersResumeAndCompleteTheBlock) {
  auto sockets = MakeSocketPair();
  const std::vector<unsigned char> block = Pattern(4 << 20);
  pid_t child = StartChild([&] {
    sockets.ours.reset();
    // The parent's read cannot end before this write.
    if (!InterruptingTimer::AwaitFirings(15)) return 4;
    if (TolvanUNIXWrite(sockets.theirs.get(), block.data(), block.size(), nullptr) != 0) return 1;
    // Once bytes arrive the parent is in its write, which cannot end before
    // this read.
    struct pollfd arrived = {sockets.theirs.get(), POLLIN, 0};
    if (poll(&arrived, 1, 20'000) != 1) return 5;
    if (!InterruptingTimer::AwaitFirings(InterruptingTimer::Firings() + 15)) return 6;
    std::vector<unsigned char> echo(block.size());
    if (TolvanUNIXRead(sockets.theirs.get(), echo.data(), echo.size(), nullptr) != 0) return 2;
    return echo == block ? 0 : 3;
  });
  sockets.theirs.reset();
  std::vector<unsigned char> received(block.size());
  {
    // The timer lives only for this block, so its interruptions stop before the wait for the
    // child.
    InterruptingTimer timer(1000);
    ASSERT_EQ(TolvanUNIXRead(sockets.ours.get(), received.data(), received.size(), nullptr), 0);
    EXPECT_EQ(received, block);
    int readFirings = InterruptingTimer::Firings();
    ASSERT_EQ(TolvanUNIXWrite(sockets.ours.get(), received.data(), received.size(), nullptr), 0);
    // More than 10 firings during each phase shows the timer fired repeatedly while each call was
    // running, and both calls still completed the full block.
    EXPECT_GT(readFirings, 10);
    EXPECT_GT(InterruptingTimer::Firings() - readFirings, 10);
  }
  EXPECT_EQ(WaitForChild(child), 0);
}

}  // namespace
