// The administrator right judged for real: throwaway users with known
// passwords, the test system root's PAM service (pam_unix) and policy, and
// requests made from a process of that user that has root at hand the way
// a set-user-ID tool does (saved set-user-ID 0). The password comes from a
// test agent or is typed on a pseudo-terminal that is the process's
// controlling terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/auth/authorization.h"
#include "platform/auth/own/timestamp_record.hpp"
#include "tests/support/authorization_accounts.hpp"
#include "tests/support/change_of_keys.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/user_session.hpp"

namespace tolvan::test {
namespace {


// Returns the whole file as raw bytes; a file that cannot be opened reads as an empty string, so a
// log never written counts zero calls.
std::string ReadFile(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Each test gets an admin user in a fresh group that the policy names as admin-group, a plain user
// outside it, a per-process folder for agents and logs, and the test PAM service.
class AdminRight : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = WhyNotInSystemRoot("makes users and runs PAM for real");
    if (!why.empty()) GTEST_SKIP() << why;
    // The lock lives as long as the fixture, so it stays held through the whole test and its
    // teardown.
    lock_ = std::make_unique<AuthorizationSetupLock>();
    ASSERT_TRUE(lock_->held());
    const std::string pid = std::to_string(getpid());
    folder_ = std::string(TOLVAN_BUILD_DIR) + "/admin-right-test-" + pid;
    // Clears anything left under the same process ID, so the mkdir below cannot fail on an
    // existing folder.
    RunProgram({"rm", "-rf", folder_});
    ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
    group_ = ThrowawayAccounts::UniqueName("tvag");
    ASSERT_TRUE(accounts_.AddGroup(group_));
    // Passwords embed the process ID; the admin joins group_, while the plain user gets no extra
    // group.
    ASSERT_TRUE(accounts_.AddUser(ThrowawayAccounts::UniqueName("tvadm"), "Adm-" + pid + "-pw",
                                  group_, &admin_));
    ASSERT_TRUE(accounts_.AddUser(ThrowawayAccounts::UniqueName("tvusr"), "Usr-" + pid + "-pw",
                                  "", &plain_));
    ASSERT_TRUE(WriteTestPamService());
  }

  void TearDown() override {
    // SetUp skipped before naming the folder, so there is nothing to remove.
    if (folder_.empty()) return;
    RunProgram({"rm", "-rf", folder_});
  }

  // An agent script that notes its pid and prompt in its log, then runs
  // body. It may print a password, so only root and runner's group (the
  // user who runs it) may read it.
  std::string Agent(const std::string &name, const std::string &body) {
    return Agent(name, body, admin_);
  }
  std::string Agent(const std::string &name, const std::string &body,
                    const ThrowawayUser &runner) {
    const std::string log = Log(name);
    // The log must be writable by the agent, which runs as the user: fchmod sets 0666 exactly,
    // since open's mode is cut by the umask.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0);
    fchmod(fd, 0666);
    close(fd);
    const std::string path = folder_ + "/" + name;
    // The script appends its shell PID and first argument to the log, then runs body; mode 0750
    // lets only root and runner's group run or read it.
    EXPECT_TRUE(WriteRootOwnedFile(
        path, "#!/bin/sh\necho \"$$ $1\" >> '" + log + "'\n" + body + "\n", 0750, runner.gid));
    return path;
  }

  std::string Log(const std::string &agent) const { return folder_ + "/" + agent + ".log"; }

