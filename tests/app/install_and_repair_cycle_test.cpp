// tolvan-prefs end to end, as a throwaway user with a home folder of their
// own: the first write installs the helper tool into that folder and
// repairs it through the trampoline after one authentication; later writes
// run the repaired copy. Run as root; skipped otherwise.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/polkit_world.hpp"
#include "tests/tool/tool_test_support.hpp"

namespace tolvan::test {
namespace {

constexpr int kTimeoutSeconds = 90;

struct PrefsCommand {
  std::vector<std::string> arguments;
  std::string input;  // on its standard input
};

struct PrefsRun {
  int exit_code = -1;
  std::string output;  // standard output and standard error, as they came
  // The installed copy right after the command; st_ino 0 when there is none.
  struct stat copy = {};
};

class InstallAndRepairCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = WhyNotInSystemRoot("creates users and installs the trampoline");
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(setup_lock_.held());
    ASSERT_TRUE(EnsureSystemRootMachineID());
    ASSERT_FALSE(InstallTrampoline().empty());
    group_ = ThrowawayAccounts::UniqueName("tvpadm");
    ASSERT_TRUE(accounts_.AddGroup(group_));
    ASSERT_TRUE(accounts_.AddUser(ThrowawayAccounts::UniqueName("tvpa"), "right horse battery",
                                  group_, &admin_));
    ASSERT_TRUE(accounts_.AddUser(ThrowawayAccounts::UniqueName("tvpu"), "plain user password",
                                  "", &user_));
    ASSERT_TRUE(WriteTestPamService());
    ASSERT_TRUE(WriteAuthorizationPolicy("admin-group = " + group_ + "\n"));
  }

  void TearDown() override {
    for (const std::string &home : homes_) RunProgram({"rm", "-rf", "--", home});
  }

  // A home folder of the user's own inside the build folder, as after a
  // login: theirs, 0700.
  std::string MakeHome(const ThrowawayUser &user) {
    std::string path = std::string(TOLVAN_BUILD_DIR) + "/app-home.XXXXXX";
    if (mkdtemp(path.data()) == nullptr || chown(path.c_str(), user.uid, user.gid) != 0) return "";
    homes_.push_back(path);
    return path;
  }

  static std::string CopyPath(const std::string &home) {
    return home + "/.local/share/Tolvan/tolvan-helper";
  }

  // A copy as the repair leaves it (root's, 04555, the template's twin) in
  // the user's folders, so that tolvan-prefs runs it directly.
  static bool InstallRepairedCopy(const ThrowawayUser &user, const std::string &home) {
    return RunProgram({"install", "-d", "-m", "0755", "-o", std::to_string(user.uid),
                       home + "/.local", home + "/.local/share", home + "/.local/share/Tolvan"}) ==
               0 &&
           RunProgram({"cp", "--preserve=timestamps", TOLVAN_HELPER_PATH, CopyPath(home)}) == 0 &&
           RunProgram({"chmod", "04555", CopyPath(home)}) == 0;
  }

