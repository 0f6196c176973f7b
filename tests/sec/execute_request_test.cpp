// Running one request in a helper tool: scripted stand-ins for the tool
// (tests/sec/scripted_tool.cpp and small shell scripts) end in every way a
// tool can, and the call must report it, hand out a reply only with
// success, and leave no descriptor open and no child unreaped; then one
// real request through the installed set-user-ID tool.
#include "sec/app_side/execute_request.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/cf/cf.h"
#include "platform/cf/cf_ref.hpp"
#include "sec/descriptor_array.h"
#include "sec/reserved_keys.h"
#include "sec/response_error.h"
#include "tests/support/child_process.hpp"
#include "tests/support/open_descriptors.hpp"
#include "tests/tool/tool_test_support.hpp"

namespace tolvan::test {
namespace {

// Read by the scripted tool as what to do. Run sets it for one call only and clears it afterwards;
// TearDown clears it again in case an assertion left a call midway.
constexpr const char *kScriptVariable = "TOLVAN_SCRIPTED_TOOL";

// Builds a file URL, not a folder URL, from the path's bytes; Adopt takes the one reference the
// create call returns.
CFRef<CFURLRef> URLOf(const std::string &path) {
  return CFRef<CFURLRef>::Adopt(CFURLCreateFromFileSystemRepresentation(
      kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(path.data()), CFIndex(path.size()), false));
}

// Every child of this process has been reaped.
bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Reads a descriptor from a reply to its end. pread from offset 0 upward reads a memory file from
// its start, whatever its current offset. On a pipe pread fails and leaves text empty, so the
// plain read loop below takes over.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, off_t(text.size()))) > 0;) {
    text.append(buffer, size_t(n));
  }
  if (!text.empty()) return text;
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  return text;
}

// Joins the contents of every descriptor listed under the reserved descriptor-array key, in list
// order. A missing or wrongly typed entry gives a phrase that no expected text equals, so the
// comparison fails and shows it.
std::string ListedDescriptorContents(CFDictionaryRef reply) {
  auto listed = static_cast<CFArrayRef>(CFDictionaryGetValue(reply, kDescriptorArrayKey));
  if (listed == nullptr || CFGetTypeID(listed) != CFArrayGetTypeID()) return "no descriptor array";
  std::string contents;
  for (CFIndex i = 0; i < CFArrayGetCount(listed); ++i) {
    int fd = -1;
    CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(listed, i)), kCFNumberIntType, &fd);
    contents += ReadAll(fd);
  }
  return contents;
}

class ExecuteRequest : public ::testing::Test {
 protected:
  // Ignoring SIGPIPE for the whole suite makes a write to a tool that closed its end fail with
  // EPIPE instead of ending the test binary. The SIGPIPE test puts the default back in a child.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    // Each test gets its own authorization, whose external form the echo test compares with what
    // the tool read.
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization_), 0);
    // mkdtemp fills in the XXXXXX in place, so the array must be writable. The result holds no
    // quote, which keeps the rm -rf command in TearDown well formed.
    char folder[] = "/tmp/tolvan-execute-request-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    // The default request is a one-entry dictionary; tests that need another one replace request_.
    request_ = DictionaryOf({{CFSTR("execute.test.key"), CFSTR("value")}});
  }

  void TearDown() override {
    unsetenv(kScriptVariable);
    if (authorization_ != nullptr) AuthorizationFree(authorization_, kAuthorizationFlagDefaults);
    if (!folder_.empty()) {
      std::string command = "rm -rf '" + folder_ + "'";
      EXPECT_EQ(system(command.c_str()), 0);
    }
  }

  // Writes a shell script into the test folder and returns its path. O_EXCL makes a second script
  // with the same name fail the EXPECT instead of overwriting the first. The mode is masked by the
  // umask, so 0644 gives a file without execute bits.
  std::string Script(const std::string &name, const std::string &body, mode_t mode = 0755) {
    const std::string path = folder_ + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    EXPECT_GE(fd, 0);
    const std::string text = "#!/bin/sh\n" + body + "\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    return path;
  }

  // Runs the request through path, with the scripted tool told to follow
  // script when it is not empty.
  OSStatus Run(const std::string &path, const std::string &script, CFRef<CFDictionaryRef> *reply) {
    // An empty script leaves the variable unset; plain scripts and the installed tool are run this
    // way.
    if (!script.empty()) setenv(kScriptVariable, script.c_str(), 1);
    CFDictionaryRef response = nullptr;
    // response starts null because the call refuses a response pointer that already holds a value,
    // as RefusedArgumentsStartNothing shows.
    OSStatus status = TolvanSecExecuteRequestInHelperTool(URLOf(path).get(), authorization_,
                                                          request_.get(), &response);
    unsetenv(kScriptVariable);
    // The reply slot takes whatever the call left, which is null on every failure these tests
    // expect.
    reply->reset(response);
    return status;
  }

  AuthorizationRef authorization_ = nullptr;
  std::string folder_;
  CFRef<CFDictionaryRef> request_;
};