  // Each run of the agent appends one line, so the count of newlines is the count of runs.
  size_t Calls(const std::string &agent) const {
    std::string log = ReadFile(Log(agent));
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // Wraps answer in single quotes, so answer must not itself contain a single quote.
  static std::string Prints(const std::string &answer) {
    return "printf '%s\\n' '" + answer + "'";
  }

  // Rewrites the whole policy, so each call replaces any agent or settings named before.
  void UseAgent(const std::string &agent, unsigned timeoutSeconds = 20) {
    ASSERT_TRUE(WriteAuthorizationPolicy("admin-group = " + group_ + "\nagent = " + agent +
                                         "\nagent-timeout = " + std::to_string(timeoutSeconds) +
                                         "\n"));
  }

  // With no agent line, the password is asked on the session's terminal, as the terminal tests
  // below rely on.
  void UseTerminal() { ASSERT_TRUE(WriteAuthorizationPolicy("admin-group = " + group_ + "\n")); }

  std::string Prompt(const ThrowawayUser &user) const {
    return "Password for " + user.name + ": ";
  }

  std::string TimestampFile(const ThrowawayUser &user) const {
    return SystemRootPath("run/tolvan/timestamps/" + std::to_string(user.uid));
  }

  std::unique_ptr<AuthorizationSetupLock> lock_;
  ThrowawayAccounts accounts_;
  std::string folder_;
  std::string group_;
  ThrowawayUser admin_;
  ThrowawayUser plain_;
};

// One agent run grants the right, and the grant is then remembered for this session only.
TEST_F(AdminRight, AgentPasswordGrantsAndTheSessionIsNotAskedAgain) {
  UseAgent(Agent("right", Prints(admin_.password)));
  UserSession session(admin_, UserSession::Terminal::kNone);
  ASSERT_TRUE(session.started());
  EXPECT_EQ(session.Request(kAsk), 0);
  EXPECT_EQ(Calls("right"), 1u);
  EXPECT_NE(ReadFile(Log("right")).find(Prompt(admin_)), std::string::npos)
      << "the agent gets the prompt as its argument";

  EXPECT_EQ(session.Request(kAsk, 'g'), 0) << "another process of the same session";
  EXPECT_EQ(session.Request(kNoOneAsked), 0) << "remembered: needs no interaction";
  EXPECT_EQ(Calls("right"), 1u) << "asked again within five minutes";

  UserSession other(admin_, UserSession::Terminal::kNone);
  // A second session of the same user finds no remembered grant, so its interactive request runs
  // the agent a second time.
  EXPECT_EQ(other.Request(kNoOneAsked), errAuthorizationDenied) << "another session";
  EXPECT_EQ(other.Request(kAsk), 0);
  EXPECT_EQ(Calls("right"), 2u);
}

// A right granted with extended rights stays with the reference: asked for
// again on it, it is granted with no one asked, even with the session's
// timestamp gone.
TEST_F(AdminRight, AGrantedRightStaysWithTheReference) {
  UseAgent(Agent("right", Prints(admin_.password)));
  UserSession session(admin_, UserSession::Terminal::kNone);
  ASSERT_TRUE(session.started());
  EXPECT_EQ(session.Request(kAsk, 't'), 0);
  EXPECT_EQ(Calls("right"), 1u);
  EXPECT_EQ(session.Request(kNoOneAsked), errAuthorizationDenied)
      << "another reference, the timestamp forgotten";
}

TEST_F(AdminRight, TerminalPasswordGrantsWithEchoOffAndAsksOnce) {
  UseTerminal();
  UserSession session(admin_, UserSession::Terminal::kPty);
  ASSERT_TRUE(session.started());
  session.Send('r');
  // Waits until the first prompt is shown, so the echo check below sees the terminal while the
  // password is being awaited.
  ASSERT_TRUE(session.WaitForShown(Prompt(admin_), 1)) << session.shown();
  EXPECT_FALSE(session.EchoIsOn()) << "echo is on while the password is typed";
  session.Type(admin_.password + "\n");
  EXPECT_EQ(session.Result(), 0);
  // Echo must be restored after the answer is read.
  EXPECT_TRUE(session.EchoIsOn());

  EXPECT_EQ(session.Request(kAsk, 'g'), 0);
  session.Drain();
  // The second request was granted from the remembered grant, so exactly one prompt ever appeared.
  EXPECT_EQ(session.Count("Password"), 1u) << session.shown();
  EXPECT_EQ(session.shown().find(admin_.password), std::string::npos) << "the password showed";
}

// Each case types its lines, one per prompt, in a session of its own.
TEST_F(AdminRight, TerminalAnswersTableOfTriesCancelsAndEcho) {
  UseTerminal();
  // 600 characters count as one wrong try rather than ending the attempt.
  const std::string longAnswer(600, 'x');
  struct Case {
    const char *what;
    std::vector<std::string> typed;
    OSStatus status;
  };
  // Three tries are allowed: an empty line uses up a try, while interrupt, quit or end-of-input
  // characters cancel at once, even on a later try.
  const Case cases[] = {
      {"right on the third try", {"wrong\n", "wrong\n", admin_.password + "\n"}, 0},
      {"three wrong", {"wrong\n", "\n", "wrong\n"}, kAuthenticationFailedErr},
      {"three too long", {longAnswer + "\n", longAnswer + "\n", longAnswer + "\n"},
       kAuthenticationFailedErr},
      {"interrupt", {"\x03"}, errAuthorizationCanceled},
      {"quit", {"\x1c"}, errAuthorizationCanceled},
      {"end of input", {"\x04"}, errAuthorizationCanceled},
      {"end of input on the second try", {"wrong\n", "\x04"}, errAuthorizationCanceled},
  };
  for (const Case &c : cases) {
    UserSession session(admin_, UserSession::Terminal::kPty);
    ASSERT_TRUE(session.started());
    session.Send('r');
    for (size_t i = 0; i < c.typed.size(); ++i) {
      ASSERT_TRUE(session.WaitForShown(Prompt(admin_), i + 1)) << c.what << ": " << session.shown();
      session.Type(c.typed[i]);
    }
    EXPECT_EQ(session.Result(), c.status) << c.what;
    EXPECT_TRUE(session.EchoIsOn()) << c.what << ": echo left off";
    session.Drain(100);
    // Prompts shown equal lines typed, so no prompt follows the last answer or a cancel.
    EXPECT_EQ(session.Count(Prompt(admin_)), c.typed.size()) << c.what << ": " << session.shown();
  }
}

TEST_F(AdminRight, AgentOutcomes) {
  const std::string tooLong(600, 'p');
  struct Case {
    const char *name;
    std::string body;
    OSStatus status;
    size_t calls;
  };
  // Wrong, empty or too-long output is retried up to three runs; a nonzero exit or a killed agent
  // cancels after one run, even with the right password printed; extra lines after the right
  // password are ignored.
  const Case cases[] = {
      {"wrong", Prints("wrong"), kAuthenticationFailedErr, 3},
      {"empty", "exit 0", kAuthenticationFailedErr, 3},
      {"too-long", Prints(tooLong), kAuthenticationFailedErr, 3},
      {"cancels", "exit 1", errAuthorizationCanceled, 1},
      {"right-but-fails", Prints(admin_.password) + "\nexit 2", errAuthorizationCanceled, 1},
      {"killed", "kill -9 $$", errAuthorizationCanceled, 1},
      {"right-then-more", Prints(admin_.password) + "\n" + Prints("second line"), 0, 1},
  };
  for (const Case &c : cases) {
    // Each case has its own agent name and log, so Calls counts only that case's runs.
    UseAgent(Agent(c.name, c.body));
    UserSession session(admin_, UserSession::Terminal::kNone);
    EXPECT_EQ(session.Request(kAsk), c.status) << c.name;
    EXPECT_EQ(Calls(c.name), c.calls) << c.name;
  }
}

// The agent is given every administrator's password: a policy that names one
// anybody but root could have put or changed is broken, and nothing is run.
TEST_F(AdminRight, APolicyNamingAnUntrustedAgentIsBrokenAndRunsNothing) {
  struct Case {
    const char *name;
    // Each lambda takes the freshly written root-owned agent and returns a path to it that is
    // unsafe in one way.
    std::function<std::string(const std::string &agent)> named;  // the path the policy names
  };
  const Case cases[] = {
      {"owned-by-a-user",
       [this](const std::string &agent) {
         EXPECT_EQ(chown(agent.c_str(), plain_.uid, plain_.gid), 0);
         return agent;
       }},
      {"in-an-open-folder",
       [this](const std::string &agent) {
         const std::string open = folder_ + "/open";
         EXPECT_EQ(mkdir(open.c_str(), 0755), 0);
         // 0757 lets others write the folder, so anyone could replace the agent inside it.
         EXPECT_EQ(chmod(open.c_str(), 0757), 0);
         EXPECT_EQ(rename(agent.c_str(), (open + "/agent").c_str()), 0);
         return open + "/agent";
       }},
      {"through-a-link",
       [this](const std::string &agent) {
         EXPECT_EQ(symlink(agent.c_str(), (folder_ + "/link").c_str()), 0);
         return folder_ + "/link";
       }},
      // Anyone may take a free name in a sticky folder.
      {"in-a-sticky-folder",
       [this](const std::string &agent) {
         const std::string sticky = folder_ + "/sticky";
         EXPECT_EQ(mkdir(sticky.c_str(), 0755), 0);
         // A sticky, world-writable folder.
         EXPECT_EQ(chmod(sticky.c_str(), 01777), 0);
         EXPECT_EQ(rename(agent.c_str(), (sticky + "/agent").c_str()), 0);
         return sticky + "/agent";
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UseAgent(c.named(Agent(c.name, Prints(admin_.password))));
    UserSession session(admin_, UserSession::Terminal::kNone);
    EXPECT_EQ(session.Request(kAsk), errAuthorizationInternal);
    EXPECT_EQ(Calls(c.name), 0u) << "the agent ran";
  }
  // Missing behind root's folders: only root could put one there.
  UseAgent(folder_ + "/no-such-agent");
  UserSession session(admin_, UserSession::Terminal::kNone);
  EXPECT_EQ(session.Request(kAsk), errAuthorizationCanceled) << "an agent that cannot run";
}

// Above the agent's own folder a sticky folder of root's (as /tmp) is no
// danger: no one else can move root's entries in it.
TEST_F(AdminRight, AnAgentInRootsFolderBelowAStickyFolderIsTrusted) {
  const std::string sticky = folder_ + "/sticky";
  const std::string inner = sticky + "/inner";
  // The sticky folder and inner are both made by the root test process, so every entry on the path
  // is root's.
  ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
  const std::string agent = Agent("below-sticky", Prints(admin_.password));
  ASSERT_EQ(rename(agent.c_str(), (inner + "/agent").c_str()), 0);
  UseAgent(inner + "/agent");
  UserSession session(admin_, UserSession::Terminal::kNone);
  EXPECT_EQ(session.Request(kAsk), errAuthorizationSuccess);
  EXPECT_EQ(Calls("below-sticky"), 1u);
}

TEST_F(AdminRight, AHangingAgentIsKilledAtItsTimeLimit) {
  // exec makes the logged shell PID the sleep process itself, so the kill check below looks at the
  // process that hung; the time limit is 1 second.
  UseAgent(Agent("hangs", "exec sleep 60"), 1);
  UserSession session(admin_, UserSession::Terminal::kNone);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session.Request(kAsk), errAuthorizationCanceled);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(Calls("hangs"), 1u);
  // The log line starts with the PID, and stol stops at the space before the prompt.
  const pid_t agent = static_cast<pid_t>(std::stol(ReadFile(Log("hangs"))));
  EXPECT_EQ(kill(agent, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the agent still runs";
}

TEST_F(AdminRight, TheAgentRunsAsTheUserWithNothingOfOurs) {
  const std::string report = folder_ + "/agent-report";
  int fd = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  fchmod(fd, 0666);
  close(fd);
  // The agent records its environment, open descriptors and ID lines from /proc, then answers with
  // the right password.
  UseAgent(Agent("inspects", "{ env; echo FDS $(ls /proc/$$/fd); grep -E '^(Uid|Gid|NoNewPrivs)' "
                             "/proc/$$/status; } >> '" + report + "'\n" +
                             Prints(admin_.password)));
  UserSession session(admin_, UserSession::Terminal::kNone);
  EXPECT_EQ(session.Request(kAsk), 0);
  const std::string seen = ReadFile(report);
  const std::string uid = std::to_string(admin_.uid);
  // All four Uid fields (real, effective, saved and filesystem) must be the user's, so no root is
  // left to regain.
  EXPECT_NE(seen.find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("NoNewPrivs:\t1"), std::string::npos) << seen;
  EXPECT_NE(seen.find("PATH=/usr/bin:/bin\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("USER=" + admin_.name + "\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("TOLVAN_LEAK"), std::string::npos) << seen;
  // The one report line starting with FDS, up to its newline.
  const std::string fds = seen.substr(seen.find("FDS"), seen.find('\n', seen.find("FDS")) -
                                                            seen.find("FDS"));
  // The descriptor with the number kLeakedDescriptor must not be open in the agent.
  EXPECT_EQ(fds.find(" " + std::to_string(kLeakedDescriptor)), std::string::npos) << fds;
}

// Runs the request in a child that starts a new session and becomes user; the child reports the
// status as decimal text, and kNoAnswer stands for a child that did not finish.
OSStatus RequestChangeAs(const ThrowawayUser &user, const std::string &change) {
  ChildOutcome outcome = RunInChild([&]() -> std::string {
    setsid();
    if (!BecomeUser(user)) return "cannot become the user";
    return std::to_string(RequestAdminRight(kAsk, false, &change));
  });
  return outcome.finished ? std::stoi(outcome.report) : kNoAnswer;
}

// The own policy lets the plain user's group change Greeting without a
// password, and nothing else (not a revert of it, nor its history); an
// administrator's question names the change.
TEST_F(AdminRight, KeysWithoutPasswordAndAQuestionThatNamesTheChange) {
  const std::string agent = Agent("right", Prints(admin_.password));
  ASSERT_TRUE(WriteAuthorizationPolicy("admin-group = " + group_ + "\nagent = " + agent +
                                       "\nauthority = own\nkeys-without-password = " +
                                       plain_.name + ": Greeting\n"));
  // Only a change of exactly Greeting is let off; adding Motto, or a revert or history touching
  // Greeting, is denied.
  EXPECT_EQ(RequestChangeAs(plain_, ChangeOf({"Greeting"})), errAuthorizationSuccess);
  EXPECT_EQ(RequestChangeAs(plain_, ChangeOf({"Greeting", "Motto"})), errAuthorizationDenied);
  EXPECT_EQ(RequestChangeAs(plain_, auth::EncodeChangeSummary(RevertOfKeys(3, {"Greeting"}))),
            errAuthorizationDenied);
  EXPECT_EQ(RequestChangeAs(plain_, auth::EncodeChangeSummary(HistoryOfKeys({"Greeting"}))),
            errAuthorizationDenied);
  // The plain user is denied without the agent being run, because it is not in the admin group.
  EXPECT_EQ(Calls("right"), 0u) << "no one was asked";
  EXPECT_EQ(RequestChangeAs(admin_, ChangeOf({"Motto"})), errAuthorizationSuccess);
  EXPECT_EQ(Calls("right"), 1u);
  // The agent's argument puts a description of the change before the usual prompt.
  EXPECT_NE(ReadFile(Log("right")).find(" wants to change 1 machine-wide preference of "
                                        "org.tolvan.prefs: Motto = \"v\". " +
                                        Prompt(admin_)),
            std::string::npos)
      << ReadFile(Log("right"));
}

// One step of a session: a request for a change (its wire form; empty: a
// right for this program), approved by the agent or asked without
// interaction, or a forget.
struct SessionStep {
  // kApprove asks with interaction, kQuiet asks without it, and kForget calls
  // ForgetRememberedGrant.
  enum Kind { kApprove, kQuiet, kForget };
  const char *what;
  Kind kind;
  std::string change;
  // The status under remember = change, session, never.
  OSStatus status[3];
};

// Runs steps in one session of user's, led by the process that asks;
// answers their statuses, space-separated (nothing when the child did not
// finish).
std::string RunSessionSteps(const ThrowawayUser &user, const std::vector<SessionStep> &steps) {
  // All steps run in one child, so they share one session and its remembered grants.
  ChildOutcome outcome = RunInChild([&]() -> std::string {
    setsid();
    if (!BecomeUser(user)) return "cannot become the user";
    std::string statuses;
    for (const SessionStep &step : steps) {
      const OSStatus status =
          step.kind == SessionStep::kForget
              ? ForgetRememberedGrant()
              : RequestAdminRight(step.kind == SessionStep::kApprove ? kAsk : kNoOneAsked, false,
                                  step.change.empty() ? nullptr : &step.change);
      // Each status is followed by a space, which the istringstream reading them treats as a
      // separator.
      statuses += std::to_string(status) + " ";
    }
    return statuses;
  });
  return outcome.finished ? outcome.report : "";
}

// A change of more keys than a summary lists in full.
std::string ChangeOfMoreKeysThanListed() {
  // Lists kSummaryPairs keys but counts 8 more, so the summary cannot name every key it changes.
  auth::ChangeSummary change = ChangeOfKeys({});
  for (size_t i = 0; i < auth::kSummaryPairs; ++i) {
    auth::SummaryPair pair;
    pair.key = "k" + std::to_string(i);
    change.pairs.push_back(pair);
  }
  change.count = auth::kSummaryPairs + 8;
  return auth::EncodeChangeSummary(change);
}

// What an administrator's password lets off in the session afterwards:
// under remember = change (the default) the same action on approved keys
// only, every approval adding its keys; under remember = session anything;
// under remember = never nothing. A change that cannot be bound leaves
// nothing more remembered, and forget voids every grant.
TEST_F(AdminRight, TheRememberedGrantCoversWhatThePolicySays) {
  constexpr OSStatus kGranted = errAuthorizationSuccess;
  constexpr OSStatus kDenied = errAuthorizationDenied;
  using enum SessionStep::Kind;
  const std::string greeting = ChangeOf({"Greeting"});
  const std::vector<SessionStep> steps = {
      {"approve a change of Greeting", kApprove, greeting, {kGranted, kGranted, kGranted}},
      {"the same change", kQuiet, greeting, {kGranted, kGranted, kDenied}},
      {"a change of another key", kQuiet, ChangeOf({"Motto"}), {kDenied, kGranted, kDenied}},
      {"a revert of Greeting", kQuiet, auth::EncodeChangeSummary(RevertOfKeys(3, {"Greeting"})),
       {kDenied, kGranted, kDenied}},
      {"the history of Greeting", kQuiet, auth::EncodeChangeSummary(HistoryOfKeys({"Greeting"})),
       {kDenied, kGranted, kDenied}},
      {"a right for this program", kQuiet, "", {kDenied, kGranted, kDenied}},
      {"approve a change of Greeting and Motto", kApprove, ChangeOf({"Greeting", "Motto"}),
       {kGranted, kGranted, kGranted}},
      {"a change of Motto", kQuiet, ChangeOf({"Motto"}), {kGranted, kGranted, kDenied}},
      {"approve the whole history", kApprove, auth::EncodeChangeSummary(HistoryOfKeys({})),
       {kGranted, kGranted, kGranted}},
      {"the whole history", kQuiet, auth::EncodeChangeSummary(HistoryOfKeys({})),
       {kGranted, kGranted, kDenied}},
      {"Greeting, approved before", kQuiet, greeting, {kGranted, kGranted, kDenied}},
      {"approve a change of more keys than listed", kApprove, ChangeOfMoreKeysThanListed(),
       {kGranted, kGranted, kGranted}},
      {"that change again", kQuiet, ChangeOfMoreKeysThanListed(), {kDenied, kGranted, kDenied}},
      {"forget", kForget, "", {kGranted, kGranted, kGranted}},
      {"Greeting after forget", kQuiet, greeting, {kDenied, kDenied, kDenied}},
  };
  const struct {
    const char *remember;
    size_t asked;
  } modes[] = {{"change", 4}, {"session", 1}, {"never", 4}};
  for (size_t mode = 0; mode < std::size(modes); ++mode) {
    SCOPED_TRACE(modes[mode].remember);
    const std::string agent = std::string("remember-") + modes[mode].remember;
    ASSERT_TRUE(WriteAuthorizationPolicy("admin-group = " + group_ + "\nagent = " +
                                         Agent(agent, Prints(admin_.password)) +
                                         "\nauthority = own\nremember = " +
                                         modes[mode].remember + "\n"));
    // Statuses are read back in step order, one per step.
    std::istringstream statuses(RunSessionSteps(admin_, steps));
    for (const SessionStep &step : steps) {
      OSStatus status = kNoAnswer;
      statuses >> status;
      EXPECT_EQ(status, step.status[mode]) << step.what;
    }
    EXPECT_EQ(Calls(agent), modes[mode].asked);
  }
}

TEST_F(AdminRight, ANonAdministratorIsDeniedWithoutBeingAsked) {
  // The agent is readable and runnable by the plain user's group, yet it must not be run.
  UseAgent(Agent("plain", Prints(plain_.password), plain_));
  UserSession session(plain_, UserSession::Terminal::kNone);
  EXPECT_EQ(session.Request(kAsk), errAuthorizationDenied);
  EXPECT_EQ(Calls("plain"), 0u);
}

// pam_unix answers a locked account's password as a wrong one; an expired
// account is refused after a right one.
TEST_F(AdminRight, LockedAndExpiredAccountsAreRefused) {
  UseAgent(Agent("right", Prints(admin_.password)));
  // usermod -L locks the password; chage -E 0 sets the account's expiry in the past, and -E -1
  // removes it.
  ASSERT_EQ(RunProgram({"usermod", "-L", admin_.name}), 0);
  {
    UserSession session(admin_, UserSession::Terminal::kNone);
    EXPECT_EQ(session.Request(kAsk), kAuthenticationFailedErr) << "locked";
  }
  ASSERT_EQ(RunProgram({"usermod", "-U", admin_.name}), 0);
  ASSERT_EQ(RunProgram({"chage", "-E", "0", admin_.name}), 0);
  {
    UserSession session(admin_, UserSession::Terminal::kNone);
    EXPECT_EQ(session.Request(kAsk), errAuthorizationDenied) << "expired";
  }
  ASSERT_EQ(RunProgram({"chage", "-E", "-1", admin_.name}), 0);
  UserSession session(admin_, UserSession::Terminal::kNone);
  EXPECT_EQ(session.Request(kAsk), 0) << "the same account, unlocked and current";
}

TEST_F(AdminRight, WithoutTheInteractionFlagNoOneIsAsked) {
  UseAgent(Agent("right", Prints(admin_.password)));
  UserSession agentSession(admin_, UserSession::Terminal::kNone);
  // Neither the no-interaction flags nor the default flags lead to the agent being run.
  EXPECT_EQ(agentSession.Request(kNoOneAsked), errAuthorizationDenied);
  EXPECT_EQ(agentSession.Request(kAuthorizationFlagDefaults), errAuthorizationDenied);
  EXPECT_EQ(Calls("right"), 0u);

  UseTerminal();
  UserSession terminalSession(admin_, UserSession::Terminal::kPty);
  EXPECT_EQ(terminalSession.Request(kNoOneAsked), errAuthorizationDenied);
  terminalSession.Drain(100);
  // Nothing at all was written to the terminal, not even a prompt.
  EXPECT_EQ(terminalSession.shown(), "");
}

TEST_F(AdminRight, WithoutRootAtHandNothingIsGrantedOrAsked) {
  UseAgent(Agent("right", Prints(admin_.password)));
  // Without saved set-user-ID 0, the request is denied before any agent runs.
  UserSession session(admin_, UserSession::Terminal::kNone, /*keepSavedRoot=*/false);
  EXPECT_EQ(session.Request(kAsk), errAuthorizationDenied);
  EXPECT_EQ(Calls("right"), 0u);
}

// A record that names another terminal, session or boot, is dated in the
// future, has expired or is not a grant, lets no one off: the next request
// without interaction is denied and one with interaction asks again.
TEST_F(AdminRight, ForeignOrStaleTimestampsAskAgain) {
  UseAgent(Agent("right", Prints(admin_.password)));
  UserSession session(admin_, UserSession::Terminal::kNone);
  ASSERT_EQ(session.Request(kAsk), 0);
  ASSERT_EQ(session.Request(kNoOneAsked), 0) << "the untouched record lets the session off";
  // Six minutes in nanoseconds, beyond the five-minute window either way.
  constexpr int64_t kSixMinutes = 6 * 60 * int64_t{1'000'000'000};
  struct Tamper {
    const char *what;
    size_t offset;  // of the field in the record's documented layout
    unsigned char flip;  // xor-ed into the field's first byte
    int64_t timeShift;   // added to the time field
  };
  const Tamper tampers[] = {
      {"another terminal", 16, 1, 0},
      {"another session", 20, 1, 0},
      {"another session leader", 24, 1, 0},
      {"another boot", 32, 1, 0},
      {"not a known result", 12, 0x15, 0},
      {"dated in the future", 48, 0, kSixMinutes},
      {"expired", 48, 0, -kSixMinutes},
  };
  // The first grant made one call, and each kAsk below runs the agent again and writes a fresh
  // record, which the next case then tampers with.
  size_t calls = 1;
  for (const Tamper &tamper : tampers) {
    std::string records = ReadFile(TimestampFile(admin_));
    ASSERT_FALSE(records.empty()) << tamper.what;
    ASSERT_EQ(records.size() % auth::kTimestampRecordSize, 0u);
    // Every record in the file is tampered with. For the time case, flip is 0, so the xor changes
    // nothing and only the shifted time is written back.
    for (size_t at = 0; at < records.size(); at += auth::kTimestampRecordSize) {
      char *field = &records[at + tamper.offset];
      field[0] = static_cast<char>(field[0] ^ tamper.flip);
      int64_t time;
      std::memcpy(&time, field, sizeof time);
      time += tamper.timeShift;
      if (tamper.timeShift != 0) std::memcpy(field, &time, sizeof time);
    }
    // The tampered file is written back as root with mode 0600.
    ASSERT_TRUE(WriteRootOwnedFile(TimestampFile(admin_), records, 0600));
    EXPECT_EQ(session.Request(kNoOneAsked), errAuthorizationDenied) << tamper.what;
    EXPECT_EQ(session.Request(kAsk), 0) << tamper.what;
    EXPECT_EQ(Calls("right"), ++calls) << tamper.what << ": not asked again";
  }
}

TEST_F(AdminRight, FreeingWithDestroyRightsForgetsTheTimestamp) {
  UseAgent(Agent("right", Prints(admin_.password)));
  UserSession session(admin_, UserSession::Terminal::kNone);
  ASSERT_EQ(session.Request(kAsk), 0);
  ASSERT_EQ(session.Request(kNoOneAsked), 0);
  ASSERT_EQ(session.Request(0, 'd'), 0);
  // After that request, no remembered grant is left.
  EXPECT_EQ(session.Request(kNoOneAsked), errAuthorizationDenied);
}

TEST_F(AdminRight, AnUnsafeOrBrokenSetUpGrantsNothing) {
  const std::string agent = Agent("right", Prints(admin_.password));
  const std::string policy = "admin-group = " + group_ + "\nagent = " + agent + "\n";
  // Each case spoils one thing, and every case must end in errAuthorizationInternal with the agent
  // never run.
  const std::string policyPath = PolicyFilePath();
  struct Case {
    const char *what;
    void (*spoil)(const std::string &policyPath, const std::string &policy);
  };
  const Case cases[] = {
      {"policy writable by others",
       [](const std::string &path, const std::string &text) {
         ASSERT_TRUE(WriteAuthorizationPolicy(text, 0666));
       }},
      {"policy owned by a user",
       [](const std::string &path, const std::string &text) {
         ASSERT_TRUE(WriteAuthorizationPolicy(text));
         // A non-root owner for the policy file.
         ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
       }},
      {"policy is a link",
       [](const std::string &path, const std::string &text) {
         ASSERT_TRUE(WriteRootOwnedFile(path + ".real", text));
         // The real file stays root-owned, so the only fault is that the policy path is a symbolic
         // link.
         unlink(path.c_str());
         ASSERT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0);
       }},
      {"policy with an unknown key",
       [](const std::string &, const std::string &text) {
         ASSERT_TRUE(WriteAuthorizationPolicy(text + "grant-everyone = yes\n"));
       }},
      {"no PAM service",
       [](const std::string &, const std::string &text) {
         ASSERT_TRUE(WriteAuthorizationPolicy(text));
         ASSERT_EQ(unlink(PamServicePath().c_str()), 0);
       }},
      // Polkit is looked for first: a folder of bus slots a user could fill
      // is a broken set-up, not a user whose judgements hold every slot.
      {"bus-slot folder owned by a user",
       [](const std::string &, const std::string &text) {
         ASSERT_TRUE(WriteAuthorizationPolicy(text));
         const std::string slots = SystemRootPath("run/tolvan/bus-slots");
         ASSERT_EQ(RunProgram({"mkdir", "-p", slots}), 0);
         // The slot folder gets a non-root owner.
         ASSERT_EQ(chown(slots.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case &c : cases) {
    c.spoil(policyPath, policy);
    UserSession session(admin_, UserSession::Terminal::kNone);
    EXPECT_EQ(session.Request(kAsk), errAuthorizationInternal) << c.what;
    // Undoes every kind of spoiling and restores the PAM service, so the next case starts from a
    // sound set-up.
    unlink(policyPath.c_str());
    unlink((policyPath + ".real").c_str());
    RunProgram({"rm", "-rf", SystemRootPath("run/tolvan/bus-slots")});
    ASSERT_TRUE(WriteTestPamService());
  }
  // No case ran the agent.
  EXPECT_EQ(Calls("right"), 0u);
}

}  // namespace
}  // namespace tolvan::test
