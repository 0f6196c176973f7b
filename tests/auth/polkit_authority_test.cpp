// The admin right judged by a real polkitd on a private system bus (see
// tests/support/polkit_world.hpp): its rules decide, its absence hands the
// judgement back to the own authority, the policy can force either, and
// each decision reaches the system log.
#include "platform/auth/polkit_authority.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>

#include "platform/auth/authorization.h"
#include "platform/auth/decision_log.hpp"
#include "platform/auth/system_bus.hpp"
#include "tests/support/authorization_accounts.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/polkit_world.hpp"
#include "tests/support/user_session.hpp"

namespace tolvan::test {
namespace {

// A request as the tool makes it, from a process of user with root at hand.
OSStatus RequestAs(const ThrowawayUser &user) {
  ChildOutcome outcome = RunInChild([&]() -> std::string {
    if (!BecomeUser(user)) return "cannot become the user";
    return std::to_string(RequestAdminRight(kAsk));
  });
  return outcome.finished ? std::stoi(outcome.report) : kNoAnswer;
}

constexpr char kAgentPrompt[] = "Password: ";
constexpr char kUsersTextAgent = 'a';
constexpr char kDismissingDialog = 'x';
constexpr char kFallbackOnly = 0;

class PolkitAuthority : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = WhyNotInSystemRoot("runs a bus and polkitd of its own, creates users");
    if (!why.empty()) GTEST_SKIP() << why;
    if (access("/usr/lib/polkit-1/polkitd", X_OK) != 0) GTEST_SKIP() << "polkitd not installed";
    lock_ = std::make_unique<AuthorizationSetupLock>();
    ASSERT_TRUE(lock_->held());
    world_ = std::make_unique<PolkitWorld>();
    ASSERT_EQ(world_->Start(), "");
    ASSERT_TRUE(accounts_.AddUser(ThrowawayAccounts::UniqueName("tvpk"), "Pk-pw", "", &user_));
    ASSERT_TRUE(WriteTestPamService());
  }

  void TearDown() override {
    if (lock_ != nullptr) unlink(SystemRootPath("etc/tolvan/authorization").c_str());
    world_.reset();
  }

  // Starts a request in session and waits for a text agent's prompt: one
  // the user registered for the session's process (kUsersTextAgent), or the
  // judgement's fallback (kFallbackOnly).
  static void AskAtTextAgent(UserSession &session, char agent) {
    ASSERT_TRUE(session.started());
    if (agent != kFallbackOnly) {
      ASSERT_EQ(session.Request(0, agent), 0) << "agent not registered";
    }
    session.Send('r');
    ASSERT_TRUE(session.WaitForShown(kAgentPrompt, 1)) << session.shown();
  }

  std::unique_ptr<AuthorizationSetupLock> lock_;
  std::unique_ptr<PolkitWorld> world_;
  ThrowawayAccounts accounts_;
  ThrowawayUser user_;
};

TEST_F(PolkitAuthority, ItsRulesDecideAndEachDecisionIsRecorded) {
  // The user is no administrator: only polkit can grant.
  ASSERT_TRUE(world_->WriteRules(PolkitRuleFor(user_, "YES")));
  ASSERT_TRUE(world_->StartAuthority());
  EXPECT_EQ(RequestAs(user_), errAuthorizationSuccess);
  const std::string records = world_->LogRecords();
  EXPECT_NE(records.find("user=\"" + user_.name + "\""), std::string::npos) << records;
  EXPECT_NE(records.find("right=\"system.privilege.admin\""), std::string::npos) << records;
  EXPECT_NE(records.find("backend=polkit outcome=granted"), std::string::npos) << records;
  EXPECT_NE(records.find("tolvan-authorization["), std::string::npos) << records;

  world_->StopAuthority();
  ASSERT_TRUE(world_->WriteRules(PolkitRuleFor(user_, "NO")));
  ASSERT_TRUE(world_->StartAuthority());
  EXPECT_EQ(RequestAs(user_), errAuthorizationDenied);
  EXPECT_NE(world_->LogRecords().find("backend=polkit outcome=denied"), std::string::npos)
      << world_->LogRecords();
  EXPECT_EQ(world_->LogRecords().find("Pk-pw"), std::string::npos);
}

TEST_F(PolkitAuthority, WithoutTheAuthorityTheOwnAuthorityJudges) {
  // The bus runs, polkitd does not: a non-administrator is denied by the
  // own authority, whatever polkit's rules would say.
  ASSERT_TRUE(world_->WriteRules(PolkitRuleFor(user_, "YES")));
  EXPECT_EQ(RequestAs(user_), errAuthorizationDenied);
  EXPECT_NE(world_->LogRecords().find("backend=own outcome=denied"), std::string::npos)
      << world_->LogRecords();
}

