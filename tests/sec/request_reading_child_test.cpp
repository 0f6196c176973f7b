// The request reading child as the privileged process sees it: a request
// read by a confined child and handed over in its canonical form, and every
// way a child can fail or lie - killed, hanging, answering garbage, too
// much or another request, stepping outside its filter - ending in a
// malformed request or in a question about what will actually be done.
#include "sec/tool_side/request_reading_child.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/auth/authorization.h"
#include "platform/auth/change_summary.hpp"
#include "platform/base/sha256.hpp"
#include "platform/cf/cf_ref.hpp"
#include "sec/dictionary_channel.h"
#include "sec/channel/dictionary_frame.hpp"
#include "sec/tool_side/judged_dispatch.hpp"
#include "sec/tool_side/request_encoding.hpp"
#include "sec/tool_side/request_grammar.hpp"
#include "sec/reserved_keys.h"
#include "sec/response_error.h"
#include "tests/support/authorization_accounts.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/system_root.hpp"
#include "unix/full_transfer.h"
#include "unix/tool_data_limit.hpp"  // TOLVAN_ADDRESS_SANITIZER_BUILD

namespace tolvan {
namespace {

using namespace std::chrono_literals;

const std::string kRequest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>Volume</key><integer>7</integer><key>Greeting</key><string>Hello</string>"
    "</dict></plist>\n";

HeapBuffer BufferOf(const std::string &text) {
  HeapBuffer payload = HeapBuffer::Allocate(text.size());
  if (payload) std::memcpy(payload.data(), text.data(), payload.size());
  return payload;
}

int Spin() {
  volatile unsigned spin = 0;
  for (;;) spin = spin + 1;
}

int Write(int answer, const std::string &bytes) {
  return TolvanUNIXWrite(answer, bytes.data(), bytes.size(), nullptr) == noErr ? 0 : 1;
}

// A child that answers the canonical form of another request than the one
// it was sent.
RequestWork Answers(std::string xml) {
  return [xml](const HeapBuffer &, int answer) {
    CFRef<CFDictionaryRef> request;
    std::string canonical;
    if (ParseFramePayload(BufferOf(xml), request.out()) != noErr ||
        EncodeRequest(request.get(), &canonical) != noErr) {
      return 1;
    }
    return Write(answer, canonical);
  };
}

// The request as the privileged process gets it.
CFRef<CFDictionaryRef> Decoded(const std::string &canonical) {
  CFRef<CFDictionaryRef> request;
  EXPECT_EQ(DecodeRequest(canonical, request.out()), noErr);
  return request;
}

TEST(RequestReadingChild, AConfinedChildHandsOverTheRequestItRead) {
  const HeapBuffer payload = BufferOf(kRequest);
  std::string canonical;
  ASSERT_EQ(RunRequestReadingChild(payload, ReadRequestInChild, kRequestChildTime, &canonical),
            noErr);
  CFRef<CFDictionaryRef> parsed;
  ASSERT_EQ(ParseFramePayload(payload, parsed.out()), noErr);
  EXPECT_TRUE(CFEqual(Decoded(canonical).get(), parsed.get()));

  // A large request fits the child's limits too, the child started before
  // it is read, as the tool starts it.
  RequestReadingChild child(ReadRequestInChild);
  ASSERT_EQ(child.Start(), noErr);
  std::string large = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
  for (int i = 0; large.size() < (1 << 20) - 100; ++i) {
    large += "<key>k" + std::to_string(i) + "</key><string>" + std::string(40, 'v') + "</string>";
  }
  large += "</dict></plist>";
  ASSERT_EQ(child.Read(BufferOf(large), kRequestChildTime, &canonical), noErr);
  EXPECT_GT(CFDictionaryGetCount(Decoded(canonical).get()), 10000);
}

// A caller whose hard limits are below the child's is no reason to refuse
// the request: without privilege the child could not raise them, and they
// stand.
TEST(RequestReadingChild, ACallersTighterHardLimitsStand) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  EXPECT_TRUE(test::ChildSucceeded(test::RunInChild([] {
    const struct rlimit cpu = {1, 2};
#ifdef TOLVAN_ADDRESS_SANITIZER_BUILD
    // The sanitizer's shadow memory needs far more address space than any
    // limit a caller would set: only the CPU limit is tightened there.
    const bool spaced = true;
#else
    const struct rlimit address_space = {rlim_t(512) << 20, rlim_t(512) << 20};
    const bool spaced = setrlimit(RLIMIT_AS, &address_space) == 0;
#endif
    if (setrlimit(RLIMIT_CPU, &cpu) != 0 || !spaced ||
        setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
      return std::string("cannot set the caller up");
    }
    std::string canonical;
    const OSStatus status = RunRequestReadingChild(BufferOf(kRequest), ReadRequestInChild,
                                                   kRequestChildTime, &canonical);
    return status == noErr ? std::string() : "status " + std::to_string(status);
  })));
}

TEST(RequestReadingChild, AChildThatFailsInAnyWayMakesTheRequestMalformed) {
  const struct {
    const char *what;
    RequestWork work;
  } cases[] = {
      {"a request it cannot read",
       [](const HeapBuffer &, int answer) { return ReadRequestInChild(BufferOf("<x"), answer); }},
      {"killed", [](const HeapBuffer &, int) { return raise(SIGKILL); }},
      {"hangs", [](const HeapBuffer &, int) { return Spin(); }},
      {"too much", [](const HeapBuffer &, int answer) {
         return Write(answer, std::string(kMostEncodedRequestBytes + 1, 'T'));
       }},
      // Each of these answers well after a call its filter forbids.
      {"opens a file", [](const HeapBuffer &payload, int answer) {
         (void)::open("/etc/passwd", O_RDONLY);
         return ReadRequestInChild(payload, answer);
       }},
      {"takes root back", [](const HeapBuffer &payload, int answer) {
         [[maybe_unused]] const int took = ::setuid(0);
         return ReadRequestInChild(payload, answer);
       }},
      {"starts another process", [](const HeapBuffer &payload, int answer) {
         if (::fork() == 0) ::_exit(0);
         return ReadRequestInChild(payload, answer);
       }},
      {"opens a socket", [](const HeapBuffer &payload, int answer) {
         (void)::socket(AF_UNIX, SOCK_STREAM, 0);
         return ReadRequestInChild(payload, answer);
       }},
  };
  const HeapBuffer payload = BufferOf(kRequest);
  for (const auto &c : cases) {
    std::string canonical;
    const auto started = std::chrono::steady_clock::now();
    const OSStatus read = RunRequestReadingChild(payload, c.work, 500ms, &canonical);
    CFRef<CFDictionaryRef> request;
    EXPECT_TRUE(read == paramErr || DecodeRequest(canonical, request.out()) == paramErr) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.what;
  }
}

// A child that closed its end after a whole answer has said all it will:
// what it does after (hangs, fails) changes nothing, and it is ended when
// the tool is done with it.
TEST(RequestReadingChild, AWholeAnswerStandsWhateverTheChildDoesAfter) {
  const struct {
    const char *what;
    RequestWork work;
  } cases[] = {
      {"answers and hangs", [](const HeapBuffer &payload, int answer) {
         (void)ReadRequestInChild(payload, answer);
         return Spin();
       }},
      {"answers and fails", [](const HeapBuffer &payload, int answer) {
         return ReadRequestInChild(payload, answer) == 0 ? 3 : 0;
       }},
  };
  const HeapBuffer payload = BufferOf(kRequest);
  for (const auto &c : cases) {
    std::string canonical;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(RunRequestReadingChild(payload, c.work, 5s, &canonical), noErr) << c.what;
    EXPECT_EQ(CFDictionaryGetCount(Decoded(canonical).get()), 2) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.what;
  }
}

// The dispatch step, with the request's bytes and the child's work given;
// the reply's status and how often the command ran, as "status calls".
int gCommandCalls = 0;

OSStatus CountingCommand(AuthorizationRef, CFDictionaryRef, CFDictionaryRef *) {
  ++gCommandCalls;
  return noErr;
}

std::string Dispatch(const std::string &request, const RequestWork &work) {
  gCommandCalls = 0;
  auto sockets = test::MakeSocketPair();
  uint32_t word = htonl(static_cast<uint32_t>(request.size()));
  if (TolvanUNIXWrite(sockets.ours.get(), &word, sizeof word, nullptr) != 0 ||
      TolvanUNIXWrite(sockets.ours.get(), request.data(), request.size(), nullptr) != 0) {
    return "the request was not sent";
  }
  shutdown(sockets.ours.get(), SHUT_WR);
  AuthorizationRef authorization = nullptr;
  if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) != 0) {
    return "no reference";
  }
  const OSStatus dispatched =
      ReadAndDispatchWithWork(sockets.theirs.get(), sockets.theirs.get(), authorization,
                              kAuthorizationRightExecute, CountingCommand, work);
  (void)AuthorizationFree(authorization, kAuthorizationFlagDefaults);
  if (dispatched != noErr) return "ended " + std::to_string(dispatched) + " without a reply";
  CFRef<CFDictionaryRef> reply;
  if (CopyDictionaryTranslatingDescriptors(sockets.ours.get(), reply.out()) != 0 || !reply) {
    return "no reply";
  }
  return std::to_string(TolvanSecGetErrorFromResponse(reply.get())) + " " +
         std::to_string(gCommandCalls);
}