// Exit statuses map as the table shows: 1 to the parameter error, 2 to denied, 3 to cancelled. An
// exit 0 without a full reply, an exit 7, a signal, or a path that cannot be run all give the
// internal error.
TEST_F(ExecuteRequest, AToolThatEndsWithoutSuccessGivesItsStatusAndNoReply) {
  const std::string missing = folder_ + "/missing";
  const std::string not_executable = Script("not-executable", "exit 0", 0644);
  const std::string exits_seven = Script("exits-seven", "exit 7");
  const struct {
    const char *what;
    std::string path;
    const char *script;
    OSStatus expected;
  } cases[] = {
      {"path that does not exist", missing, "", kHelperToolInternalErr},
      {"file without execute permission", not_executable, "", kHelperToolInternalErr},
      {"exits 1 after the request", TOLVAN_SCRIPTED_TOOL_PATH, "exit-after-request 1", kHelperToolParamErr},
      {"exits 2 after the request", TOLVAN_SCRIPTED_TOOL_PATH, "exit-after-request 2", kHelperToolDeniedErr},
      {"exits 3 after the request", TOLVAN_SCRIPTED_TOOL_PATH, "exit-after-request 3", kHelperToolCancelledErr},
      {"exits 0 after the request", TOLVAN_SCRIPTED_TOOL_PATH, "exit-after-request 0", kHelperToolInternalErr},
      // The request is left unread, which Linux reports as ECONNRESET.
      {"exits 2 before reading", TOLVAN_SCRIPTED_TOOL_PATH, "exit-at-once 2", kHelperToolDeniedErr},
      {"exits 0 before reading", TOLVAN_SCRIPTED_TOOL_PATH, "exit-at-once 0", kHelperToolInternalErr},
      {"exits 7 at once", exits_seven, "", kHelperToolInternalErr},
      {"full reply, then exit 3", TOLVAN_SCRIPTED_TOOL_PATH, "reply-then 3", kHelperToolCancelledErr},
      {"full reply, then exit 7", TOLVAN_SCRIPTED_TOOL_PATH, "reply-then 7", kHelperToolInternalErr},
      {"full reply, then a signal", TOLVAN_SCRIPTED_TOOL_PATH, "reply-then-signal", kHelperToolInternalErr},
      // The reader's status, not the exit status 0 that would pass for success.
      {"unreadable reply, then exit 0", TOLVAN_SCRIPTED_TOOL_PATH, "garbage-reply", coreFoundationUnknownErr},
  };
  // After every case, however the tool ended, no reply is handed out, the count of open
  // descriptors is back to its count before the call, and no child is left to reap.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const int open_before = CountOpenDescriptors();
    CFRef<CFDictionaryRef> reply;
    EXPECT_EQ(Run(c.path, c.script, &reply), c.expected);
    EXPECT_FALSE(reply);
    EXPECT_EQ(CountOpenDescriptors(), open_before);
    EXPECT_TRUE(NoChildLeft());
  }
}