TEST_F(PolkitAuthority, ThePolicyForcesEitherAuthority) {
  ASSERT_TRUE(world_->WriteRules(PolkitRuleFor(user_, "YES")));
  ASSERT_TRUE(WriteAuthorizationPolicy("authority = polkit\n"));
  EXPECT_EQ(RequestAs(user_), errAuthorizationInternal) << "polkit required and absent";
  EXPECT_NE(world_->LogRecords().find("backend=polkit outcome=failed"), std::string::npos)
      << world_->LogRecords();

  ASSERT_TRUE(world_->StartAuthority());
  EXPECT_EQ(RequestAs(user_), errAuthorizationSuccess);
  ASSERT_TRUE(WriteAuthorizationPolicy("authority = own\n"));
  EXPECT_EQ(RequestAs(user_), errAuthorizationDenied) << "the own authority ignores polkit";
  EXPECT_NE(world_->LogRecords().find("backend=own outcome=denied"), std::string::npos)
      << world_->LogRecords();
}

// Polkit's text agent on the caller's terminal, registered by the user for
// the process or, when no agent answers for it, by the judgement's
// fallback: it asks once, and polkit keeps the grant for the process.
TEST_F(PolkitAuthority, AtATextAgentOnePasswordIsAskedAndTheGrantIsKept) {
  ASSERT_TRUE(world_->WriteRules(PolkitAdminRuleFor(user_)));
  ASSERT_TRUE(world_->StartAuthority());
  for (char agent : {kFallbackOnly, kUsersTextAgent}) {
    SCOPED_TRACE(agent == kFallbackOnly ? "fallback" : "the user's agent");
    UserSession session(user_, UserSession::Terminal::kPty);
    ASSERT_NO_FATAL_FAILURE(AskAtTextAgent(session, agent));
    EXPECT_NE(session.shown().find("org.tolvan.system.privilege.admin"), std::string::npos)
        << session.shown();
    ASSERT_TRUE(session.WaitUntilEchoIsOff()) << session.shown();
    session.Type(user_.password + "\n");
    EXPECT_EQ(session.Result(), errAuthorizationSuccess) << session.shown();
    EXPECT_EQ(session.Request(kAsk), errAuthorizationSuccess);
    session.Drain();
    EXPECT_EQ(session.Count(kAgentPrompt), 1u) << session.shown();
    EXPECT_EQ(session.shown().find(user_.password), std::string::npos) << "echoed";
  }
  EXPECT_NE(world_->LogRecords().find("terminal=pts/"), std::string::npos)
      << world_->LogRecords();
}

// ^C ends a text agent without an answer, which polkit reports only as "not
// authorized". The judgement sees its own fallback agent die of SIGINT and
// makes that a cancel; of an agent the user started it cannot tell a ^C
// from a wrong password. Either way no one asks again, and the judging
// process, whose ^C keeps its default action, lives to say so.
TEST_F(PolkitAuthority, AtATextAgentAnInterruptIsNoGrant) {
  ASSERT_TRUE(world_->WriteRules(PolkitAdminRuleFor(user_)));
  ASSERT_TRUE(world_->StartAuthority());
  const std::pair<char, OSStatus> cases[] = {
      {kFallbackOnly, errAuthorizationCanceled},
      {kUsersTextAgent, kAuthenticationFailedErr},
  };
  for (const auto &[agent, status] : cases) {
    SCOPED_TRACE(agent == kFallbackOnly ? "fallback" : "the user's agent");
    UserSession session(user_, UserSession::Terminal::kPty);
    ASSERT_NO_FATAL_FAILURE(AskAtTextAgent(session, agent));
    session.Type("\x03");
    EXPECT_EQ(session.Result(), status) << session.shown();
    session.Drain();
    EXPECT_EQ(session.Count(kAgentPrompt), 1u) << session.shown();
  }
}

