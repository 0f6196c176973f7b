// The installed set-user-ID tool, driven by an application running as a
// throwaway user, with real PAM authentication at a pseudo-terminal or
// through an authentication agent.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/prefs/preference_history.hpp"
#include "tests/tool/tool_test_support.hpp"

namespace tolvan::test {
namespace {

constexpr OSStatus kGranted = 0;
constexpr OSStatus kDenied = errAuthorizationDenied;
constexpr OSStatus kAuthenticationFailed = kAuthenticationFailedErr;
constexpr OSStatus kNoOneAsked = errAuthorizationInteractionNotAllowed;
constexpr OSStatus kCancelled = errAuthorizationCanceled;

class HelperToolAuthorization : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = WhyNotInSystemRoot("installs a set-user-ID tool and creates users");
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(setup_lock_.held());
    ASSERT_TRUE(EnsureSystemRootMachineID());
    tool_ = scratch_.Track(InstallHelperTool("tolvan-helper-authorization-test"));
    ASSERT_FALSE(tool_.empty());
    group_ = ThrowawayAccounts::UniqueName("tvtadm");
    ASSERT_TRUE(accounts_.AddGroup(group_));
    ASSERT_TRUE(accounts_.AddUser(ThrowawayAccounts::UniqueName("tvta"), "right horse battery",
                                  group_, &admin_));
    ASSERT_TRUE(accounts_.AddUser(ThrowawayAccounts::UniqueName("tvtu"), "plain user password", "",
                                  &user_));
    ASSERT_TRUE(WriteTestPamService());
    ASSERT_TRUE(WriteAuthorizationPolicy("admin-group = " + group_ + "\n"));
  }

  // Runs requests one after another from one application process of user,
  // in a session of its own on terminal, and checks each exchange.
  struct Step {
    CFRef<CFDictionaryRef> request;
    OSStatus expected_reply;
  };
  std::string RunSession(const ThrowawayUser &user, PasswordTerminal *terminal,
                         const std::vector<Step> &steps) {
    return RunApplicationAs(user, terminal, [&] {
      std::string report;
      for (const Step &step : steps) {
        ToolLaunch launch;
        launch.tool = tool_;
        launch.frame = FrameOf(step.request.get());
        Exchange exchange = RunExchange(launch, &report);
        report += CheckExchange(exchange, 0, &step.expected_reply);
      }
      return report;
    });
  }

  std::string Tag(const char *name) const { return std::string("e2e.") + name + "." + std::to_string(getpid()); }

  AuthorizationSetupLock setup_lock_;
  StoreLock store_lock_;
  ThrowawayAccounts accounts_;
  ScratchFiles scratch_;
  std::string tool_;
  std::string group_;
  ThrowawayUser admin_;
  ThrowawayUser user_;
};

TEST_F(HelperToolAuthorization, AnAdministratorWhoTypesThePasswordGetsThePairsSavedAndIsAskedOnce) {
  // The second write has other keys: let off only by a session-wide grant.
  ASSERT_TRUE(WriteAuthorizationPolicy("admin-group = " + group_ + "\nremember = session\n"));
  PasswordTerminal terminal({admin_.password});
  ASSERT_TRUE(terminal.ok());
  auto first = RichRequest(Tag("first"));
  auto second = RichRequest(Tag("second"));
  EXPECT_EQ(RunSession(admin_, &terminal, {{first, kGranted}, {second, kGranted}}), "")
      << terminal.transcript();
  EXPECT_EQ(terminal.prompts(), 1u) << terminal.transcript();
  EXPECT_EQ(StoreMismatches(first.get()), "");
  EXPECT_EQ(StoreMismatches(second.get()), "");
}

