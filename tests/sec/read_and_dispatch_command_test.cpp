/*
 * Drives ReadAndDispatchCommand over a socket pair with a fake command. The test writes one
 * request frame and closes its writing half. The dispatch reads that frame, calls the command and
 * writes back one reply dictionary, whose status comes from the command unless the response
 * already carries one. The fake's state reaches it in place of the authorization reference, so
 * each test reads back the calls, the request seen and the effective user afterwards. Other tests
 * check descriptors listed in the response, which are sent and then closed even when the write
 * fails, and unreadable frames, which run no command and get no reply.
 */
#include "sec/read_and_dispatch_command.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cf/cf.h"
#include "platform/cf/cf_ref.hpp"
#include "sec/descriptor_array.h"
#include "sec/dictionary_channel.h"
#include "sec/reserved_keys.h"
#include "sec/response_error.h"
#include "tests/support/child_process.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/signals.hpp"
#include "unix/full_transfer.h"
#include "unix/privilege.hpp"

namespace {

using tolvan::CFRef;
using tolvan::UniqueFd;
using tolvan::test::MakeSocketPair;

// What a fake command sees and leaves. It travels to the command as the
// authorization reference, which the dispatch step only passes through.
struct FakeCommand {
  // Returned by RunFake as the command's status.
  OSStatus status = 0;
  CFDictionaryRef response = nullptr;  // handed over to the caller
  int calls = 0;
  // Retained by RunFake, so every test whose command ran must release it.
  CFDictionaryRef request_seen = nullptr;
  uid_t effective_user_seen = 0;
  // When set, the fake takes root through a RootScope before it answers.
  bool raise_to_root = false;

  // RunFake casts this pointer back, so the object must outlive the dispatch call.
  AuthorizationRef AsAuthorization() { return reinterpret_cast<AuthorizationRef>(this); }
};

// Records the call and returns the fake's status, handing over its response pointer unchanged, so
// the dispatch owns that response from here on.
OSStatus RunFake(AuthorizationRef authorization, CFDictionaryRef request,
                 CFDictionaryRef *response) {
  auto *fake = reinterpret_cast<FakeCommand *>(authorization);
  ++fake->calls;
  // Retained so the test can compare it after the dispatch has returned.
  fake->request_seen = static_cast<CFDictionaryRef>(CFRetain(request));
  fake->effective_user_seen = geteuid();
  // A step as root, as the save takes it; a raise that fails shows as the
  // command's failure.
  if (fake->raise_to_root) {
    tolvan::RootScope root(tolvan::RootOperation::kSaveStore);
    // Checking geteuid as well catches a scope that reports success without holding root.
    if (!root || geteuid() != 0) return errAuthorizationInternal;
  }
  *response = fake->response;
  return fake->status;
}

// Builds the dictionary pair by pair; a repeated key keeps only its last value, because
// CFDictionarySetValue replaces.
CFRef<CFDictionaryRef> Dictionary(std::initializer_list<std::pair<CFStringRef, CFTypeRef>> pairs) {
  auto dictionary = CFRef<CFMutableDictionaryRef>::Adopt(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  for (const auto &[key, value] : pairs) CFDictionarySetValue(dictionary.get(), key, value);
  // release passes the single ownership over without an extra retain.
  return CFRef<CFDictionaryRef>::Adopt(dictionary.release());
}

CFRef<CFNumberRef> Number(int value) {
  return CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &value));
}

CFRef<CFArrayRef> DescriptorArray(const std::vector<int> &fds) {
  // Keeps each CFNumber alive until CFArrayCreate has retained it through the type callbacks.
  std::vector<CFRef<CFNumberRef>> numbers;
  std::vector<const void *> values;
  for (int fd : fds) {
    numbers.push_back(Number(fd));
    values.push_back(numbers.back().get());
  }
  return CFRef<CFArrayRef>::Adopt(CFArrayCreate(kCFAllocatorDefault, values.data(),
                                                CFIndex(values.size()), &kCFTypeArrayCallBacks));
}

// The application's side: one request frame, then end of input.
void SendRequest(int fd, CFDictionaryRef request) {
  ASSERT_EQ(WriteDictionaryToDescriptor(request, fd), 0);
  shutdown(fd, SHUT_WR);
}