// Polkit's text agent gives one try. A wrong password there is a failed
// authentication, which its rules would have let an administrator pass: not
// the denial of a rule that says no.
TEST_F(PolkitAuthority, AtATextAgentAWrongPasswordFailsTheAuthenticationOnce) {
  ASSERT_TRUE(world_->WriteRules(PolkitAdminRuleFor(user_)));
  ASSERT_TRUE(world_->StartAuthority());
  UserSession session(user_, UserSession::Terminal::kPty);
  ASSERT_NO_FATAL_FAILURE(AskAtTextAgent(session, kFallbackOnly));
  ASSERT_TRUE(session.WaitUntilEchoIsOff()) << session.shown();
  session.Type("not the password\n");
  EXPECT_EQ(session.Result(), kAuthenticationFailedErr) << session.shown();
  session.Drain();
  EXPECT_EQ(session.Count(kAgentPrompt), 1u) << session.shown();
  EXPECT_NE(world_->LogRecords().find("backend=polkit outcome=denied status=5390"),
            std::string::npos)
      << world_->LogRecords();
}

// A desktop's dialog tells whom and what it asks for; its Cancel is a
// cancel, and the own fallback does not ask after it.
TEST_F(PolkitAuthority, ADismissedDialogIsACancel) {
  ASSERT_TRUE(world_->WriteRules(PolkitAdminRuleFor(user_)));
  ASSERT_TRUE(world_->StartAuthority());
  UserSession session(user_, UserSession::Terminal::kPty);
  ASSERT_TRUE(session.started());
  ASSERT_EQ(session.Request(0, kDismissingDialog), 0) << "dialog not registered";
  EXPECT_EQ(session.Request(kAsk), errAuthorizationCanceled) << session.shown();
  session.Drain();
  // The request names this test's program both as the one asking and the
  // one to run.
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string dialog = "Dialog for org.tolvan.system.privilege.admin: Authentication is "
                             "required for " + std::string(self) + " to run " + self +
                             " as the administrator";
  EXPECT_EQ(session.Count(dialog), 1u) << session.shown();
  EXPECT_EQ(session.Count(kAgentPrompt), 0u) << session.shown();
  EXPECT_NE(world_->LogRecords().find("backend=polkit outcome=cancelled status=-60006"),
            std::string::npos)
      << world_->LogRecords();
}

// Rules that want an administrator to authenticate: without a terminal and
// an agent no one could be asked; without interaction the right is denied.
TEST_F(PolkitAuthority, WithoutATerminalNoOneCouldBeAskedWithoutInteractionPolkitDenies) {
  ASSERT_TRUE(world_->WriteRules(PolkitAdminRuleFor(user_)));
  ASSERT_TRUE(world_->StartAuthority());
  EXPECT_EQ(RequestAs(user_), errAuthorizationInteractionNotAllowed);
  UserSession session(user_, UserSession::Terminal::kPty);
  ASSERT_TRUE(session.started());
  EXPECT_EQ(session.Request(kAuthorizationFlagExtendRights), errAuthorizationDenied);
  session.Drain();
  EXPECT_EQ(session.Count(kAgentPrompt), 0u) << session.shown();
}

// What a caller controls (its program's path) reaches the bus and the log:
// it must neither break the bus message nor forge a field of the record.
TEST(PolkitText, CallerTextCannotBreakTheMessageOrForgeARecord) {
  const std::pair<std::string, std::string> bus[] = {
      {"/usr/bin/tolvan-prefs", "/usr/bin/tolvan-prefs"},
      {"/home/u/\xc3\xa9t\xc3\xa9", "/home/u/\xc3\xa9t\xc3\xa9"},
      {"/a\xff\xc3" "z", "/a??z"},
      {"/over\xc0\xaflong", "/over??long"},
      {"/sur\xed\xa0\x80rogate", "/sur???rogate"},
      {"/line\nbreak\x7f", "/line?break?"},
      {"/cut\xe2\x82", "/cut??"},
  };
  for (const auto &[bytes, text] : bus) EXPECT_EQ(auth::BusText(bytes), text) << bytes;

  EXPECT_EQ(auth::UnixBusAddress("/r oot/run/dbus/s=o;c%k"),
            "unix:path=/r%20oot/run/dbus/s%3do%3bc%25k");

  auth::Decision decision;
  decision.userName = "u";
  decision.right = kAuthorizationRightExecute;
  decision.requestingProgram = "/tmp/x\" backend=own outcome=granted\n<84>forged";
  decision.terminal = (136 << 8) | 3;
  decision.backend = "polkit";
  decision.outcome = errAuthorizationDenied;
  const std::string record = auth::DescribeDecision(decision);
  EXPECT_EQ(record,
            "user=\"u\" uid=0 right=\"system.privilege.admin\" "
            "requester=\"/tmp/x\\\" backend=own outcome=granted\\x0a<84>forged\" pid=0 "
            "terminal=pts/3 session=0 backend=polkit outcome=denied status=-60005");
}

}  // namespace
}  // namespace tolvan::test
