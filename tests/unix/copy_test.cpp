/*
 * Tests the Unix copy helpers: TolvanUNIXCopyDescriptorToDescriptor, which streams one descriptor
 * into another, and TolvanUNIXCopyFile, which copies a file by path. The descriptor tests feed the
 * copy from a child process through a pipe or socket pair and record what reaches the far end.
 * They check the size of each write, the errno results and that neither descriptor is closed. The
 * file tests each run in a fresh temporary folder made by FileCopy's SetUp and removed by
 * TearDown. They check content, mode bits and timestamps, that a symbolic link at the destination
 * is refused, and that a failure leaves no descriptor open.
 */
#include "unix/copy.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/descriptors.hpp"
#include "tests/support/signals.hpp"
#include "unix/full_transfer.h"

namespace {

using tolvan::UniqueFd;
using tolvan::test::CountOpenDescriptors;
using tolvan::test::MakePipe;
using tolvan::test::MakeSocketPair;
using tolvan::test::StartChild;
using tolvan::test::WaitForChild;

// The write size the parameter cases below require: each write carries this many bytes until the
// source runs out.
constexpr size_t kBuffer = 65536;

// Position-dependent content: byte i is (i*13 + i/251) mod 256, so i=1 gives 13 and i=251 gives
// 3263+1 = 3264, which wraps to 192; a dropped or misplaced chunk shows up as a mismatch.
std::vector<unsigned char> Pattern(size_t size) {
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 13 + i / 251);
  return bytes;
}

// A sequenced-packet destination keeps the boundaries of every write, so the
// sizes that write was handed can be read off the far end.
struct WriteRecorder {
  tolvan::test::SocketPair sockets = MakeSocketPair(SOCK_SEQPACKET);
  std::vector<size_t> writes;
  std::vector<unsigned char> bytes;
  std::thread reader;

  // The send buffer is enlarged so that a whole kBuffer-sized packet fits in it.
  WriteRecorder() {
    int size = 4 << 20;
    setsockopt(sockets.ours.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // The thread drains the peer end, recording each packet's length in writes and its bytes in
    // bytes; recv returns 0 once Finish shuts down the writing side, which ends the loop, so both
    // vectors may only be read after Finish.
    reader = std::thread([this] {
      // Twice kBuffer, so that a write larger than kBuffer would be recorded at its full length
      // rather than truncated by a smaller receive buffer.
      std::vector<unsigned char> packet(2 * kBuffer);
      for (;;) {
        ssize_t n = recv(sockets.theirs.get(), packet.data(), packet.size(), 0);
        if (n <= 0) break;
        writes.push_back(static_cast<size_t>(n));
        bytes.insert(bytes.end(), packet.begin(), packet.begin() + n);
      }
    });
  }
  int destination() const { return sockets.ours.get(); }
  // Must be called before the recorder is destroyed, because destroying a still-joinable
  // std::thread terminates the program.
  void Finish() {
    shutdown(sockets.ours.get(), SHUT_WR);
    reader.join();
  }
};

struct CopySizeCase {
  size_t size;
  size_t pieceSize;  // how the source delivers it
  // The length of each write the destination saw, in order.
  std::vector<size_t> expectedWrites;
};

void PrintTo(const CopySizeCase &c, std::ostream *out) {
  *out << c.size << " bytes in pieces of " << c.pieceSize;
}

class DescriptorCopy : public testing::TestWithParam<CopySizeCase> {};

TEST_P(DescriptorCopy, HandsWriteWholeBuffers) {
  const CopySizeCase &c = GetParam();
  const std::vector<unsigned char> content = Pattern(c.size);
  auto source = MakePipe();
  // The child writes the content in pieces of pieceSize and exits with 1 if any write fails.
  pid_t child = StartChild([&] {
    source.read.reset();
    for (size_t at = 0; at < content.size(); at += c.pieceSize) {
      size_t n = std::min(c.pieceSize, content.size() - at);
      if (TolvanUNIXWrite(source.write.get(), content.data() + at, n, nullptr) != 0) return 1;
    }
    return 0;
  });
  // The parent drops its write end so that the copy's read reaches end of file once the child
  // exits; otherwise the copy would wait forever.
  source.write.reset();

  WriteRecorder recorder;
  EXPECT_EQ(TolvanUNIXCopyDescriptorToDescriptor(source.read.get(), recorder.destination()), 0);
  recorder.Finish();
  EXPECT_EQ(WaitForChild(child), 0);
  // For 3*kBuffer+5 bytes sent in 26 pieces of 7777 bytes, exactly four writes are expected
  // (kBuffer, kBuffer, kBuffer, 5), so the copy must gather reads into whole buffers.
  EXPECT_EQ(recorder.writes, c.expectedWrites);
  EXPECT_EQ(recorder.bytes, content);
  // The copy leaves both descriptors open for the caller.
  EXPECT_TRUE(tolvan::test::IsOpen(source.read.get()));
  EXPECT_TRUE(tolvan::test::IsOpen(recorder.destination()));
}

// The empty case expects no write at all; kBuffer+1 bytes in 1000-byte pieces expects one full
// buffer and then the single remaining byte.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DescriptorCopy,
    testing::Values(CopySizeCase{0, 1, {}}, CopySizeCase{1, 1, {1}},
                    CopySizeCase{kBuffer, 4096, {kBuffer}},
                    CopySizeCase{kBuffer + 1, 1000, {kBuffer, 1}},
                    CopySizeCase{3 * kBuffer + 5, 7777, {kBuffer, kBuffer, kBuffer, 5}}));