// Whether a reply came is kept apart from the status, which is the same
// for a tool that answered and one that ended without a word.
TEST_F(ExecuteRequest, TheEndingTellsAToolThatRepliedFromOneThatEndedWithoutAWord) {
  // With exit 2 all three scripts give the denied status; only the ending's replied flag and the
  // wait status tell them apart.
  const struct {
    const char *script;
    OSStatus expected;
    bool replied;
    int exit_status;
  } cases[] = {
      {"exit-after-request 2", kHelperToolDeniedErr, false, 2},
      {"exit-at-once 2", kHelperToolDeniedErr, false, 2},
      {"reply-then 2", kHelperToolDeniedErr, true, 2},
      {"reply-then 0", noErr, true, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    setenv(kScriptVariable, c.script, 1);
    CFDictionaryRef response = nullptr;
    HelperToolEnding ending;
    // replied is set to the opposite of the expected value, so the check below passes only if the
    // call wrote it.
    ending.replied = !c.replied;
    EXPECT_EQ(ExecuteRequestInHelperTool(URLOf(TOLVAN_SCRIPTED_TOOL_PATH).get(), authorization_,
                                         request_.get(), &response, &ending),
              c.expected);
    unsetenv(kScriptVariable);
    CFRef<CFDictionaryRef> reply = CFRef<CFDictionaryRef>::Adopt(response);
    // A reply from reply-then carries descriptors; closing them keeps one case from leaking into
    // the next case's count.
    if (reply) {
      TolvanSecCloseDescriptorArray(
          static_cast<CFArrayRef>(CFDictionaryGetValue(reply.get(), kDescriptorArrayKey)));
    }
    EXPECT_EQ(ending.replied, c.replied);
    EXPECT_TRUE(ending.reaped);
    // The tool ended by exit, and the wait status carries its code unchanged, e.g. 2 for
    // reply-then 2.
    EXPECT_TRUE(WIFEXITED(ending.wait_status));
    EXPECT_EQ(WEXITSTATUS(ending.wait_status), c.exit_status);
  }
}

TEST_F(ExecuteRequest, AFullReplyAndExitZeroHandsOutTheReplyWithUsableDescriptors) {
  const int open_before = CountOpenDescriptors();
  CFRef<CFDictionaryRef> reply;
  ASSERT_EQ(Run(TOLVAN_SCRIPTED_TOOL_PATH, "reply-then 0", &reply), 0);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(NoChildLeft());
  // The reply's own embedded error is 0 too, not only the call's status.
  EXPECT_EQ(TolvanSecGetErrorFromResponse(reply.get()), 0);
  // Exactly two descriptors are new, the pipe and the memory file the expected text names. Closing
  // the listed array brings the count back to the baseline.
  EXPECT_EQ(CountOpenDescriptors(), open_before + 2);
  EXPECT_EQ(ListedDescriptorContents(reply.get()), "through a pipe\nin a memory file\n");
  TolvanSecCloseDescriptorArray(
      static_cast<CFArrayRef>(CFDictionaryGetValue(reply.get(), kDescriptorArrayKey)));
  EXPECT_EQ(CountOpenDescriptors(), open_before);
}

// The echo script answers with what the tool saw: the form bytes, the request, whether its input
// ended after the request, whether descriptors 0 and 1 are the same socket, and how many other
// descriptors it had.
TEST_F(ExecuteRequest, TheToolReadsTheFormThenTheRequestThenTheEndOnItsOwnSocket) {
  CFRef<CFDictionaryRef> reply;
  ASSERT_EQ(Run(TOLVAN_SCRIPTED_TOOL_PATH, "echo", &reply), 0);
  ASSERT_TRUE(reply);
  AuthorizationExternalForm form;
  // The form is rebuilt here from the same authorization, so equal bytes show that the tool got
  // the form of the authorization passed in.
  ASSERT_EQ(AuthorizationMakeExternalForm(authorization_, &form), 0);
  auto sent_form = CFRef<CFDataRef>::Adopt(CFDataCreate(
      kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(form.bytes), sizeof form.bytes));
  EXPECT_TRUE(CFEqual(CFDictionaryGetValue(reply.get(), CFSTR("form")), sent_form.get()));
  EXPECT_TRUE(CFEqual(CFDictionaryGetValue(reply.get(), CFSTR("request")), request_.get()));
  EXPECT_EQ(CFDictionaryGetValue(reply.get(), CFSTR("ended")), kCFBooleanTrue);
  EXPECT_EQ(CFDictionaryGetValue(reply.get(), CFSTR("sameSocket")), kCFBooleanTrue);
  int stray = -1;
  CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(reply.get(), CFSTR("strayDescriptors"))),
                   kCFNumberIntType, &stray);
  EXPECT_EQ(stray, 0) << "an end of the socket pair reached the tool";
}

TEST_F(ExecuteRequest, AToolStillWritingARefusedReplyIsNotWaitedForForever) {
  // The reader refuses the 2 MiB frame at its length word; the tool, still
  // writing, ends only once the application has closed its end.
  EXPECT_TRUE(ChildSucceeded(RunInChild(
      [&] {
        CFRef<CFDictionaryRef> reply;
        const OSStatus status = Run(TOLVAN_SCRIPTED_TOOL_PATH, "oversized-reply", &reply);
        // memFullErr is the status for the refused frame; any other status, or a reply despite it,
        // is reported.
        if (status != memFullErr) return "status " + std::to_string(status);
        return std::string(reply ? "a reply was handed out" : "");
      },
      10)));
  EXPECT_TRUE(NoChildLeft());
}