// Writes a big-endian length word that may disagree with the payload, so framing errors can be
// staged. For example, announcing 1 << 20 with a 7-byte payload leaves the reader short.
void SendRawFrame(int fd, const std::string &payload, uint32_t announced) {
  uint32_t word = htonl(announced);
  ASSERT_EQ(TolvanUNIXWrite(fd, &word, sizeof word, nullptr), 0);
  ASSERT_EQ(TolvanUNIXWrite(fd, payload.data(), payload.size(), nullptr), 0);
  shutdown(fd, SHUT_WR);
}

// True only at end of stream: recv gives 0 when the peer has closed and nothing is left. Pending
// bytes give 1, and an open, empty socket gives -1 under MSG_DONTWAIT.
bool NothingMoreToRead(int fd) {
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Returns an empty reference when no dictionary arrives, which callers catch with ASSERT_TRUE.
CFRef<CFDictionaryRef> ReadReply(int fd) {
  CFRef<CFDictionaryRef> reply;
  EXPECT_EQ(CopyDictionaryTranslatingDescriptors(fd, reply.out()), 0);
  return reply;
}

// Without a response the reply holds one key, the status, and each status is sent back as given,
// whether zero, positive or negative.
TEST(ReadAndDispatchCommand, AReplyWithoutResponseHoldsOnlyTheCommandsStatus) {
  for (OSStatus command_status : {0, 1, -60005, -60006, -108, 5364}) {
    auto sockets = MakeSocketPair();
    auto request = Dictionary({{CFSTR("key"), CFSTR("value")}});
    SendRequest(sockets.ours.get(), request.get());
    FakeCommand fake;
    fake.status = command_status;
    EXPECT_EQ(ReadAndDispatchCommand(sockets.theirs.get(), sockets.theirs.get(),
                                     fake.AsAuthorization(), RunFake),
              0);
    EXPECT_EQ(fake.calls, 1);
    EXPECT_TRUE(CFEqual(fake.request_seen, request.get()));
    CFRelease(fake.request_seen);
    // Closing the dispatch's end lets NothingMoreToRead find end of stream after the single reply.
    sockets.theirs.reset();
    auto reply = ReadReply(sockets.ours.get());
    ASSERT_TRUE(reply);
    EXPECT_EQ(CFDictionaryGetCount(reply.get()), 1);
    EXPECT_EQ(TolvanSecGetErrorFromResponse(reply.get()), command_status);
    EXPECT_TRUE(NothingMoreToRead(sockets.ours.get()));
  }
}

// The fake status is 3. A response holding only "answer" gets 3 added, for two entries. One that
// already has kErrorNumberKey set to -7 keeps -7 and stays at two entries.
TEST(ReadAndDispatchCommand, AResponseGetsTheStatusAddedUnlessItCarriesOne) {
  auto answer = Number(42);
  auto own_status = Number(-7);
  const struct {
    CFRef<CFDictionaryRef> response;
    OSStatus expected_status;
    CFIndex expected_count;
  } cases[] = {
      {Dictionary({{CFSTR("answer"), answer.get()}}), 3, 2},
      {Dictionary({{CFSTR("answer"), answer.get()}, {kErrorNumberKey, own_status.get()}}), -7, 2},
  };
  for (const auto &c : cases) {
    auto sockets = MakeSocketPair();
    SendRequest(sockets.ours.get(), Dictionary({}).get());
    FakeCommand fake;
    fake.status = 3;
    // The extra retain is what gets handed over, so the count is back at 1 only if the dispatch
    // releases it exactly once.
    fake.response = static_cast<CFDictionaryRef>(CFRetain(c.response.get()));
    EXPECT_EQ(ReadAndDispatchCommand(sockets.theirs.get(), sockets.theirs.get(),
                                     fake.AsAuthorization(), RunFake),
              0);
    CFRelease(fake.request_seen);
    auto reply = ReadReply(sockets.ours.get());
    ASSERT_TRUE(reply);
    EXPECT_EQ(CFDictionaryGetCount(reply.get()), c.expected_count);
    EXPECT_EQ(TolvanSecGetErrorFromResponse(reply.get()), c.expected_status);
    EXPECT_TRUE(CFEqual(CFDictionaryGetValue(reply.get(), CFSTR("answer")), answer.get()));
    // The command's response was released exactly once, by the dispatch.
    EXPECT_EQ(CFGetRetainCount(c.response.get()), 1);
  }
}

TEST(ReadAndDispatchCommand, ListedDescriptorsTravelAndAreClosedAfterwardsEvenWhenWritingFails) {
  // Writing to a closed peer would otherwise raise SIGPIPE and end the process instead of
  // returning EPIPE.
  tolvan::test::IgnoringSigpipe ignoring;
  for (bool peer_gone : {false, true}) {
    auto sockets = MakeSocketPair();
    SendRequest(sockets.ours.get(), Dictionary({}).get());
    auto passed = tolvan::test::MakePipe();
    // Both pipe ends are released from their owners, so only the dispatch closes them, and IsOpen
    // then shows it did in both rounds.
    const int listed[] = {passed.read.release(), passed.write.release()};
    FakeCommand fake;
    fake.response = Dictionary({{kDescriptorArrayKey, DescriptorArray({listed[0], listed[1]}).get()}})
                        .release();
    // Closing our end before the dispatch makes its reply write fail.
    if (peer_gone) sockets.ours.reset();
    OSStatus status = ReadAndDispatchCommand(sockets.theirs.get(), sockets.theirs.get(),
                                             fake.AsAuthorization(), RunFake);
    CFRelease(fake.request_seen);
    EXPECT_FALSE(tolvan::test::IsOpen(listed[0]));
    EXPECT_FALSE(tolvan::test::IsOpen(listed[1]));
    if (peer_gone) {
      EXPECT_EQ(status, EPIPE);
      continue;
    }
    EXPECT_EQ(status, 0);
    auto reply = ReadReply(sockets.ours.get());
    ASSERT_TRUE(reply);
    auto received = static_cast<CFArrayRef>(CFDictionaryGetValue(reply.get(), kDescriptorArrayKey));
    ASSERT_EQ(CFArrayGetCount(received), 2);
    // The received descriptors are new ones in this process and are closed here.
    TolvanSecCloseDescriptorArray(received);
  }
}

// Each bad frame fails before the command runs. A zero-length frame gives -50, a short body gives
// EPIPE, and any length above 1 << 20 gives -108, 0xFFFFFFFF included. Unparsable bytes give
// -4960, and a plist that is not a dictionary gives -50.
TEST(ReadAndDispatchCommand, ARequestThatCannotBeReadRunsNoCommandAndGetsNoReply) {
  const struct {
    const char *name;
    std::string payload;
    uint32_t announced;
    OSStatus expected;
  } cases[] = {
      {"zero-length frame", "", 0, -50},
      {"announces more than it sends", "<plist>", 1 << 20, EPIPE},
      {"too long", "", (1 << 20) + 1, -108},
      {"negative length", "", 0xFFFFFFFF, -108},
      {"garbage", "\x01\x02garbage", 9, -4960},
      {"not a dictionary",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><array/></plist>", 0, -50},
  };
  for (const auto &c : cases) {
    auto sockets = MakeSocketPair();
    SendRawFrame(sockets.ours.get(), c.payload,
                 c.announced != 0 || c.payload.empty() ? c.announced : uint32_t(c.payload.size()));
    FakeCommand fake;
    EXPECT_EQ(ReadAndDispatchCommand(sockets.theirs.get(), sockets.theirs.get(),
                                     fake.AsAuthorization(), RunFake),
              c.expected)
        << c.name;
    EXPECT_EQ(fake.calls, 0) << c.name;
    // Closing the dispatch's end and then finding end of stream shows that no reply was written.
    sockets.theirs.reset();
    EXPECT_TRUE(NothingMoreToRead(sockets.ours.get())) << c.name;
  }
}

// A command that took root for a step replies as the real user: nothing
// lowers after it, the scope gave root back.
TEST(ReadAndDispatchCommand, ACommandThatTookRootForAStepRepliesAsTheRealUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a set-user-ID identity";
  EXPECT_TRUE(tolvan::test::ChildSucceeded(tolvan::test::RunInChild([] {
    auto sockets = MakeSocketPair();
    SendRequest(sockets.ours.get(), Dictionary({}).get());
    // Real and effective user 65534 with root kept in the saved ID, so the fake's RootScope can
    // raise to root and lower again.
    if (setresuid(65534, 65534, 0) != 0) return std::string("setresuid");
    FakeCommand fake;
    fake.raise_to_root = true;
    OSStatus status = ReadAndDispatchCommand(sockets.theirs.get(), sockets.theirs.get(),
                                             fake.AsAuthorization(), RunFake);
    CFRelease(fake.request_seen);
    if (status != 0) return "status " + std::to_string(status);
    if (fake.calls != 1) return std::string("command not run");
    // Checked after the dispatch has returned, so a scope that left root in the effective ID would
    // show here.
    if (geteuid() != 65534) return "effective user " + std::to_string(geteuid());
    return std::string();
  })));
}

}  // namespace