std::string Outcome(OSStatus status, int calls) {
  return std::to_string(status) + " " + std::to_string(calls);
}

// A grammar of this test's own: every dictionary is a write of its pairs,
// and the question names its keys.
OSStatus DescribeKeys(CFDictionaryRef request, const Sha256Digest &digest,
                      auth::ChangeSummary *summary) noexcept {
  const auto count = static_cast<size_t>(CFDictionaryGetCount(request));
  std::vector<const void *> keys(count);
  CFDictionaryGetKeysAndValues(request, keys.data(), nullptr);
  summary->domain = "org.tolvan.prefs";
  summary->digest = digest;
  summary->count = static_cast<uint32_t>(count);
  for (const void *key : keys) {
    auth::SummaryPair pair;
    char text[64] = "";
    if (!CFStringGetCString(static_cast<CFStringRef>(key), text, sizeof text,
                            kCFStringEncodingUTF8)) {
      return paramErr;
    }
    pair.key = text;
    pair.kind = auth::SummaryValueKind::kBoolean;
    pair.value = "true";
    summary->pairs.push_back(pair);
  }
  return noErr;
}

OSStatus AnyDictionary(CFDictionaryRef) noexcept { return noErr; }

const RequestGrammar kKeysGrammar = {AnyDictionary, DescribeKeys};