// A tool that ends before it has read the request (a set-user-ID tool
// that cannot gain root, under no_new_privs) fails the application's write:
// an application that never chose to ignore SIGPIPE gets the tool's status,
// and is not ended by the signal halfway through a request larger than the
// socket can hold.
TEST_F(ExecuteRequest, AToolEndingUnreadDoesNotEndTheApplicationBySigpipe) {
  // One value of 1 << 20 = 1048576 'v' characters makes the request larger than the socket can
  // hold, so the application is still writing when the tool ends.
  auto large = CFRef<CFMutableDictionaryRef>::Adopt(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  const std::string value(1 << 20, 'v');
  auto text = CFRef<CFStringRef>::Adopt(
      CFStringCreateWithCString(kCFAllocatorDefault, value.c_str(), kCFStringEncodingUTF8));
  CFDictionarySetValue(large.get(), CFSTR("execute.test.large"), text.get());
  // release hands the dictionary's reference to request_, which Run then sends.
  request_.reset(large.release());
  EXPECT_TRUE(ChildSucceeded(RunInChild(
      [&] {
        // The child restores the default action, so a write to the closed socket that raised
        // SIGPIPE would end it.
        signal(SIGPIPE, SIG_DFL);
        CFRef<CFDictionaryRef> reply;
        const OSStatus status = Run(TOLVAN_SCRIPTED_TOOL_PATH, "exit-at-once 2", &reply);
        return status == kHelperToolDeniedErr ? std::string()
                                              : "status " + std::to_string(status);
      },
      10)));
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(ExecuteRequest, AWaitInterruptedBySignalsStillReapsTheTool) {
  // The tool closes its socket at once and ends later, so the application
  // is in the wait while a timer interrupts it again and again.
  const std::string lingers = Script("lingers", "exec 0<&- 1>&-\nsleep 0.3\nexit 2");
  EXPECT_TRUE(ChildSucceeded(RunInChild([&] {
    // The handler does nothing, and sa_flags stays zero, so without SA_RESTART each SIGALRM makes
    // a blocked wait return EINTR.
    struct sigaction interrupt = {};
    interrupt.sa_handler = [](int) {};
    sigaction(SIGALRM, &interrupt, nullptr);
    // Fires every 10000 microseconds, about 30 interrupts over the 0.3 s the tool lingers.
    const struct itimerval every_10ms = {{0, 10000}, {0, 10000}};
    setitimer(ITIMER_REAL, &every_10ms, nullptr);
    CFRef<CFDictionaryRef> reply;
    const OSStatus status = Run(lingers, "", &reply);
    // The timer stops before the checks, so no later alarm lands in them.
    const struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    if (status != kHelperToolDeniedErr) return "status " + std::to_string(status);
    return std::string(NoChildLeft() ? "" : "the tool was not reaped");
  })));
}

TEST_F(ExecuteRequest, AnApplicationWithoutStandardInputAndOutputStillGivesTheToolBoth) {
  EXPECT_TRUE(ChildSucceeded(RunInChild([&] {
    // With 0 and 1 closed, the lowest free descriptors the call opens are 0 and 1. The tool must
    // still get its socket at both, and the application must not keep anything there.
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    CFRef<CFDictionaryRef> reply;
    const OSStatus status = Run(TOLVAN_SCRIPTED_TOOL_PATH, "echo", &reply);
    if (status != 0) return "status " + std::to_string(status);
    if (CFDictionaryGetValue(reply.get(), CFSTR("sameSocket")) != kCFBooleanTrue) {
      return std::string("descriptors 0 and 1 of the tool are not its socket");
    }
    // F_GETFD returns -1 on a closed descriptor, so -1 for both means both stayed closed.
    if (fcntl(STDIN_FILENO, F_GETFD) != -1 || fcntl(STDOUT_FILENO, F_GETFD) != -1) {
      return std::string("a descriptor was left at 0 or 1");
    }
    return std::string();
  })));
}

TEST_F(ExecuteRequest, AWaitThatFailsGivesItsErrnoAndReleasesTheReply) {
  // With SIGCHLD ignored the kernel reaps the tool itself, and every wait
  // ends with ECHILD.
  const struct {
    const char *what;
    const char *script;
  } cases[] = {
      {"after a full reply with descriptors", "reply-then 0"},
      {"after a tool that ended early", "exit-after-request 2"},
  };
  // Each case runs in its own child because ignoring SIGCHLD lasts for the whole process. The call
  // must return the wait's errno as its status, keep no reply even after a full one, and close
  // every descriptor it opened.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(ChildSucceeded(RunInChild([&] {
      signal(SIGCHLD, SIG_IGN);
      const int open_before = CountOpenDescriptors();
      CFRef<CFDictionaryRef> reply;
      const OSStatus status = Run(TOLVAN_SCRIPTED_TOOL_PATH, c.script, &reply);
      std::string report;
      if (status != ECHILD) report += "status " + std::to_string(status) + "\n";
      if (reply) report += "a reply was handed out\n";
      if (CountOpenDescriptors() != open_before) report += "descriptors left open\n";
      return report;
    })));
  }
}