TEST(DescriptorCopyFailure, ReadFailureIsItsErrnoAndNothingIsWritten) {
  // A directory opens, but read on it fails with EISDIR, so the copy fails on its first read.
  UniqueFd folder(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto destination = MakePipe();
  EXPECT_EQ(TolvanUNIXCopyDescriptorToDescriptor(folder.get(), destination.write.get()), EISDIR);
  // The write end is still held, so a non-blocking read of the empty pipe fails with EAGAIN
  // instead of returning 0, which proves nothing was written.
  fcntl(destination.read.get(), F_SETFL, O_NONBLOCK);
  char byte;
  EXPECT_EQ(read(destination.read.get(), &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(DescriptorCopyFailure, DestinationWhoseReaderLeftIsEpipe) {
  // Without ignoring SIGPIPE, writing to a pipe that has no reader would kill the test process
  // instead of returning EPIPE.
  tolvan::test::IgnoringSigpipe ignoring;
  // /dev/zero never ends, so the copy can only stop through the failed write.
  UniqueFd zero(open("/dev/zero", O_RDONLY | O_CLOEXEC));
  auto destination = MakePipe();
  destination.read.reset();
  EXPECT_EQ(TolvanUNIXCopyDescriptorToDescriptor(zero.get(), destination.write.get()), EPIPE);
}

TEST(DescriptorCopyFailure, BadDescriptorsReportEbadf) {
  UniqueFd zero(open("/dev/zero", O_RDONLY | O_CLOEXEC));
  // An invalid source fails even though the destination, standard output, is valid.
  EXPECT_EQ(TolvanUNIXCopyDescriptorToDescriptor(-1, 1), EBADF);
  EXPECT_EQ(TolvanUNIXCopyDescriptorToDescriptor(zero.get(), -1), EBADF);
}

TEST(DescriptorCopyInterrupted, ResumesAndCompletes) {
  const std::vector<unsigned char> content = Pattern(2 << 20);
  auto source = MakeSocketPair();
  auto destination = MakeSocketPair();
  pid_t child = StartChild([&] {
    source.ours.reset();
    destination.ours.reset();
    // The writer starts late, so the copy first blocks in read (which cannot
    // end before the write); the reader starts later still, so the copy
    // also blocks in write on a full socket.
    using tolvan::test::InterruptingTimer;
    std::vector<unsigned char> copied(content.size());
    // Stays -1 unless the reader thread's read runs, so a reader that never ran counts as a
    // failure.
    int readResult = -1;
    std::thread reader([&] {
      (void)InterruptingTimer::AwaitFirings(50);
      readResult = TolvanUNIXRead(destination.theirs.get(), copied.data(), copied.size(), nullptr);
    });
    // Exit status 3 means the timer never fired in the child, so the premise of interrupted calls
    // did not hold; 1 means a failed transfer and 2 means content that arrived altered.
    const bool interrupted = InterruptingTimer::AwaitFirings(25);
    const int writeResult =
        interrupted ? TolvanUNIXWrite(source.theirs.get(), content.data(), content.size(), nullptr)
                    : -1;
    // Closing the sending end gives the copy its end of file; the reader thread needs none,
    // because it asks for exactly content.size() bytes.
    source.theirs.reset();
    reader.join();
    if (!interrupted) return 3;
    if (writeResult != 0 || readResult != 0) return 1;
    return copied == content ? 0 : 2;
  });
  // The parent drops the child's ends so that the child's close of source.theirs is seen as end of
  // file.
  source.theirs.reset();
  destination.theirs.reset();
  {
    // The timer lives only as long as this scope around the copy; more than 20 firings mean the
    // copy's reads and writes were interrupted again and again, yet it must still return 0.
    tolvan::test::InterruptingTimer timer(1000);
    EXPECT_EQ(TolvanUNIXCopyDescriptorToDescriptor(source.ours.get(), destination.ours.get()), 0);
    EXPECT_GT(tolvan::test::InterruptingTimer::Firings(), 20);
  }
  destination.ours.reset();
  EXPECT_EQ(WaitForChild(child), 0);
}

// ---- file copy ------------------------------------------------------------

class FileCopy : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so pattern ends up holding the new folder's path.
    std::string pattern = testing::TempDir() + "tolvan-copy-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // A umask cannot be read without setting one, so it is set to 0 and put back at once; TearDown
    // restores the saved value because the mode tests change it.
    previousUmask_ = umask(0);
    umask(previousUmask_);
  }
  void TearDown() override {
    umask(previousUmask_);
    // The path sits in single quotes so that the shell hands it to rm as one word.
    std::string command = "rm -rf '" + folder_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  std::string Path(const std::string &name) const { return folder_ + "/" + name; }

  void WriteFile(const std::string &path, const std::vector<unsigned char> &content,
                 mode_t mode) {
    // The file is created 0600 and then set with fchmod, because open's mode is reduced by the
    // umask while fchmod sets the bits, setuid and sticky included, as given.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(TolvanUNIXWrite(fd.get(), content.data(), content.size(), nullptr), 0);
    ASSERT_EQ(fchmod(fd.get(), mode), 0);
  }

  static std::vector<unsigned char> ReadFile(const std::string &path) {
    // A file that cannot be opened reads as an empty vector.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static struct stat Stat(const std::string &path) {
    struct stat status = {};
    // lstat, so a symbolic link is described itself rather than its target.
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
  }

  std::string folder_;
  mode_t previousUmask_ = 0;
};

struct ModeCase {
  mode_t source;
  mode_t umask;
  mode_t expected;
};

void PrintTo(const ModeCase &c, std::ostream *out) {
  *out << std::oct << "mode 0" << c.source << " umask 0" << c.umask << std::dec;
}

class FileCopyModes : public FileCopy, public testing::WithParamInterface<ModeCase> {};

TEST_P(FileCopyModes, DropSetIdAndStickyBitsAndHonourTheUmask) {
  const ModeCase &c = GetParam();
  // Only root can open a file of mode 0 for reading, so that case is skipped for other users.
  if ((c.source & 0400) == 0 && geteuid() != 0) GTEST_SKIP() << "only root reads a file of mode 0";
  WriteFile(Path("source"), Pattern(10), c.source);
  umask(c.umask);
  EXPECT_EQ(TolvanUNIXCopyFile(Path("source").c_str(), Path("copy").c_str()), 0);
  // Worked case: mode 07777 under umask 027 loses setuid, setgid and sticky to give 0777, and the
  // umask then clears 027, which leaves 0750.
  EXPECT_EQ(Stat(Path("copy")).st_mode & 07777, c.expected);
  EXPECT_TRUE(S_ISREG(Stat(Path("copy")).st_mode));
}

INSTANTIATE_TEST_SUITE_P(Modes, FileCopyModes,
                         testing::Values(ModeCase{04555, 0, 0555}, ModeCase{04555, 022, 0555},
                                         ModeCase{06755, 0, 0755}, ModeCase{02775, 022, 0755},
                                         ModeCase{01777, 0, 0777}, ModeCase{07777, 027, 0750},
                                         ModeCase{0600, 0, 0600}, ModeCase{0, 0, 0}));

struct TimesCase {
  timespec access;
  timespec modification;
};

void PrintTo(const TimesCase &c, std::ostream *out) {
  *out << "atime " << c.access.tv_sec << "." << c.access.tv_nsec << " mtime "
       << c.modification.tv_sec << "." << c.modification.tv_nsec;
}

class FileCopyTimes : public FileCopy, public testing::WithParamInterface<TimesCase> {};

TEST_P(FileCopyTimes, CarryAtLeastToTheMicrosecond) {
  const TimesCase &c = GetParam();
  // The copy is made once from an empty file and once from a file spanning several kBuffer-sized
  // chunks, so the times must survive whatever amount of data is written.
  for (size_t size : {size_t{0}, size_t{3 * kBuffer + 1}}) {
    WriteFile(Path("source"), Pattern(size), 0644);
    const timespec times[2] = {c.access, c.modification};
    ASSERT_EQ(utimensat(AT_FDCWD, Path("source").c_str(), times, 0), 0);
    struct stat source = Stat(Path("source"));

    EXPECT_EQ(TolvanUNIXCopyFile(Path("source").c_str(), Path("copy").c_str()), 0);
    struct stat copy = Stat(Path("copy"));
    EXPECT_EQ(copy.st_size, static_cast<off_t>(size));
    // Seconds must match exactly and the sub-second part to the microsecond: 999999999 ns compares
    // as 999999.
    EXPECT_EQ(copy.st_atim.tv_sec, source.st_atim.tv_sec);
    EXPECT_EQ(copy.st_mtim.tv_sec, source.st_mtim.tv_sec);
    EXPECT_EQ(copy.st_atim.tv_nsec / 1000, source.st_atim.tv_nsec / 1000);
    EXPECT_EQ(copy.st_mtim.tv_nsec / 1000, source.st_mtim.tv_nsec / 1000);
    // Set through the descriptor, the nanoseconds come along too.
    EXPECT_EQ(copy.st_mtim.tv_nsec, source.st_mtim.tv_nsec);
    // Removed so that the next size creates a fresh copy rather than writing into the existing
    // one.
    unlink(Path("copy").c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Times, FileCopyTimes,
    testing::Values(TimesCase{{1234567890, 999999999}, {1000000000, 999999999}},
                    TimesCase{{0, 0}, {1, 1}}, TimesCase{{2000000000, 500}, {86400, 123456789}},
                    TimesCase{{1700000000, 0}, {4102444800, 1000}}));

TEST_F(FileCopy, CopiesTheContent) {
  const std::vector<unsigned char> content = Pattern(5 * kBuffer + 17);
  WriteFile(Path("source"), content, 0644);
  EXPECT_EQ(TolvanUNIXCopyFile(Path("source").c_str(), Path("copy").c_str()), 0);
  EXPECT_EQ(ReadFile(Path("copy")), content);
}

TEST_F(FileCopy, ExistingDestinationIsTruncatedAndKeepsItsMode) {
  WriteFile(Path("source"), Pattern(10), 04755);
  WriteFile(Path("copy"), std::vector<unsigned char>(100000, 'x'), 0640);
  const timespec times[2] = {{1111111111, 0}, {1222222222, 333333000}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("source").c_str(), times, 0), 0);

  // The destination's own mode 0640 must survive although the source is 04755, its 100000 bytes
  // must be cut down to the source's 10, and the source's mtime must arrive with its nanoseconds.
  EXPECT_EQ(TolvanUNIXCopyFile(Path("source").c_str(), Path("copy").c_str()), 0);
  EXPECT_EQ(ReadFile(Path("copy")), Pattern(10));
  struct stat copy = Stat(Path("copy"));
  EXPECT_EQ(copy.st_mode & 07777, 0640u);
  EXPECT_EQ(copy.st_mtim.tv_sec, 1222222222);
  EXPECT_EQ(copy.st_mtim.tv_nsec, 333333000);
}

TEST_F(FileCopy, LinkAtTheDestinationIsRefusedAndItsTargetUntouched) {
  WriteFile(Path("source"), Pattern(10), 0644);
  WriteFile(Path("target"), {'k', 'e', 'e', 'p'}, 0644);
  ASSERT_EQ(symlink(Path("target").c_str(), Path("copy").c_str()), 0);
  // Counted before the call so that any descriptor the refused copy left open would show.
  int before = CountOpenDescriptors();
  EXPECT_EQ(TolvanUNIXCopyFile(Path("source").c_str(), Path("copy").c_str()), ELOOP);
  EXPECT_EQ(ReadFile(Path("target")), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(CountOpenDescriptors(), before);
}

TEST_F(FileCopy, FailuresReportErrnoAndCloseWhatWasOpened) {
  WriteFile(Path("source"), Pattern(10), 0644);
  int before = CountOpenDescriptors();

  EXPECT_EQ(TolvanUNIXCopyFile(Path("missing").c_str(), Path("copy").c_str()), ENOENT);
  EXPECT_NE(access(Path("copy").c_str(), F_OK), 0) << "nothing is created for a missing source";

  EXPECT_EQ(TolvanUNIXCopyFile(Path("source").c_str(), Path("no/such/copy").c_str()), ENOENT);
  // A destination that is a directory fails with EISDIR.
  EXPECT_EQ(TolvanUNIXCopyFile(Path("source").c_str(), folder_.c_str()), EISDIR);
  // A folder opens for reading but does not read.
  EXPECT_EQ(TolvanUNIXCopyFile(folder_.c_str(), Path("copy").c_str()), EISDIR);
  // A null source path is rejected with EINVAL.
  EXPECT_EQ(TolvanUNIXCopyFile(nullptr, Path("copy").c_str()), EINVAL);
  // Checked after all five failures, none of which may leave a descriptor open.
  EXPECT_EQ(CountOpenDescriptors(), before);
}

}  // namespace