std::string Ended(OSStatus status) { return "ended " + std::to_string(status) + " without a reply"; }

// A caller the right is judged for, granted without a password when the
// question names only keys its group may change: user 65534, with root at
// hand as in a set-user-ID tool. The question is made from what the child
// handed over, so a child that answers another request than the one sent
// is asked about that request, and what is granted is what was asked; a
// child whose answer is not one canonical request has read none.
TEST(RequestReadingChild, WhatIsGrantedIsWhatTheQuestionNamed) {
  const std::string why = test::WhyNotInSystemRoot("writes the own policy as root");
  if (!why.empty()) GTEST_SKIP() << why;
  const struct group *nobodys = getgrgid(65534);
  ASSERT_NE(nobodys, nullptr);
  test::AuthorizationSetupLock lock;
  ASSERT_TRUE(lock.held());
  ASSERT_TRUE(test::WriteAuthorizationPolicy("authority = own\nkeys-without-password = " +
                                             std::string(nobodys->gr_name) +
                                             ": Greeting, Motto, Volume\n"));
  UseRequestGrammar(&kKeysGrammar);
  const std::string secret =
      "<plist><dict><key>Secret</key><string>x</string></dict></plist>";
  const std::string motto = "<plist><dict><key>Motto</key><string>x</string></dict></plist>";
  const struct {
    const char *what;
    RequestWork work;
    std::string outcome;
  } cases[] = {
      {"the request sent", ReadRequestInChild, Outcome(noErr, 1)},
      {"another allowed key", Answers(motto), Outcome(noErr, 1)},
      {"a key not allowed", Answers(secret), Outcome(errAuthorizationDenied, 0)},
      {"garbage", [](const HeapBuffer &, int answer) { return Write(answer, "TVR1 garbage"); },
       Ended(paramErr)},
      {"nothing", [](const HeapBuffer &, int) { return 0; }, Ended(paramErr)},
      {"a child that fails", [](const HeapBuffer &, int) { return 1; }, Ended(paramErr)},
  };
  const auto dispatch_as_judged = [](const std::string &request, const RequestWork &work) {
    const test::ChildOutcome outcome = test::RunInChild([&] {
      if (setresgid(65534, 0, 0) != 0 || setgroups(0, nullptr) != 0 ||
          setresuid(65534, 0, 0) != 0) {
        return std::string("cannot take user 65534 as the real user");
      }
      return Dispatch(request, work);
    });
    return outcome.finished ? outcome.report : outcome.failure;
  };
  for (const auto &c : cases) {
    EXPECT_EQ(dispatch_as_judged(kRequest, c.work), c.outcome) << c.what;
  }
  UseRequestGrammar(nullptr);
}

// Root's right is granted unjudged: no child is started, so one that would
// fail changes nothing, and the privileged process refuses a malformed
// request itself, without a reply, as for a judged caller.
TEST(RequestReadingChild, RootsRequestIsReadWithoutAChild) {
  if (getuid() != 0) GTEST_SKIP() << "needs root as the real user";
  const RequestWork fails = [](const HeapBuffer &, int) { return 1; };
  EXPECT_EQ(Dispatch(kRequest, fails), Outcome(noErr, 1));
  EXPECT_EQ(Dispatch("<plist><dict><key>A</key></plist>", fails), Ended(coreFoundationUnknownErr));
  EXPECT_EQ(Dispatch("<plist><array/></plist>", fails), Ended(paramErr));
}

}  // namespace
}  // namespace tolvan
