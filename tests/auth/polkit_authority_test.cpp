// The admin right judged by a real polkitd on a private system bus (see
// tests/support/polkit_world.hpp): its rules decide, its absence hands the
// judgement back to the own authority, the policy can force either, and
// each decision reaches the system log.
#include "platform/auth/polkit/polkit_authority.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <climits>
#include <cstring>
#include <vector>
#include <memory>
#include <string>

#include "platform/auth/authorization.h"
#include "platform/auth/polkit/bus_slot.hpp"
#include "platform/auth/external_form.hpp"
#include "platform/auth/process_identity.hpp"
#include "platform/auth/launch/trampoline_protocol.hpp"
#include "platform/auth/decision_log.hpp"
#include "platform/auth/polkit/session_revocation.hpp"
#include "platform/auth/polkit/system_bus.hpp"
#include "tests/support/authorization_accounts.hpp"
#include "tests/support/change_of_keys.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/installed_helper_tool.hpp"
#include "tests/support/polkit_world.hpp"
#include "tests/support/user_session.hpp"

namespace tolvan::test {
namespace {

// A request as the tool makes it, from a process of user with root at hand,
// naming change when there is one.
OSStatus RequestAs(const ThrowawayUser &user, const std::string *change = nullptr,
                   AuthorizationFlags flags = kAsk) {
  ChildOutcome outcome = RunInChild([&]() -> std::string {
    if (!BecomeUser(user)) return "cannot become the user";
    return std::to_string(RequestAdminRight(flags, false, change));
  });
  return outcome.finished ? std::stoi(outcome.report) : kNoAnswer;
}

// A form naming process pid of user, as anyone who can read /proc can make.
AuthorizationExternalForm FormNaming(pid_t pid, uid_t uid) {
  auth::FormContents contents;
  contents.pid = pid;
  contents.uid = uid;
  contents.nonce[0] = 1;
  UniqueFd folder = auth::OpenProcessFolder(pid);
  auth::ProcStat stat;
  if (folder && auth::ReadProcStat(folder.get(), &stat)) contents.startTime = stat.startTime;
  AuthorizationExternalForm form;
  auth::EncodeExternalForm(contents, &form);
  return form;
}

// Starts the trampoline as user, outside any terminal, hands it form and
// answers the status word it sends (kNoAnswer when it sends none).
OSStatus LaunchWithForm(const ThrowawayUser &user, const AuthorizationExternalForm &form,
                        const char *program) {
  ChildOutcome outcome = RunInChild([&]() -> std::string {
    setsid();
    if (!BecomeUser(user, false)) return "cannot become the user";
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return "socketpair";
    const std::string trampoline = TrampolinePath();
    const pid_t pid = fork();
    if (pid == 0) {
      if (dup2(ends[1], 0) != 0 || dup2(ends[1], 1) != 1) _exit(126);
      execl(trampoline.c_str(), trampoline.c_str(), auth::kExecuteOption, program,
            static_cast<char *>(nullptr));
      _exit(127);
    }
    close(ends[1]);
    unsigned char word[auth::kStatusWordLength];
    std::string answer = std::to_string(kNoAnswer);
    if (write(ends[0], form.bytes, sizeof form.bytes) == sizeof form.bytes &&
        read(ends[0], word, sizeof word) == sizeof word) {
      answer = std::to_string(auth::DecodeStatusWord(word));
    }
    close(ends[0]);
    waitpid(pid, nullptr, 0);
    return answer;
  });
  return outcome.finished ? std::stoi(outcome.report) : kNoAnswer;
}

// Connections to the bus as root that have said hello, each counted
// against the bus's limit of connections per user, until the bus refuses
// one.
std::vector<auth::UniqueBus> FillRootsBusConnections() {
  std::vector<auth::UniqueBus> held;
  const auth::BusLibrary *library = auth::LoadBusLibrary();
  if (library == nullptr) return held;
  for (int i = 0; i < 400; ++i) {
    int error = 0;
    auth::UniqueBus bus = auth::OpenSystemBus(*library, 1'000'000, &error);
    sd_bus_message *call = nullptr;
    sd_bus_message *reply = nullptr;
    if (!bus || library->newMethodCall(bus.get(), &call, "org.freedesktop.DBus",
                                       "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "GetId") < 0) {
      break;
    }
    auth::UniqueMessage sent(call, auth::MessageReleaser{library});
    auth::BusError failure(*library);
    const int answered = library->call(bus.get(), call, 1'000'000, failure.get(), &reply);
    auth::UniqueMessage received(reply, auth::MessageReleaser{library});
    if (answered < 0) break;
    held.push_back(std::move(bus));
  }
  return held;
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

// The example rules of docs/authorization.md, for this user: the history
// may be read, and Greeting alone changed, without a password; any other
// change or a revert is refused. Its decisions are logged with the action,
// the domain and the keys, never the values.
TEST_F(PolkitAuthority, RulesDecideByTheActionAndTheKeysOfTheChange) {
  ASSERT_TRUE(world_->WriteRules(
      "polkit.addRule(function(action, subject) {\n"
      "  if (subject.user != \"" + user_.name + "\") return polkit.Result.NOT_HANDLED;\n"
      "  if (action.id == \"org.tolvan.system.privilege.admin.read-history\")\n"
      "    return polkit.Result.YES;\n"
      "  if (action.id != \"org.tolvan.system.privilege.admin\")\n"
      "    return polkit.Result.NOT_HANDLED;\n"
      "  var keys = action.lookup(\"keys\").split(\"\\n\");\n"
      "  if (action.lookup(\"action\") == \"change\" &&\n"
      "      action.lookup(\"domain\") == \"org.tolvan.prefs\" &&\n"
      "      action.lookup(\"key_count\") == String(keys.length) &&\n"
      "      keys.every(function(key) { return key == \"Greeting\"; }))\n"
      "    return polkit.Result.YES;\n"
      "  return polkit.Result.NO;\n"
      "});\n"));
  ASSERT_TRUE(world_->StartAuthority());
  const struct {
    const char *what;
    std::string change;  // empty: none named
    OSStatus status;
  } cases[] = {
      {"a change of Greeting", ChangeOf({"Greeting"}), errAuthorizationSuccess},
      {"a change of another key", ChangeOf({"Motto"}), errAuthorizationDenied},
      {"a change of both", ChangeOf({"Greeting", "Motto"}), errAuthorizationDenied},
      {"a revert of Greeting", auth::EncodeChangeSummary(RevertOfKeys(3, {"Greeting"})),
       errAuthorizationDenied},
      {"the history of Greeting", auth::EncodeChangeSummary(HistoryOfKeys({"Greeting"})),
       errAuthorizationSuccess},
      {"the whole history", auth::EncodeChangeSummary(HistoryOfKeys({})),
       errAuthorizationSuccess},
      {"no change named", "", errAuthorizationDenied},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(RequestAs(user_, c.change.empty() ? nullptr : &c.change, kNoOneAsked), c.status)
        << c.what;
  }
  const std::string records = world_->LogRecords();
  for (const char *logged :
       {"outcome=granted status=0 action=change domain=\"org.tolvan.prefs\" count=1 "
        "keys=\"Greeting\"",
        "outcome=denied status=-60005 action=change domain=\"org.tolvan.prefs\" count=2 "
        "keys=\"Greeting\",\"Motto\"",
        "outcome=denied status=-60005 action=revert record=3 domain=\"org.tolvan.prefs\" "
        "count=1 keys=\"Greeting\"",
        "outcome=granted status=0 action=read-history domain=\"org.tolvan.prefs\" count=0 "
        "keys=none"}) {
    EXPECT_NE(records.find(logged), std::string::npos) << logged << "\n" << records;
  }
  EXPECT_EQ(records.find("=\"v\""), std::string::npos) << "a value was logged";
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

// A grant polkit keeps belongs to the process it was made for. Another
// process of the same user, with no terminal, that names that process in its
// form gets nothing from the trampoline, and no one is asked.
TEST_F(PolkitAuthority, AKeptGrantCannotBeTakenByAnotherProcessNamingItsHolder) {
  ASSERT_TRUE(world_->WriteRules(PolkitAdminRuleFor(user_)));
  ASSERT_TRUE(world_->StartAuthority());
  ASSERT_FALSE(InstallTrampoline().empty());
  UserSession session(user_, UserSession::Terminal::kPty);
  ASSERT_NO_FATAL_FAILURE(AskAtTextAgent(session, kFallbackOnly));
  ASSERT_TRUE(session.WaitUntilEchoIsOff()) << session.shown();
  session.Type(user_.password + "\n");
  ASSERT_EQ(session.Result(), errAuthorizationSuccess) << session.shown();
  ASSERT_EQ(session.Request(kAsk), errAuthorizationSuccess) << "the grant is kept";

  const AuthorizationExternalForm forged = FormNaming(session.pid(), user_.uid);
  EXPECT_EQ(LaunchWithForm(user_, forged, "/usr/bin/id"), errAuthorizationInvalidRef);
  session.Drain();
  EXPECT_EQ(session.Count(kAgentPrompt), 1u) << session.shown();
  EXPECT_EQ(world_->LogRecords().find("runs=\"/usr/bin/id\""), std::string::npos)
      << "nothing was judged: " << world_->LogRecords();
}

// forget's polkit half, as the user. Outside a login session there is
// nothing to revoke and polkit is not asked. Polkit refuses a revocation
// from a caller it cannot place in the session named (here: in none, as
// this machine has no logind), and the refusal is a failure, never a
// success.
TEST_F(PolkitAuthority, ARevocationPolkitRefusesIsAFailure) {
  ASSERT_TRUE(world_->WriteRules(PolkitRuleFor(user_, "YES")));
  ASSERT_TRUE(world_->StartAuthority());
  ChildOutcome outcome = RunInChild([&]() -> std::string {
    setsid();
    if (!BecomeUser(user_, false)) return "cannot become the user";
    std::string report;
    std::string session;
    if (auth::RevokeOwnSessionAuthorizations(&session) != auth::SessionRevocation::kNoSession) {
      report += "outside a login session, a revocation was tried for '" + session + "'\n";
    }
    auth::PolkitReach reach = auth::PolkitAuthority::Reach();
    if (!reach.authority) return report + "polkit not reached\n";
    if (reach.authority->RevokeSession("tolvan-no-such-session")) {
      report += "a revocation polkit refused counted as done\n";
    }
    return report;
  });
  EXPECT_TRUE(outcome.finished) << outcome.failure;
  EXPECT_EQ(outcome.report, "");
}

// A bus that refuses root's connection (its per-user limit filled) is not a
// polkit that is absent: polkit's NO must not turn into the own authority's
// password prompt.
TEST_F(PolkitAuthority, ABusThatRefusesTheConnectionIsAFailureNotAnotherJudge) {
  ASSERT_TRUE(world_->WriteRules(PolkitRuleFor(user_, "NO")));
  ASSERT_TRUE(world_->StartAuthority());
  std::vector<auth::UniqueBus> filled = FillRootsBusConnections();
  ASSERT_GE(filled.size(), 200u) << "the bus's limit for root was not reached";
  EXPECT_EQ(RequestAs(user_), errAuthorizationInternal);
  EXPECT_NE(world_->LogRecords().find("backend=polkit outcome=failed"), std::string::npos)
      << world_->LogRecords();
  EXPECT_EQ(world_->LogRecords().find("backend=own"), std::string::npos) << world_->LogRecords();
  filled.clear();
  EXPECT_EQ(RequestAs(user_), errAuthorizationDenied) << "polkit's NO once the bus answers";
}

// However many of a user's judgements are stopped while they hold root's
// bus connection, they hold at most a few: past that, a judgement says it is
// busy without connecting, and other users are not touched.
TEST_F(PolkitAuthority, AUserHoldsAtMostAFewOfRootsBusConnections) {
  ASSERT_TRUE(world_->WriteRules(PolkitRuleFor(user_, "YES")));
  ASSERT_TRUE(world_->StartAuthority());
  ASSERT_EQ(RequestAs(user_), errAuthorizationSuccess);
  // The slots a stopped set-user-ID program would hold, held by the test.
  std::vector<UniqueFd> slots;
  for (int slot = 0; slot < auth::kBusSlotsPerUser; ++slot) {
    const std::string path = SystemRootPath("run/tolvan/bus-slots/" + std::to_string(user_.uid) +
                                            "." + std::to_string(slot));
    UniqueFd held(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held && flock(held.get(), LOCK_EX | LOCK_NB) == 0) << path;
    slots.push_back(std::move(held));
  }
  EXPECT_EQ(RequestAs(user_), kAuthorizationBusyErr);
  EXPECT_NE(world_->LogRecords().find("backend=polkit outcome=busy"), std::string::npos)
      << world_->LogRecords();
  slots.pop_back();
  EXPECT_EQ(RequestAs(user_), errAuthorizationSuccess) << "one slot free again";
}

// The socket path under the system root is the caller's build's: any byte
// of it must stay inside the bus address.
TEST(PolkitBusAddress, EscapesEveryByteOutsideThePlainSet) {
  EXPECT_EQ(auth::UnixBusAddress("/r oot/run/dbus/s=o;c%k"),
            "unix:path=/r%20oot/run/dbus/s%3do%3bc%25k");
}

}  // namespace
}  // namespace tolvan::test