TEST_F(HelperToolAuthorization, ThreeWrongPasswordsFailTheAuthenticationAndNothingIsWritten) {
  PasswordTerminal terminal({"wrong", "also wrong", admin_.password + "x"});
  ASSERT_TRUE(terminal.ok());
  auto request = RichRequest(Tag("wrong"));
  EXPECT_EQ(RunSession(admin_, &terminal, {{request, kAuthenticationFailed}}), "")
      << terminal.transcript();
  EXPECT_EQ(terminal.prompts(), 3u) << terminal.transcript();
  // Each refused answer but the last is told before the prompt returns.
  const std::string transcript = terminal.transcript();
  size_t told = 0;
  for (size_t at = transcript.find("Sorry, try again."); at != std::string::npos;
       at = transcript.find("Sorry, try again.", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 2u) << transcript;
  EXPECT_EQ(StoreMismatches(request.get(), false), "");
}

TEST_F(HelperToolAuthorization, AUserOutsideTheAdminGroupIsDeniedEvenWithTheirOwnPassword) {
  PasswordTerminal terminal({user_.password});
  ASSERT_TRUE(terminal.ok());
  auto request = RichRequest(Tag("nonadmin"));
  EXPECT_EQ(RunSession(user_, &terminal, {{request, kDenied}}), "") << terminal.transcript();
  EXPECT_EQ(StoreMismatches(request.get(), false), "");
}

// The history shows values: only an administrator who authenticates reads
// it, and a refused reader gets nothing but the status. The administrator's
// write is recorded as theirs, granted by the own authority.
TEST_F(HelperToolAuthorization, TheHistoryIsReadLikeAWriteIsMade) {
  auto history = DictionaryOf({{kHistoryKey, kCFBooleanTrue}});
  auto write = DictionaryOf({{String(Tag("recorded")).get(), CFSTR("value")}});
  for (const ThrowawayUser *who : {&user_, &admin_}) {
    SCOPED_TRACE(who == &admin_ ? "administrator" : "not an administrator");
    PasswordTerminal terminal({who->password});
    ASSERT_TRUE(terminal.ok());
    std::string report = RunApplicationAs(*who, &terminal, [&] {
      ToolLaunch launch;
      launch.tool = tool_;
      launch.frame = FrameOf(history.get());
      std::string failures;
      if (who == &admin_) {
        ToolLaunch writing = launch;
        writing.frame = FrameOf(write.get());
        failures += CheckExchange(RunExchange(writing, &failures), 0, &kGranted);
      }
      Exchange exchange = RunExchange(launch, &failures);
      const OSStatus expected = who == &admin_ ? kGranted : kDenied;
      failures += CheckExchange(exchange, 0, &expected);
      if (exchange.reply_has_history != (who == &admin_)) failures += "records shown or missing\n";
      return failures;
    });
    EXPECT_EQ(report, "") << terminal.transcript();
  }
  CFRef<CFArrayRef> records;
  ASSERT_EQ(prefs::CopyHistory(kProductPreferencesID, records.out()), noErr);
  ASSERT_GT(CFArrayGetCount(records.get()), 0);
  auto newest = static_cast<CFDictionaryRef>(
      CFArrayGetValueAtIndex(records.get(), CFArrayGetCount(records.get()) - 1));
  auto field = [&](const char *key) {
    return CFDictionaryGetValue(newest, TolvanCFStringMakeConstant(key));
  };
  int64_t uid = -1;
  CFNumberGetValue(static_cast<CFNumberRef>(field(prefs::kRecordUidKey)), kCFNumberSInt64Type, &uid);
  EXPECT_EQ(uid, admin_.uid);
  EXPECT_TRUE(CFEqual(field(prefs::kRecordUserKey), String(admin_.name).get()));
  EXPECT_TRUE(CFEqual(field(prefs::kRecordAuthorityKey), CFSTR("own")));
}

TEST_F(HelperToolAuthorization, AnAgentThatCancelsGivesCancelledAndNothingIsWritten) {
  const std::string agent = scratch_.Track(WriteTestAgent("cancelling-agent", "exit 1\n"));
  ASSERT_FALSE(agent.empty());
  ASSERT_TRUE(WriteAuthorizationPolicy("admin-group = " + group_ + "\nagent = " + agent + "\n"));
  auto request = RichRequest(Tag("cancel"));
  EXPECT_EQ(RunSession(admin_, nullptr, {{request, kCancelled}}), "");
  EXPECT_EQ(StoreMismatches(request.get(), false), "");
}

// The driver asks for the right before it parses, and the command asks
// again: the second ask is answered by the right the first one granted.
TEST_F(HelperToolAuthorization, AnAdministratorIsAskedOnceThoughTheRightIsAskedForTwice) {
  char count_path[] = "/tmp/tolvan-prompts-XXXXXX";
  const int count_file = mkstemp(count_path);
  ASSERT_GE(count_file, 0);
  close(count_file);
  ASSERT_EQ(chown(count_path, admin_.uid, admin_.gid), 0);
  const std::string agent = scratch_.Track(WriteTestAgent(
      "counting-agent",
      "echo asked >> " + std::string(count_path) + "\necho '" + admin_.password + "'\n",
      admin_.gid));
  ASSERT_FALSE(agent.empty());
  ASSERT_TRUE(WriteAuthorizationPolicy("admin-group = " + group_ + "\nagent = " + agent + "\n"));
  auto request = RichRequest(Tag("once"));
  EXPECT_EQ(RunSession(admin_, nullptr, {{request, kGranted}}), "");
  std::string asked;
  {
    std::ifstream counted(count_path);
    asked.assign(std::istreambuf_iterator<char>(counted), std::istreambuf_iterator<char>());
  }
  unlink(count_path);
  EXPECT_EQ(asked, "asked\n");
  EXPECT_EQ(StoreMismatches(request.get()), "");
}

// Without a terminal or an agent no one can be asked.
TEST_F(HelperToolAuthorization, WithNoWayToAskNoOneIsAskedAndNothingIsWritten) {
  auto request = RichRequest(Tag("noway"));
  EXPECT_EQ(RunSession(admin_, nullptr, {{request, kNoOneAsked}}), "");
  EXPECT_EQ(StoreMismatches(request.get(), false), "");
}

// The terminal's ^C and ^\ reach the tool as well as its prompt. The tool,
// whose signals are at their defaults, outlives them and replies a cancel;
// the application ignores them meanwhile, as tolvan-prefs does.
TEST_F(HelperToolAuthorization, AnInterruptAtThePromptIsACancelTheToolReplies) {
  for (const char *key : {"\x03", "\x1c"}) {
    PasswordTerminal terminal({key});
    ASSERT_TRUE(terminal.ok());
    auto request = RichRequest(Tag("interrupted"));
    const std::string report = RunApplicationAs(admin_, &terminal, [&] {
      signal(SIGINT, SIG_IGN);
      signal(SIGQUIT, SIG_IGN);
      std::string failure;
      ToolLaunch launch;
      launch.tool = tool_;
      launch.frame = FrameOf(request.get());
      Exchange exchange = RunExchange(launch, &failure);
      return failure + CheckExchange(exchange, 0, &kCancelled);
    });
    EXPECT_EQ(report, "") << terminal.transcript();
    EXPECT_EQ(terminal.prompts(), 1u) << terminal.transcript();
    EXPECT_EQ(StoreMismatches(request.get(), false), "");
  }
}

// "--forget" ends the timestamp of the caller's own user, session and
// terminal, and asks no one: forgets from another session of the same user
// and from another user in the same session leave it (and reply that they
// had nothing to forget), one from the session itself makes the next write
// ask again, and one with nothing remembered succeeds, replying so.
TEST_F(HelperToolAuthorization, ForgetEndsOnlyTheCallersOwnSessionsTimestamp) {
  // Each write has keys of its own: let off only by a session-wide grant.
  ASSERT_TRUE(WriteAuthorizationPolicy("admin-group = " + group_ + "\nremember = session\n"));
  PasswordTerminal terminal({admin_.password});
  ASSERT_TRUE(terminal.ok());
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  ToolLaunch forget;
  forget.tool = tool_;
  forget.arguments = {"--forget"};
  forget.raw = true;
  const OSStatus kForgot = noErr;
  const OSStatus kNothingToForget = fnfErr;
  auto forgets = [&](const char *who, const OSStatus &replied) {
    std::string failure;
    failure += CheckExchange(RunExchange(forget, &failure), 0, &replied);
    return failure.empty() ? "" : std::string(who) + ": " + failure;
  };
  // Exit status 0 when its forget exited 0 and replied as expected.
  auto status_of = [](pid_t child) {
    int status = -1;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  };
  pid_t other_user = -1;
  const std::string report = RunApplicationAs(
      admin_, &terminal,
      [&] {
        std::string failures;
        auto write_pairs = [&](const char *tag) {
          ToolLaunch launch;
          launch.tool = tool_;
          launch.frame = FrameOf(RichRequest(Tag(tag)).get());
          failures += CheckExchange(RunExchange(launch, &failures), 0, &kGranted);
        };
        write_pairs("remembered");
        const pid_t other_session = fork();
        if (other_session == 0) {
          _exit(setsid() < 0 || !forgets("other session", kNothingToForget).empty());
        }
        if (status_of(other_session) != 0) failures += "forget from another session failed\n";
        if (write(go[1], "g", 1) != 1) failures += "cannot start the other user\n";
        if (status_of(other_user) != 0) failures += "forget by another user failed\n";
        write_pairs("still remembered");
        failures += forgets("this session", kForgot);
        write_pairs("asked again");
        failures += forgets("this session, asked again", kForgot);
        failures += forgets("this session, nothing remembered", kNothingToForget);
        return failures;
      },
      [&] {
        // Root, in the session and on the terminal the application gets.
        other_user = fork();
        if (other_user == 0) {
          char byte;
          if (read(go[0], &byte, 1) != 1 || !BecomeUser(user_, false)) _exit(2);
          _exit(!forgets("other user", kNothingToForget).empty());
        }
        return std::string(other_user > 0 ? "" : "no fork\n");
      });
  close(go[0]);
  close(go[1]);
  EXPECT_EQ(report, "") << terminal.transcript();
  EXPECT_EQ(terminal.prompts(), 2u) << terminal.transcript();
}

}  // namespace
}  // namespace tolvan::test