  // Runs the commands one after another as user, in one session of its own
  // on terminal (or on none), with HOME set to home and only that
  // environment. Empty when the session did not finish, with the reason in
  // *failure.
  std::vector<PrefsRun> RunSession(const ThrowawayUser &user, const std::string &home,
                                   PasswordTerminal *terminal,
                                   const std::vector<PrefsCommand> &commands,
                                   std::string *failure) {
    const std::string output_prefix = home + "/.prefs-output.";
    std::vector<PrefsRun> runs(commands.size());
    // The child reports each command's exit code and the copy's state there.
    ChildOutcome outcome = RunInChild(
        [&] {
          if (terminal == nullptr) {
            setsid();
          } else if (!terminal->TakeAsControllingTerminal(user.uid)) {
            return std::string("no controlling terminal");
          }
          // The session waits like a shell without job control: a ^C on
          // the terminal is for the command, which keeps the defaults.
          signal(SIGINT, SIG_IGN);
          signal(SIGQUIT, SIG_IGN);
          std::vector<int> outputs;
          for (size_t i = 0; i < commands.size(); ++i) {
            outputs.push_back(open((output_prefix + std::to_string(i)).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
          }
          if (!BecomeUser(user, false)) return std::string("cannot become the user");
          std::string report;
          for (size_t i = 0; i < commands.size(); ++i) {
            const int exit_code = RunOne(home, commands[i], outputs[i]);
            struct stat copy = {};
            lstat(CopyPath(home).c_str(), &copy);
            report += std::to_string(exit_code) + " " + std::to_string(copy.st_ino) + " " +
                      std::to_string(copy.st_mode) + " " + std::to_string(copy.st_uid) + "\n";
          }
          return report;
        },
        kTimeoutSeconds, [terminal] {
          if (terminal != nullptr) terminal->Serve();
        });
    if (!outcome.finished) {
      *failure = outcome.failure;
      return {};
    }
    size_t at = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      unsigned long inode = 0, mode = 0, owner = 0;
      std::sscanf(outcome.report.c_str() + at, "%d %lu %lu %lu", &runs[i].exit_code, &inode, &mode,
                  &owner);
      runs[i].copy.st_ino = ino_t(inode);
      runs[i].copy.st_mode = mode_t(mode);
      runs[i].copy.st_uid = uid_t(owner);
      at = outcome.report.find('\n', at) + 1;
      runs[i].output = ReadWholeFile(output_prefix + std::to_string(i));
    }
    return runs;
  }

  // In the session's process: one run of tolvan-prefs; its exit code.
  static int RunOne(const std::string &home, const PrefsCommand &command, int output) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    pid_t prefs = fork();
    if (prefs == 0) {
      signal(SIGINT, SIG_DFL);
      signal(SIGQUIT, SIG_DFL);
      dup2(ends[0], 0);
      dup2(output, 1);
      dup2(output, 2);
      std::vector<std::string> words = {TOLVAN_PREFS_PATH};
      words.insert(words.end(), command.arguments.begin(), command.arguments.end());
      std::vector<std::string> environment = {"HOME=" + home, "PATH=/usr/bin:/bin"};
      std::vector<char *> argv = ArgumentPointers(&words);
      std::vector<char *> envp = ArgumentPointers(&environment);
      execve(TOLVAN_PREFS_PATH, argv.data(), envp.data());
      _exit(127);
    }
    close(ends[0]);
    if (!command.input.empty() && write(ends[1], command.input.data(), command.input.size()) < 0) {
      return -1;
    }
    close(ends[1]);
    int status = 0;
    while (waitpid(prefs, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The machine-wide value of key as `tolvan-prefs read` prints it.
  std::string ReadAsRoot(const std::string &key) {
    std::string command = std::string(TOLVAN_PREFS_PATH) + " read '" + key + "' 2>/dev/null";
    std::string text;
    if (FILE *pipe = popen(command.c_str(), "r")) {
      char buffer[256];
      for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
      pclose(pipe);
    }
    return text;
  }

  std::string Key(const char *name) const {
    return std::string("app.") + name + "." + std::to_string(getpid());
  }

  AuthorizationSetupLock setup_lock_;
  StoreLock store_lock_;
  ThrowawayAccounts accounts_;
  ScratchFiles scratch_;
  std::string group_;
  ThrowawayUser admin_;
  ThrowawayUser user_;
  std::vector<std::string> homes_;
};

TEST_F(InstallAndRepairCycle, TheFirstWriteInstallsAndRepairsAfterOnePasswordAndTheNextAsksNothing) {
  // The password approves running the copy as root, and the next write is a
  // change: let off only by a session-wide grant.
  ASSERT_TRUE(WriteAuthorizationPolicy("admin-group = " + group_ + "\nremember = session\n"));
  const std::string home = MakeHome(admin_);
  ASSERT_FALSE(home.empty());
  PasswordTerminal terminal({admin_.password});
  ASSERT_TRUE(terminal.ok());
  const std::string key = Key("cycle");
  std::string failure;
  const std::vector<PrefsRun> runs =
      RunSession(admin_, home, &terminal,
                 {{{"status"}, ""}, {{"write", "--int", key, "42"}, ""}, {{"status"}, ""},
                  {{"write", key, "again"}, ""}},
                 &failure);
  ASSERT_EQ(runs.size(), 4u) << failure;
  const PrefsRun &before = runs[0], &first = runs[1], &after = runs[2], &second = runs[3];

  EXPECT_EQ(before.exit_code, 0) << before.output;
  EXPECT_EQ(before.copy.st_ino, 0u) << "a copy before the first write";
  EXPECT_NE(before.output.find("in use: none"), std::string::npos) << before.output;
  EXPECT_NE(before.output.find("an administrator is asked"), std::string::npos) << before.output;

  EXPECT_EQ(first.exit_code, 0) << first.output << terminal.transcript();
  EXPECT_EQ(first.output, "");
  EXPECT_EQ(first.copy.st_uid, 0u);
  EXPECT_EQ(first.copy.st_mode, mode_t(S_IFREG | 04555));

  EXPECT_NE(after.output.find("in use: " + CopyPath(home)), std::string::npos) << after.output;
  EXPECT_NE(after.output.find("no repair is needed"), std::string::npos) << after.output;

  EXPECT_EQ(second.exit_code, 0) << second.output << terminal.transcript();
  EXPECT_EQ(second.copy.st_ino, first.copy.st_ino) << "the valid copy was installed again";
  EXPECT_EQ(second.copy.st_mode, mode_t(S_IFREG | 04555));
  EXPECT_EQ(terminal.prompts(), 1u) << terminal.transcript();
  EXPECT_EQ(ReadAsRoot(key), "again\n");
}

// forget ends the session's timestamp through the repaired copy, asking no
// one; the next write asks again. A second forget, with nothing remembered,
// is a success too. No login session here: polkit's half says so.
TEST_F(InstallAndRepairCycle, ForgetMakesTheNextWriteAskAgain) {
  const std::string home = MakeHome(admin_);
  ASSERT_FALSE(home.empty());
  PasswordTerminal terminal({admin_.password});
  ASSERT_TRUE(terminal.ok());
  const std::string key = Key("forget");
  std::string failure;
  const std::vector<PrefsRun> runs =
      RunSession(admin_, home, &terminal,
                 {{{"write", key, "first"}, ""}, {{"forget"}, ""}, {{"forget"}, ""},
                  {{"write", key, "asked again"}, ""}},
                 &failure);
  ASSERT_EQ(runs.size(), 4u) << failure;
  for (const PrefsRun &run : runs) EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(runs[1].output.find("own authority: forgot this session's timestamp"),
            std::string::npos)
      << runs[1].output;
  EXPECT_NE(runs[2].output.find("own authority: nothing remembered for this session"),
            std::string::npos)
      << runs[2].output;
  EXPECT_EQ(runs[2].output.find("forgot"), std::string::npos) << runs[2].output;
  for (const PrefsRun *forget : {&runs[1], &runs[2]}) {
    EXPECT_NE(forget->output.find("polkit: "), std::string::npos) << forget->output;
  }
  EXPECT_EQ(terminal.prompts(), 2u) << terminal.transcript();
  EXPECT_EQ(ReadAsRoot(key), "asked again\n");
}

TEST_F(InstallAndRepairCycle, ImportSendsEveryTypedValueInOneRequest) {
  const std::string home = MakeHome(admin_);
  ASSERT_FALSE(home.empty());
  PasswordTerminal terminal({admin_.password});
  ASSERT_TRUE(terminal.ok());
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>" + Key("n") + "</key><integer>-7</integer>"
      "<key>" + Key("r") + "</key><real>0.5</real>"
      "<key>" + Key("b") + "</key><false/>"
      "<key>" + Key("d") + "</key><data>AP8Q</data>"
      "<key>" + Key("s") + "</key><string>Grüße</string>"
      "</dict></plist>\n";
  std::string failure;
  const std::vector<PrefsRun> runs =
      RunSession(admin_, home, &terminal, {{{"import", "-"}, document}}, &failure);
  ASSERT_EQ(runs.size(), 1u) << failure;
  EXPECT_EQ(runs[0].exit_code, 0) << runs[0].output << terminal.transcript();
  EXPECT_EQ(terminal.prompts(), 1u) << terminal.transcript();
  EXPECT_EQ(ReadAsRoot(Key("n")), "-7\n");
  EXPECT_EQ(ReadAsRoot(Key("r")), "0.5\n");
  EXPECT_EQ(ReadAsRoot(Key("b")), "false\n");
  EXPECT_EQ(ReadAsRoot(Key("d")), "<00ff10>\n");
  EXPECT_EQ(ReadAsRoot(Key("s")), "Grüße\n");
}

// delete removes its keys in one request, a key never stored included; a
// key that cannot be written is refused before anyone is asked.
TEST_F(InstallAndRepairCycle, DeleteRemovesItsKeysAndAnEmptyOrReservedKeyIsRefused) {
  // Each write has keys of its own: one password only with a session-wide
  // grant.
  ASSERT_TRUE(WriteAuthorizationPolicy("admin-group = " + group_ + "\nremember = session\n"));
  const std::string home = MakeHome(admin_);
  ASSERT_FALSE(home.empty());
  ASSERT_TRUE(InstallRepairedCopy(admin_, home));
  PasswordTerminal terminal({admin_.password});
  ASSERT_TRUE(terminal.ok());
  const std::string gone = Key("delete.gone"), kept = Key("delete.kept");
  const std::string spaced = Key("delete.with space");
  std::string failure;
  const std::vector<PrefsRun> runs = RunSession(
      admin_, home, &terminal,
      {{{"write", "", "value"}, ""},
       {{"write", "org.tolvan.sec.KeysToRemove", "value"}, ""},
       {{"write", gone, "1"}, ""},
       {{"write", spaced, "2"}, ""},
       {{"write", kept, "3"}, ""},
       {{"delete", gone, spaced, Key("delete.never")}, ""}},
      &failure);
  ASSERT_EQ(runs.size(), 6u) << failure;
  EXPECT_EQ(runs[0].exit_code, 1) << runs[0].output;
  EXPECT_NE(runs[0].output.find("the key is empty"), std::string::npos) << runs[0].output;
  EXPECT_EQ(runs[1].exit_code, 1) << runs[1].output;
  EXPECT_NE(runs[1].output.find("is reserved"), std::string::npos) << runs[1].output;
  for (size_t i = 2; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].exit_code, 0) << i << ": " << runs[i].output << terminal.transcript();
  }
  EXPECT_EQ(terminal.prompts(), 1u) << terminal.transcript();
  EXPECT_EQ(ReadAsRoot(gone), "");
  EXPECT_EQ(ReadAsRoot(spaced), "");
  EXPECT_EQ(ReadAsRoot(kept), "3\n");
  EXPECT_EQ(ReadAsRoot(""), "");
}

// Refusals end with their own exit codes and a message, and nothing is
// written; the copy is left as installed, unrepaired.
TEST_F(InstallAndRepairCycle, ARefusalIsToldByItsExitCodeAndNothingIsWritten) {
  const std::string agent = scratch_.Track(WriteTestAgent("cancelling-agent", "exit 1\n"));
  ASSERT_FALSE(agent.empty());
  struct Case {
    const char *name;
    ThrowawayUser *user;
    std::string policy;
    std::string answer;  // on the terminal; "" means no terminal
    int exit_code;
    const char *message;
  } cases[] = {
      {"a user outside the admin group", &user_, "admin-group = " + group_ + "\n",
       user_.password, 2, "not authorized"},
      {"an agent that cancels", &admin_, "admin-group = " + group_ + "\nagent = " + agent + "\n",
       "", 3, "cancelled"},
      {"^C at the trampoline's prompt", &admin_, "admin-group = " + group_ + "\n", "\x03", 3,
       "cancelled"},
      // The copy that must repair itself replies why its launch was refused.
      {"no terminal and no agent for the repair", &admin_, "admin-group = " + group_ + "\n", "",
       2, "no one could be asked"},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(WriteAuthorizationPolicy(c.policy));
    const std::string home = MakeHome(*c.user);
    ASSERT_FALSE(home.empty());
    PasswordTerminal terminal({c.answer});
    const std::string key = Key("refused");
    std::string failure;
    const std::vector<PrefsRun> runs = RunSession(
        *c.user, home, c.answer.empty() ? nullptr : &terminal, {{{"write", key, "value"}, ""}},
        &failure);
    ASSERT_EQ(runs.size(), 1u) << c.name << ": " << failure;
    EXPECT_EQ(runs[0].exit_code, c.exit_code) << c.name << ": " << runs[0].output;
    EXPECT_NE(runs[0].output.find(c.message), std::string::npos) << c.name << ": " << runs[0].output;
    EXPECT_EQ(ReadAsRoot(key), "") << c.name;
    EXPECT_EQ(runs[0].copy.st_uid, c.user->uid) << c.name;
    EXPECT_EQ(runs[0].copy.st_mode & 07000, 0u) << c.name;
  }
}

// With a repaired copy the tool replies, and its reply tells the ways the
// right is refused apart, each with the exit code of a refusal; a ^C at the
// prompt is a cancel.
TEST_F(InstallAndRepairCycle, TheToolsReplyTellsWhyTheRightWasRefused) {
  struct Case {
    const char *name;
    ThrowawayUser *user;
    std::string answer;  // on the terminal; "" means no terminal
    int exit_code;
    const char *message;
  } cases[] = {
      {"no terminal and no agent", &admin_, "", 2,
       "no one could be asked (no terminal and no authentication agent); run it from a terminal"},
      {"a wrong password, three times", &admin_, "wrong", 2,
       "not authorized: the authentication failed"},
      {"a user outside the admin group", &user_, user_.password, 2,
       "does not let this user act as administrator"},
      {"^C at the prompt", &admin_, "\x03", 3, "cancelled: the authentication was cancelled"},
      {"^\\ at the prompt", &admin_, "\x1c", 3, "cancelled: the authentication was cancelled"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = MakeHome(*c.user);
    ASSERT_FALSE(home.empty());
    ASSERT_TRUE(InstallRepairedCopy(*c.user, home));
    PasswordTerminal terminal({c.answer});
    ASSERT_TRUE(terminal.ok());
    const std::string key = Key("refused.direct");
    std::string failure;
    const std::vector<PrefsRun> runs = RunSession(
        *c.user, home, c.answer.empty() ? nullptr : &terminal, {{{"write", key, "value"}, ""}},
        &failure);
    ASSERT_EQ(runs.size(), 1u) << failure;
    EXPECT_EQ(runs[0].exit_code, c.exit_code) << runs[0].output << terminal.transcript();
    EXPECT_NE(runs[0].output.find(c.message), std::string::npos) << runs[0].output;
    EXPECT_EQ(ReadAsRoot(key), "");
  }
}

// A user outside the administrators' group is told that they cannot write,
// not that an administrator will be asked; a missing folder is named as
// such, and a refused copy with the folder and the rule that refuse it.
TEST_F(InstallAndRepairCycle, StatusSaysWhyTheUserCannotWriteAndWhyACopyIsRefused) {
  const std::string home = MakeHome(user_);
  ASSERT_FALSE(home.empty());
  const std::string share = home + "/.local/share";
  const std::string folder = share + "/Tolvan";
  ASSERT_EQ(RunProgram({"install", "-d", "-m", "0755", "-o", std::to_string(user_.uid),
                        home + "/.local", share}),
            0);
  std::string failure;
  std::vector<PrefsRun> runs = RunSession(user_, home, nullptr, {{{"status"}, ""}}, &failure);
  ASSERT_EQ(runs.size(), 1u) << failure;
  const std::string &missing = runs[0].output;
  EXPECT_EQ(runs[0].exit_code, 0) << missing;
  EXPECT_NE(missing.find("folder " + folder + " is missing"), std::string::npos) << missing;
  EXPECT_NE(missing.find("this user cannot write: " + user_.name +
                         " is not a member of the administrators' group " + group_),
            std::string::npos)
      << missing;
  EXPECT_EQ(missing.find("an administrator is asked"), std::string::npos) << missing;
  EXPECT_NE(missing.find("authorization: " + user_.name + " is not a member"), std::string::npos)
      << missing;

  // A valid copy in a folder its group may write.
  ASSERT_EQ(RunProgram({"install", "-d", "-m", "0775", "-o", std::to_string(user_.uid), folder}),
            0);
  ASSERT_EQ(RunProgram({"cp", "--preserve=timestamps", TOLVAN_HELPER_PATH, CopyPath(home)}), 0);
  ASSERT_EQ(RunProgram({"chmod", "04555", CopyPath(home)}), 0);
  runs = RunSession(user_, home, nullptr, {{{"status"}, ""}}, &failure);
  ASSERT_EQ(runs.size(), 1u) << failure;
  EXPECT_NE(runs[0].output.find("refused: folder " + folder + " is writable by its group"),
            std::string::npos)
      << runs[0].output;
  EXPECT_NE(runs[0].output.find("in use: none"), std::string::npos) << runs[0].output;
}

// Where polkit runs it judges the trampoline and the tool alike: its rules
// decide without anyone asked, and its text agent asks on the terminal once
// for the whole repair, the repaired copy holding the trampoline's grant.
TEST_F(InstallAndRepairCycle, ThroughPolkitItsRulesDecideAndItsAgentAsksOnceForTheRepair) {
  if (access("/usr/lib/polkit-1/polkitd", X_OK) != 0) GTEST_SKIP() << "polkitd not installed";
  ThrowawayUser allowed;
  ASSERT_TRUE(accounts_.AddUser(ThrowawayAccounts::UniqueName("tvpy"), "unused", "", &allowed));
  PolkitWorld world;
  ASSERT_EQ(world.Start(), "");
  ASSERT_TRUE(world.WriteRules(PolkitAdminRuleFor(admin_) + PolkitRuleFor(user_, "NO") +
                               PolkitRuleFor(allowed, "YES")));
  ASSERT_TRUE(world.StartAuthority());
  std::string failure;

  // status tells a user outside the admin group what polkit will do, not
  // that the policy's group shuts them out.
  std::vector<PrefsRun> runs =
      RunSession(user_, MakeHome(user_), nullptr, {{{"status"}, ""}}, &failure);
  ASSERT_EQ(runs.size(), 1u) << failure;
  EXPECT_NE(runs[0].output.find("authorization: polkit judges"), std::string::npos)
      << runs[0].output;
  EXPECT_NE(runs[0].output.find("any other user is offered to authenticate as one"),
            std::string::npos)
      << runs[0].output;
  EXPECT_NE(runs[0].output.find("every run of tolvan-prefs that writes asks again"),
            std::string::npos)
      << runs[0].output;
  EXPECT_EQ(runs[0].output.find("cannot write"), std::string::npos) << runs[0].output;

  const std::string refused = Key("polkit.refused");
  runs = RunSession(user_, MakeHome(user_), nullptr, {{{"write", refused, "value"}, ""}},
                    &failure);
  ASSERT_EQ(runs.size(), 1u) << failure;
  EXPECT_EQ(runs[0].exit_code, 2) << runs[0].output;
  EXPECT_NE(runs[0].output.find("not authorized"), std::string::npos) << runs[0].output;
  EXPECT_EQ(ReadAsRoot(refused), "");

  // No terminal and no agent: a rule alone grants the repair and the write.
  const std::string granted = Key("polkit.granted");
  const std::string allowed_home = MakeHome(allowed);
  runs = RunSession(allowed, allowed_home, nullptr, {{{"write", granted, "yes"}, ""}}, &failure);
  ASSERT_EQ(runs.size(), 1u) << failure;
  EXPECT_EQ(runs[0].exit_code, 0) << runs[0].output;
  EXPECT_EQ(runs[0].copy.st_mode, mode_t(S_IFREG | 04555)) << "not repaired";
  EXPECT_EQ(ReadAsRoot(granted), "yes\n");

  // The history and a revert are judged by polkit as a write is: the
  // record names the user and polkit, and reverting it puts the value
  // back. A user polkit refuses is shown nothing.
  runs = RunSession(allowed, allowed_home, nullptr,
                    {{{"write", granted, "again"}, ""}, {{"history", granted}, ""}}, &failure);
  ASSERT_EQ(runs.size(), 2u) << failure;
  EXPECT_EQ(runs[1].exit_code, 0) << runs[1].output;
  const std::string newest = runs[1].output.substr(0, runs[1].output.find('\n'));
  EXPECT_NE(newest.find(" " + allowed.name + "(" + std::to_string(allowed.uid) + ") polkit "),
            std::string::npos)
      << runs[1].output;
  EXPECT_NE(newest.find("yes -> again"), std::string::npos) << runs[1].output;
  const std::string id = newest.substr(0, newest.find(' '));
  runs = RunSession(allowed, allowed_home, nullptr, {{{"revert", id}, ""}}, &failure);
  ASSERT_EQ(runs.size(), 1u) << failure;
  EXPECT_EQ(runs[0].exit_code, 0) << runs[0].output;
  EXPECT_EQ(ReadAsRoot(granted), "yes\n");
  runs = RunSession(user_, MakeHome(user_), nullptr, {{{"history"}, ""}}, &failure);
  ASSERT_EQ(runs.size(), 1u) << failure;
  EXPECT_EQ(runs[0].exit_code, 2) << runs[0].output;
  EXPECT_EQ(runs[0].output.find(granted), std::string::npos) << runs[0].output;

  const std::string key = Key("polkit.cycle");
  const std::string home = MakeHome(admin_);
  // ^C at polkit's text agent, asking for the trampoline: a cancel.
  PasswordTerminal interrupted({"\x03"}, "Password: ");
  ASSERT_TRUE(interrupted.ok());
  runs = RunSession(admin_, home, &interrupted, {{{"write", key, "first"}, ""}}, &failure);
  ASSERT_EQ(runs.size(), 1u) << failure;
  EXPECT_EQ(runs[0].exit_code, 3) << runs[0].output << interrupted.transcript();
  EXPECT_NE(runs[0].output.find("cancelled"), std::string::npos) << runs[0].output;

  PasswordTerminal terminal({admin_.password}, "Password: ");
  ASSERT_TRUE(terminal.ok());
  runs = RunSession(admin_, home, &terminal, {{{"write", key, "first"}, ""}}, &failure);
  ASSERT_EQ(runs.size(), 1u) << failure;
  EXPECT_EQ(runs[0].exit_code, 0) << runs[0].output << terminal.transcript();
  EXPECT_EQ(runs[0].copy.st_mode, mode_t(S_IFREG | 04555)) << "not repaired";
  EXPECT_EQ(terminal.prompts(), 1u) << terminal.transcript();
  EXPECT_EQ(ReadAsRoot(key), "first\n");

  // The repaired copy replies polkit's answers, told apart. Polkit keeps no
  // grant past the process that asked: each run asks anew.
  const struct {
    const char *name;
    std::string answer;  // "" means no terminal
    int exit_code;
    const char *message;
  } refusals[] = {
      {"no terminal and no agent", "", 2, "no one could be asked"},
      {"a wrong password", "wrong", 2, "the authentication failed"},
      {"^C", "\x03", 3, "cancelled: the authentication was cancelled"},
  };
  for (const auto &refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    PasswordTerminal asked({refusal.answer}, "Password: ");
    ASSERT_TRUE(asked.ok());
    runs = RunSession(admin_, home, refusal.answer.empty() ? nullptr : &asked,
                      {{{"write", key, "refused"}, ""}}, &failure);
    ASSERT_EQ(runs.size(), 1u) << failure;
    EXPECT_EQ(runs[0].exit_code, refusal.exit_code) << runs[0].output << asked.transcript();
    EXPECT_NE(runs[0].output.find(refusal.message), std::string::npos) << runs[0].output;
    EXPECT_EQ(ReadAsRoot(key), "first\n");
  }

  const std::string records = world.LogRecords();
  EXPECT_NE(records.find("user=\"" + user_.name + "\""), std::string::npos) << records;
  EXPECT_NE(records.find("backend=polkit outcome=denied"), std::string::npos) << records;
  EXPECT_NE(records.find("user=\"" + admin_.name + "\""), std::string::npos) << records;
  EXPECT_NE(records.find("backend=polkit outcome=granted"), std::string::npos) << records;
}

// A home folder on a volume mounted nosuid cannot hold the repaired copy:
// the write says so and nothing is installed or asked.
TEST_F(InstallAndRepairCycle, AHomeMountedNosuidIsToldInWords) {
  const std::string home = MakeHome(admin_);
  ASSERT_FALSE(home.empty());
  const std::string options = "nosuid,mode=0700,uid=" + std::to_string(admin_.uid) +
                              ",gid=" + std::to_string(admin_.gid);
  if (RunProgram({"mount", "-t", "tmpfs", "-o", options, "tolvan-test", home}) != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  PasswordTerminal terminal({admin_.password});
  std::string failure;
  const std::vector<PrefsRun> runs =
      RunSession(admin_, home, &terminal, {{{"write", Key("nosuid"), "value"}, ""}}, &failure);
  EXPECT_EQ(RunProgram({"umount", home}), 0);
  ASSERT_EQ(runs.size(), 1u) << failure;
  EXPECT_EQ(runs[0].exit_code, 4) << runs[0].output;
  EXPECT_NE(runs[0].output.find("cannot hold a set-user-ID program"), std::string::npos)
      << runs[0].output;
  EXPECT_EQ(runs[0].copy.st_ino, 0u);
  EXPECT_EQ(terminal.prompts(), 0u) << terminal.transcript();
}

}  // namespace
}  // namespace tolvan::test
