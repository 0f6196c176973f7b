// The summary child as the privileged process sees it: a request read by a
// confined child, and every way a child can fail or lie - killed, hanging,
// answering garbage or too much, stepping outside its filter, or naming
// another request than the one granted - ending in a refusal.
#include "sec/summary_child.hpp"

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
#include "sec/request_summary.hpp"
#include "sec/reserved_keys.h"
#include "sec/response_error.h"
#include "sec/summarized_dispatch.hpp"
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

// The true summary with one change made to it before it is sent.
SummaryWork Altered(void (*alter)(auth::ChangeSummary *)) {
  return [alter](const HeapBuffer &payload, int answer) {
    std::string wire;
    auth::ChangeSummary summary;
    if (SummarizeRequestPayload(payload, &wire) != noErr ||
        !auth::DecodeChangeSummary(wire, &summary)) {
      return 1;
    }
    alter(&summary);
    return Write(answer, auth::EncodeChangeSummary(summary));
  };
}

TEST(SummaryChild, AConfinedChildSummarizesTheRequest) {
  const HeapBuffer payload = BufferOf(kRequest);
  std::string wire;
  ASSERT_EQ(RunSummaryChild(payload, SummarizeRequestInChild, kSummaryChildTime, &wire), noErr);
  auth::ChangeSummary summary;
  ASSERT_TRUE(auth::DecodeChangeSummary(wire, &summary));
  EXPECT_EQ(auth::DescribeChangeSummary(summary, 8),
            "2 machine-wide preferences of org.tolvan.prefs: Greeting = \"Hello\", Volume = 7");

  // A large request fits the child's limits too, the child started before
  // it is read, as the tool starts it.
  SummaryChild child(SummarizeRequestInChild);
  ASSERT_EQ(child.Start(), noErr);
  std::string large = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
  for (int i = 0; large.size() < (1 << 20) - 100; ++i) {
    large += "<key>k" + std::to_string(i) + "</key><string>" + std::string(40, 'v') + "</string>";
  }
  large += "</dict></plist>";
  ASSERT_EQ(child.Summarize(BufferOf(large), kSummaryChildTime, &wire), noErr);
}

// A caller whose hard limits are below the child's is no reason to refuse
// the request: without privilege the child could not raise them, and they
// stand.
TEST(SummaryChild, ACallersTighterHardLimitsStand) {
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
    std::string wire;
    const OSStatus status =
        RunSummaryChild(BufferOf(kRequest), SummarizeRequestInChild, kSummaryChildTime, &wire);
    return status == noErr ? std::string() : "status " + std::to_string(status);
  })));
}