namespace tolvan::test {
namespace {

// A record of root's own, for a revert: Key set to "new" over whatever it
// held. Its id.
int64_t RootsRecordSetting(const std::string &key) {
  CFPreferencesSetValue(String(key).get(), CFSTR("new"), kProductPreferencesID,
                        kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
  if (!CFPreferencesSynchronize(kProductPreferencesID, kCFPreferencesAnyUser,
                                kCFPreferencesCurrentHost)) {
    return 0;
  }
  CFRef<CFArrayRef> records;
  if (prefs::CopyHistory(kProductPreferencesID, records.out()) != noErr) return 0;
  const CFIndex count = CFArrayGetCount(records.get());
  if (count == 0) return 0;
  auto newest = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(records.get(), count - 1));
  int64_t id = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(
                       newest, TolvanCFStringMakeConstant(prefs::kRecordIdKey))),
                   kCFNumberSInt64Type, &id);
  return id;
}

CFRef<CFArrayRef> KeysNamed(const std::string &key) {
  const auto string = String(key);
  const void *keys[] = {string.get()};
  return CFRef<CFArrayRef>::Adopt(CFArrayCreate(kCFAllocatorDefault, keys, 1, &kCFTypeArrayCallBacks));
}

CFRef<CFNumberRef> Number(int64_t value) {
  return CFRef<CFNumberRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
}