// Each case breaks one argument. The call must return the listed status, leave *response as it was
// on entry, open no descriptor, start no child, and never run the marker script.
TEST_F(ExecuteRequest, RefusedArgumentsStartNothing) {
  const std::string marker = folder_ + "/started";
  const std::string marks = Script("marks", ": > '" + marker + "'");
  auto url = URLOf(marks);
  // One slash and 1100 letters make 1101 bytes; the URL must still be created for the case to
  // reach the call.
  const std::string long_path = "/" + std::string(1100, 'a');
  auto long_url = URLOf(long_path);
  ASSERT_TRUE(long_url);
  // already_set points at request_'s dictionary, so the check below can see that the call left it
  // in place.
  CFDictionaryRef already_set = request_.get();
  CFDictionaryRef unset = nullptr;
  const struct {
    const char *what;
    CFURLRef url;
    AuthorizationRef authorization;
    CFDictionaryRef request;
    CFDictionaryRef *response;
    OSStatus expected;
  } cases[] = {
      {"a path longer than the path buffer", long_url.get(), authorization_, request_.get(), &unset,
       coreFoundationUnknownErr},
      {"a response already set", url.get(), authorization_, request_.get(), &already_set, paramErr},
      {"no response pointer", url.get(), authorization_, request_.get(), nullptr, paramErr},
      {"no URL", nullptr, authorization_, request_.get(), &unset, paramErr},
      {"no request", url.get(), authorization_, nullptr, &unset, paramErr},
      {"no authorization", url.get(), nullptr, request_.get(), &unset, errAuthorizationInvalidRef},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const int open_before = CountOpenDescriptors();
    CFDictionaryRef *response = c.response;
    // The value on entry is kept so that a write to *response during a refusal shows up.
    const CFDictionaryRef on_entry = response != nullptr ? *response : nullptr;
    EXPECT_EQ(TolvanSecExecuteRequestInHelperTool(c.url, c.authorization, c.request, response), c.expected);
    if (response != nullptr) {
      EXPECT_EQ(*response, on_entry);
    }
    EXPECT_EQ(CountOpenDescriptors(), open_before);
    EXPECT_TRUE(NoChildLeft());
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the tool was started";
  }
  // The script does mark when it runs, so the cases above prove something.
  CFRef<CFDictionaryRef> reply;
  // The marker script starts, marks, and exits 0 without a reply, which gives the internal error.
  EXPECT_EQ(Run(marks, "", &reply), kHelperToolInternalErr);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

TEST_F(ExecuteRequest, TheInstalledToolSavesARealRequest) {
  // A non-empty reason means the test is not in a system root where the set-user-ID tool can be
  // installed, so it skips.
  const std::string why = WhyNotInSystemRoot("installs the set-user-ID tool");
  if (!why.empty()) GTEST_SKIP() << why;
  // The locks and the scratch list are held for the whole test; the installed tool is tracked so
  // it goes away with scratch.
  AuthorizationSetupLock setup_lock;
  StoreLock store_lock;
  ScratchFiles scratch;
  ASSERT_TRUE(EnsureSystemRootMachineID());
  const std::string tool = scratch.Track(InstallHelperTool("tolvan-helper-execute-request-test"));
  ASSERT_FALSE(tool.empty());
  // The request name carries the process ID, so runs at the same time save under different names.
  request_ = RichRequest("execute.request.test." + std::to_string(getpid()));
  CFRef<CFDictionaryRef> reply;
  ASSERT_EQ(Run(tool, "", &reply), 0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(TolvanSecGetErrorFromResponse(reply.get()), 0);
  // An empty string means the store agrees with every entry of the request.
  EXPECT_EQ(StoreMismatches(request_.get()), "");
  EXPECT_TRUE(NoChildLeft());
}

}  // namespace
}  // namespace tolvan::test
