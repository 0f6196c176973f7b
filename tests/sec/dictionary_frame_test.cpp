/*
 * Tests the framed dictionary exchange over a socket pair, where each frame is a four-byte
 * big-endian length followed by that many bytes of XML property-list text whose top level must be
 * a dictionary. Peers run in child processes, so a writer can block on a full socket while the
 * parent reads, or refuses, the frame. The parameterized cases fix the status each malformed,
 * cut-short or oversized frame yields, with one mebibyte as the largest payload accepted. The
 * other tests check that the reader stops exactly at the frame's end, that the writer adds
 * nothing, that values round trip, and that both sides finish while a timer keeps firing.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sec/dictionary_channel.h"
#include "tests/cf/property_list_values.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/signals.hpp"
#include "unix/full_transfer.h"

namespace {

using tolvan::CFRef;
using tolvan::test::Dict;
using tolvan::test::Int;
using tolvan::test::MakeSocketPair;
using tolvan::test::StartChild;
using tolvan::test::Str;
using tolvan::test::WaitForChild;
using tolvan::test::Write;

// htonl puts the length in network (big-endian) order, so 20 becomes the bytes 00 00 00 14 on any
// host.
std::string LengthWord(uint32_t length) {
  uint32_t word = htonl(length);
  return std::string(reinterpret_cast<const char *>(&word), sizeof word);
}

std::string Frame(const std::string &payload) {
  return LengthWord(static_cast<uint32_t>(payload.size())) + payload;
}

// The XML text of a one-pair dictionary padded to exactly size bytes.
std::string DictionaryTextOfSize(size_t size) {
  // Measures the text of the same dictionary holding an empty string, so padding the string with
  // size minus bare 'a' characters makes the whole text exactly size bytes; size must be at least
  // bare.
  const size_t bare = Write(Dict({{"k", Str("")}}).get()).size();
  return Write(Dict({{"k", Str(std::string(size - bare, 'a'))}}).get());
}

// A peer in a child process sends bytes (one byte per write when asked) and
// closes its end.
pid_t SendAndClose(tolvan::test::SocketPair &sockets, const std::string &bytes,
                   bool bytePerWrite = false) {
  // A step of the whole size sends everything in one write, while a step of 1 makes the reader
  // collect the frame piece by piece; with empty bytes the loop never runs and the child only
  // closes its end.
  pid_t child = StartChild([&] {
    sockets.ours.reset();
    size_t step = bytePerWrite ? 1 : bytes.size();
    for (size_t at = 0; at < bytes.size(); at += step) {
      if (TolvanUNIXWrite(sockets.theirs.get(), bytes.data() + at,
                          std::min(step, bytes.size() - at), nullptr) != 0) {
        return 1;
      }
    }
    return 0;
  });
  // The parent drops its copy of the child's end so that the child's exit closes the stream;
  // otherwise a cut-short frame would leave the reader waiting instead of giving EPIPE.
  sockets.theirs.reset();
  return child;
}

struct FrameCase {
  const char *name;
  std::string bytes;
  OSStatus expected;
  bool bytePerWrite = false;
};

void PrintTo(const FrameCase &c, std::ostream *out) { *out << c.name; }

class FrameReader : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameReader, AnswersTheFrame) {
  const FrameCase &c = GetParam();
  auto sockets = MakeSocketPair();
  // Asks for a send buffer of 4 << 20 = 4194304 bytes so the child can queue a frame of over a
  // mebibyte ahead of the reader.
  int size = 4 << 20;
  setsockopt(sockets.theirs.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  pid_t child = SendAndClose(sockets, c.bytes, c.bytePerWrite);

  // The out-pointer starts at a live placeholder rather than null, so the failure branch proves
  // the reader writes null rather than leaving the old value; the CFRef still owns the
  // placeholder.
  auto placeholder = Dict({});
  CFDictionaryRef dictionary = static_cast<CFDictionaryRef>(placeholder.get());
  EXPECT_EQ(CopyDictionaryFromDescriptor(sockets.ours.get(), &dictionary), c.expected);
  if (c.expected == noErr) {
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(CFGetTypeID(dictionary), CFDictionaryGetTypeID());
    CFRelease(dictionary);
  } else {
    EXPECT_EQ(dictionary, nullptr) << "a failure leaves the out-pointer null";
  }
  // Without this, WaitForChild could wait on a child blocked partway through writing a frame the
  // reader refused.
  sockets.ours.reset();  // a peer still writing a refused frame now stops
  WaitForChild(child);
}

// Defined above the case table that reads them, since objects at namespace scope in one file are
// built in order.
const std::string kSmall = Write(Dict({{"answer", Int(42)}}).get());
const std::string kArrayText = Write(tolvan::test::Array({Int(1)}).get());

// Expected statuses: 1048576 (1 << 20) is the largest payload accepted; any longer length,
// including words that read as negative when signed, gives memFullErr before any payload is read;
// length zero gives paramErr; the stream ending before the word or payload is complete gives
// EPIPE; text that does not parse gives coreFoundationUnknownErr; a property list whose top level
// is not a dictionary gives paramErr.
INSTANTIATE_TEST_SUITE_P(
    Limits, FrameReader,
    testing::Values(
        FrameCase{"Small", Frame(kSmall), noErr},
        FrameCase{"SmallOneBytePerWrite", Frame(kSmall), noErr, true},
        FrameCase{"ExactlyOneMebibyte", Frame(DictionaryTextOfSize(1048576)), noErr},
        FrameCase{"OneMebibyteAndOne", Frame(DictionaryTextOfSize(1048577)), memFullErr},
        FrameCase{"LengthZero", LengthWord(0), paramErr},
        // Refused on the word alone: no payload follows, so a reader that
        // waited for it would see EPIPE instead.
        FrameCase{"LargestPositive", LengthWord(0x7FFFFFFF), memFullErr},
        FrameCase{"AllOnes", LengthWord(0xFFFFFFFF), memFullErr},
        FrameCase{"SmallestNegative", LengthWord(0x80000000), memFullErr},
        // Little-endian 16 reads as 0x10000000: too long.
        FrameCase{"LittleEndianWord", std::string("\x10\0\0\0", 4), memFullErr},
        FrameCase{"NothingAtAll", "", EPIPE},
        FrameCase{"ThreeBytesOfTheWord", LengthWord(20).substr(0, 3), EPIPE},
        FrameCase{"ShortPayload", LengthWord(static_cast<uint32_t>(kSmall.size())) +
                                      kSmall.substr(0, kSmall.size() / 2),
                  EPIPE},
        FrameCase{"OneByteShort", LengthWord(static_cast<uint32_t>(kSmall.size() + 1)) + kSmall,
                  EPIPE},
        FrameCase{"NotAPropertyList", Frame("this is not XML"), coreFoundationUnknownErr},
        FrameCase{"SingleByte", Frame("<"), coreFoundationUnknownErr},
        FrameCase{"TopLevelArray", Frame(kArrayText), paramErr},
        FrameCase{"TopLevelString", Frame(Write(Str("x").get())), paramErr}),
    [](const testing::TestParamInfo<FrameCase> &param) { return param.param.name; });

// The child sends "TAIL" right behind the frame in the same write; finding those four bytes intact
// afterwards shows the reader took only the length word and payload.
TEST(FrameReaderStream, ReadsExactlyTheFrameAndNothingBehindIt) {
  auto sockets = MakeSocketPair();
  pid_t child = SendAndClose(sockets, Frame(kSmall) + "TAIL");
  CFDictionaryRef dictionary = nullptr;
  ASSERT_EQ(CopyDictionaryFromDescriptor(sockets.ours.get(), &dictionary), noErr);
  CFRelease(dictionary);
  char tail[5] = {};
  EXPECT_EQ(TolvanUNIXRead(sockets.ours.get(), tail, 4, nullptr), 0);
  EXPECT_STREQ(tail, "TAIL");
  EXPECT_EQ(WaitForChild(child), 0);
}

TEST(FrameReaderStream, NullOutPointerIsAParameterError) {
  auto sockets = MakeSocketPair();
  // No peer is started: both calls are expected to return paramErr on the null argument alone.
  EXPECT_EQ(CopyDictionaryFromDescriptor(sockets.ours.get(), nullptr), paramErr);
  EXPECT_EQ(WriteDictionaryToDescriptor(nullptr, sockets.ours.get()), paramErr);
}

TEST(FrameWriter, SendsTheBigEndianLengthAndTheXmlTextAndNothingElse) {
  // A string with a two-byte UTF-8 sequence and a negative integer make the exact bytes of the
  // text worth comparing.
  auto value = Dict({{"name", Str("caf\xC3\xA9")}, {"count", Int(-7)}});
  auto sockets = MakeSocketPair();
  ASSERT_EQ(WriteDictionaryToDescriptor(static_cast<CFDictionaryRef>(value.get()),
                                        sockets.ours.get()),
            noErr);
  // Closing the writing end lets the read loop stop at end of stream, so received holds everything
  // sent, and the equality shows no byte follows the frame.
  sockets.ours.reset();
  std::string received;
  char chunk[4096];
  for (ssize_t n; (n = read(sockets.theirs.get(), chunk, sizeof chunk)) > 0;) {
    received.append(chunk, static_cast<size_t>(n));
  }
  EXPECT_EQ(received, Frame(Write(value.get())));
}

TEST(FrameWriter, RoundTripsThroughTheReader) {
  // Covers the 64-bit extremes, negative zero, raw bytes including a zero byte, a four-byte UTF-8
  // character beside XML-special characters and an empty nested dictionary; the write finishes
  // before the read starts, so this frame has to fit in the socket's buffer.
  auto value = Dict({{"string", Str("\xF0\x9F\x98\x80 <&>")},
                     {"numbers", tolvan::test::Array({Int(INT64_MIN), Int(0), Int(INT64_MAX)})},
                     {"real", tolvan::test::Real(-0.0)},
                     {"flag", tolvan::test::Bool(true)},
                     {"data", tolvan::test::Bytes(std::string("\0\1\2", 3))},
                     {"nested", Dict({{"empty", Dict({})}})}});
  auto sockets = MakeSocketPair();
  ASSERT_EQ(WriteDictionaryToDescriptor(static_cast<CFDictionaryRef>(value.get()),
                                        sockets.ours.get()),
            noErr);
  CFDictionaryRef read = nullptr;
  ASSERT_EQ(CopyDictionaryFromDescriptor(sockets.theirs.get(), &read), noErr);
  CFRef<CFDictionaryRef> owned = CFRef<CFDictionaryRef>::Adopt(read);
  EXPECT_TRUE(tolvan::test::SameValue(owned.get(), value.get()));
}

// No size check on the way out: the frame goes in full and the reader
// refuses it.
TEST(FrameWriter, OversizedDictionaryIsSentWholeAndRefusedByTheReader) {
  // 1048577 bytes is one more than the reader accepts.
  const std::string text = DictionaryTextOfSize(1048577);
  auto value = tolvan::test::Parse(text);
  auto sockets = MakeSocketPair();
  // The write runs in a child because it can block until the parent drains the socket; the child's
  // exit code is the write status, so 0 means noErr.
  pid_t child = StartChild([&] {
    sockets.ours.reset();
    return static_cast<int>(WriteDictionaryToDescriptor(
        static_cast<CFDictionaryRef>(value.get()), sockets.theirs.get()));
  });
  sockets.theirs.reset();
  CFDictionaryRef read = nullptr;
  EXPECT_EQ(CopyDictionaryFromDescriptor(sockets.ours.get(), &read), memFullErr);
  // Having refused the frame on its length word, the reader leaves the payload unread, so the next
  // 1048577 bytes must be exactly the dictionary text.
  std::string rest(1048577, '\0');
  size_t moved = 0;
  EXPECT_EQ(TolvanUNIXRead(sockets.ours.get(), rest.data(), rest.size(), &moved), 0);
  EXPECT_EQ(rest, text);
  EXPECT_EQ(WaitForChild(child), 0);
}

TEST(FrameWriter, DictionaryThatCannotBeEncodedIsRefused) {
  // A number as a key is no property list.
  const void *keys[] = {Int(1).release()};
  const void *values[] = {Str("one").release()};
  auto value = CFRef<CFDictionaryRef>::Adopt(
      CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks));
  CFRelease(keys[0]);
  CFRelease(values[0]);
  auto sockets = MakeSocketPair();
  EXPECT_EQ(WriteDictionaryToDescriptor(value.get(), sockets.ours.get()), coreFoundationUnknownErr);
}

TEST(FrameWriter, PeerThatLeftIsEpipe) {
  // With SIGPIPE ignored, writing to a socket whose other end is closed fails with errno EPIPE
  // instead of ending the test process, and the writer is expected to return that errno.
  tolvan::test::IgnoringSigpipe ignoring;
  auto sockets = MakeSocketPair();
  sockets.theirs.reset();
  auto value = Dict({{"a", Int(1)}});
  EXPECT_EQ(WriteDictionaryToDescriptor(static_cast<CFDictionaryRef>(value.get()),
                                        sockets.ours.get()),
            EPIPE);
}

TEST(FrameInterrupted, ReaderAndWriterCarryOn) {
  // A payload of a million bytes keeps the transfer spread over many reads and writes while the
  // timer fires.
  const std::string text = DictionaryTextOfSize(1000000);
  auto value = tolvan::test::Parse(text);
  auto sockets = MakeSocketPair();
  pid_t child = StartChild([&] {
    sockets.ours.reset();
    // The reader is blocked on the length word until this write.
    if (!tolvan::test::InterruptingTimer::AwaitFirings(15)) return 2;
    OSStatus status = WriteDictionaryToDescriptor(static_cast<CFDictionaryRef>(value.get()),
                                                  sockets.theirs.get());
    return status == noErr ? 0 : 1;
  });
  sockets.theirs.reset();
  tolvan::test::InterruptingTimer timer(500);
  CFDictionaryRef read = nullptr;
  ASSERT_EQ(CopyDictionaryFromDescriptor(sockets.ours.get(), &read), noErr);
  CFRef<CFDictionaryRef> owned = CFRef<CFDictionaryRef>::Adopt(read);
  EXPECT_TRUE(CFEqual(owned.get(), value.get()));
  // More than 10 firings shows the transfer ran while the timer kept firing, yet the full
  // dictionary still arrived.
  EXPECT_GT(tolvan::test::InterruptingTimer::Firings(), 10);
  EXPECT_EQ(WaitForChild(child), 0);
}

}  // namespace