std::string TooDeep() {
  std::string document = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key>";
  for (int i = 0; i < 600; ++i) document += "<array>";
  for (int i = 0; i < 600; ++i) document += "</array>";
  return document + "</dict></plist>";
}

// Every kind of request from every kind of caller: root, whose right is
// granted unjudged; an administrator who is asked each time (remember =
// never), and is asked what the request does; a user whose group may
// change two keys without a password, which covers their writes and
// removals only; and another user. A request that is not one ends every
// caller's run with exit status 4 and no reply, no one asked.
TEST_F(HelperToolAuthorization, EachRequestFromEachCallerIsAskedAsWhatItDoes) {
  const std::string key = Tag("table.key");
  const std::string other = Tag("table.other");
  const std::string keys_group = ThrowawayAccounts::UniqueName("tvtkg");
  ThrowawayUser keyed;
  ASSERT_TRUE(accounts_.AddGroup(keys_group));
  ASSERT_TRUE(accounts_.AddUser(ThrowawayAccounts::UniqueName("tvtk"), "keyed user password",
                                keys_group, &keyed));
  ASSERT_TRUE(WriteAuthorizationPolicy("admin-group = " + group_ + "\nremember = never\n" +
                                       "keys-without-password = " + keys_group + ": " + key +
                                       ", " + other + "\n"));
  const std::string too_deep = TooDeep();
  const std::string malformed = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k";
  const OSStatus granted = kGranted, denied = kDenied;
  struct Row {
    const char *what;
    std::function<std::string(int64_t record)> frame;
    const char *asked;  // after "wants to ", for the administrator; null: not asked
  };
  const auto frame_of = [](CFRef<CFDictionaryRef> request) { return FrameOf(request.get()); };
  const std::vector<Row> rows = {
      {"a write", [&](int64_t) { return frame_of(DictionaryOf({{String(key).get(), CFSTR("v")}})); },
       "change 1 machine-wide preference of org.tolvan.prefs: "},
      {"a removal",
       [&](int64_t) { return frame_of(DictionaryOf({{kKeysToRemoveKey, KeysNamed(other).get()}})); },
       " (removed)"},
      {"a write and a removal",
       [&](int64_t) {
         return frame_of(DictionaryOf({{String(key).get(), CFSTR("w")},
                                       {kKeysToRemoveKey, KeysNamed(other).get()}}));
       },
       "change 2 machine-wide preferences of org.tolvan.prefs: "},
      {"the history", [&](int64_t) { return frame_of(DictionaryOf({{kHistoryKey, kCFBooleanTrue}})); },
       "read the history of changes of org.tolvan.prefs, values included"},
      {"one key's history",
       [&](int64_t) { return frame_of(DictionaryOf({{kHistoryKey, String(key).get()}})); },
       "read the history of "},
      {"a revert",
       [&](int64_t record) {
         return frame_of(DictionaryOf({{kRevertRecordKey, Number(record).get()}}));
       },
       "revert record "},
      {"a forced revert",
       [&](int64_t record) {
         return frame_of(DictionaryOf(
             {{kRevertRecordKey, Number(record).get()}, {kRevertForceKey, kCFBooleanTrue}}));
       },
       "revert record "},
      {"malformed XML", [&](int64_t) { return RawFrame(malformed, uint32_t(malformed.size())); },
       nullptr},
      {"nested too deep", [&](int64_t) { return RawFrame(too_deep, uint32_t(too_deep.size())); },
       nullptr},
      {"a frame of length 0", [](int64_t) { return RawFrame("", 0); }, nullptr},
  };
  // What each caller gets for a request that is one: the reply's status.
  const auto expected = [&](const ThrowawayUser *who, const Row &row) -> const OSStatus * {
    if (row.asked == nullptr) return nullptr;
    if (who == nullptr || who == &admin_) return &granted;
    const bool change = std::string(row.what).find("revert") == std::string::npos &&
                        std::string(row.what).find("history") == std::string::npos;
    return who == &keyed && change ? &granted : &denied;
  };
  const auto run_rows = [&](const ThrowawayUser *who, int64_t record) {
    std::string report;
    for (const Row &row : rows) {
      ToolLaunch launch;
      launch.tool = tool_;
      launch.frame = row.frame(record);
      const OSStatus *reply = expected(who, row);
      const std::string failure = CheckExchange(RunExchange(launch, &report), reply ? 0 : 4, reply);
      if (!failure.empty()) report += std::string(row.what) + ": " + failure;
    }
    return report;
  };
  // Each caller reverts a record of its own, made by root before.
  const std::string reverted = Tag("table.reverted");
  int64_t record = RootsRecordSetting(reverted);
  ASSERT_NE(record, 0);
  EXPECT_EQ(run_rows(nullptr, record), "") << "root";
  for (const ThrowawayUser *who : {&keyed, &user_}) {
    PasswordTerminal terminal({who->password});
    ASSERT_TRUE(terminal.ok());
    record = RootsRecordSetting(reverted);
    ASSERT_NE(record, 0);
    EXPECT_EQ(RunApplicationAs(*who, &terminal, [&] { return run_rows(who, record); }), "")
        << who->name << "\n" << terminal.transcript();
    EXPECT_EQ(terminal.prompts(), 0u) << who->name << "\n" << terminal.transcript();
  }
  // The administrator is asked once a request that is one, in its words.
  PasswordTerminal terminal({admin_.password});
  ASSERT_TRUE(terminal.ok());
  record = RootsRecordSetting(reverted);
  ASSERT_NE(record, 0);
  EXPECT_EQ(RunApplicationAs(admin_, &terminal, [&] { return run_rows(&admin_, record); }), "")
      << terminal.transcript();
  const std::string &transcript = terminal.transcript();
  size_t at = 0;
  for (const Row &row : rows) {
    if (row.asked == nullptr) continue;
    at = transcript.find(row.asked, at);
    ASSERT_NE(at, std::string::npos) << row.what << " asked as \"" << row.asked << "\"\n"
                                     << transcript;
  }
  EXPECT_EQ(terminal.prompts(), 7u) << transcript;
  EXPECT_NE(transcript.find("writing back"), std::string::npos) << transcript;
}

}  // namespace
}  // namespace tolvan::test