TEST(SummaryChild, AChildThatFailsInAnyWayMakesTheRequestMalformed) {
  const struct {
    const char *what;
    SummaryWork work;
  } cases[] = {
      {"a request it cannot summarize",
       [](const HeapBuffer &, int answer) { return SummarizeRequestInChild(BufferOf("<x"), answer); }},
      {"killed", [](const HeapBuffer &, int) { return raise(SIGKILL); }},
      {"hangs", [](const HeapBuffer &, int) { return Spin(); }},
      {"answers and hangs", [](const HeapBuffer &payload, int answer) {
         (void)SummarizeRequestInChild(payload, answer);
         return Spin();
       }},
      {"garbage", [](const HeapBuffer &, int answer) { return Write(answer, "\x7f" "ELF garbage"); }},
      {"too much", [](const HeapBuffer &, int answer) {
         return Write(answer, std::string(auth::kMostSummaryBytes + 1, 'T'));
       }},
      {"a good answer and a failing status", [](const HeapBuffer &payload, int answer) {
         return SummarizeRequestInChild(payload, answer) == 0 ? 3 : 0;
       }},
      // Each of these answers well after a call its filter forbids.
      {"opens a file", [](const HeapBuffer &payload, int answer) {
         (void)::open("/etc/passwd", O_RDONLY);
         return SummarizeRequestInChild(payload, answer);
       }},
      {"takes root back", [](const HeapBuffer &payload, int answer) {
         [[maybe_unused]] const int took = ::setuid(0);
         return SummarizeRequestInChild(payload, answer);
       }},
      {"starts another process", [](const HeapBuffer &payload, int answer) {
         if (::fork() == 0) ::_exit(0);
         return SummarizeRequestInChild(payload, answer);
       }},
      {"opens a socket", [](const HeapBuffer &payload, int answer) {
         (void)::socket(AF_UNIX, SOCK_STREAM, 0);
         return SummarizeRequestInChild(payload, answer);
       }},
  };
  const HeapBuffer payload = BufferOf(kRequest);
  for (const auto &c : cases) {
    std::string wire;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(RunSummaryChild(payload, c.work, 500ms, &wire), paramErr) << c.what;
    EXPECT_TRUE(wire.empty()) << c.what;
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

std::string Dispatch(const std::string &request, const SummaryWork &work) {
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
      ReadAndDispatchSummarized(sockets.theirs.get(), sockets.theirs.get(), authorization,
                                kAuthorizationRightExecute, CountingCommand, work);
  (void)AuthorizationFree(authorization, kAuthorizationFlagDefaults);
  if (dispatched != noErr) return "dispatch ended with " + std::to_string(dispatched);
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

// A caller the right is judged for, granted without a password: user 65534,
// whose own group the own policy lets change these keys, with root at hand
// as in a set-user-ID tool. A child that lies about the request gets its
// question answered, and then the request the privileged process parses
// does not match it.
TEST(SummaryChild, AGrantedRequestThatIsNotTheOneSummarizedRunsNoCommand) {
  const std::string why = test::WhyNotInSystemRoot("writes the own policy as root");
  if (!why.empty()) GTEST_SKIP() << why;
  const struct group *nobodys = getgrgid(65534);
  ASSERT_NE(nobodys, nullptr);
  test::AuthorizationSetupLock lock;
  ASSERT_TRUE(lock.held());
  ASSERT_TRUE(test::WriteAuthorizationPolicy("authority = own\nkeys-without-password = " +
                                             std::string(nobodys->gr_name) +
                                             ": Greeting, Motto, Volume\n"));
  const struct {
    const char *what;
    SummaryWork work;
    OSStatus status;
    int calls;
  } cases[] = {
      {"the true summary", SummarizeRequestInChild, noErr, 1},
      {"another digest",
       Altered([](auth::ChangeSummary *s) { s->digest[0] ^= 1; }), errAuthorizationInternal, 0},
      {"another key", Altered([](auth::ChangeSummary *s) { s->pairs[0].key = "Motto"; }),
       errAuthorizationInternal, 0},
      {"another value", Altered([](auth::ChangeSummary *s) { s->pairs[1].value = "0"; }),
       errAuthorizationInternal, 0},
      {"fewer keys", Altered([](auth::ChangeSummary *s) {
         s->count = 1;
         s->pairs.resize(1);
       }),
       errAuthorizationInternal, 0},
      {"a child that fails", [](const HeapBuffer &, int) { return 1; }, paramErr, 0},
  };
  const auto dispatch_as_judged = [](const std::string &request, const SummaryWork &work) {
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
    EXPECT_EQ(dispatch_as_judged(kRequest, c.work), Outcome(c.status, c.calls)) << c.what;
  }
  // A summary of bytes that do not read as a request, digest and all.
  const SummaryWork invents = [](const HeapBuffer &payload, int answer) {
    auth::ChangeSummary summary;
    summary.domain = "org.tolvan.prefs";
    summary.count = 1;
    summary.digest = Sha256(payload.data(), payload.size());
    auth::SummaryPair pair;
    pair.key = "Greeting";
    pair.value = "Hello";
    summary.pairs.push_back(pair);
    return Write(answer, auth::EncodeChangeSummary(summary));
  };
  EXPECT_EQ(dispatch_as_judged("<plist><dict><key>Greeting</key></plist>", invents),
            Outcome(errAuthorizationInternal, 0));
}

// Root's right is granted unjudged: no child is started, so one that would
// fail changes nothing, and the privileged process refuses a malformed
// request itself, with a reply, as the child would have.
TEST(SummaryChild, RootsRequestIsReadAfterTheGrantWithoutAChild) {
  if (getuid() != 0) GTEST_SKIP() << "needs root as the real user";
  const SummaryWork fails = [](const HeapBuffer &, int) { return 1; };
  EXPECT_EQ(Dispatch(kRequest, fails), Outcome(noErr, 1));
  for (const std::string &malformed : {std::string("<plist><dict><key>A</key></plist>"),
                                       std::string("<plist><array/></plist>")}) {
    EXPECT_EQ(Dispatch(malformed, fails), Outcome(paramErr, 0)) << malformed;
  }
}

}  // namespace
}  // namespace tolvan
