// One granted request for the admin right, three ways, side by side in one
// run: judged by polkit under a rule that says YES, polkit's own launcher
// (`pkexec true`) under the same rule, and the own authority with a valid
// timestamp. Polkit runs on a private bus in a mount namespace of this
// program (tests/support/polkit_world.hpp). Run as root:
//   build/bench/polkit_bench [rounds]
// Each round runs a batch of each way in turn, each in a fresh process of a
// throwaway user; the table gives the median time of one request.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/auth/own/session_scope.hpp"
#include "platform/auth/own/timestamp_store.hpp"
#include "platform/auth/system_root_as_root.hpp"
#include "tests/support/authorization_accounts.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/polkit_world.hpp"
#include "tests/support/user_session.hpp"

namespace tolvan::test {
namespace {

constexpr int kBatch = 20;

double NowMicroseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

// Runs body kBatch times in a child prepared by prepare; the time of one
// run in microseconds, or a negative number when a run failed.
double TimeBatch(const std::function<bool()> &prepare, const std::function<bool()> &body) {
  ChildOutcome outcome = RunInChild(
      [&]() -> std::string {
        if (!prepare()) return "-1";
        const double start = NowMicroseconds();
        for (int i = 0; i < kBatch; ++i) {
          if (!body()) return "-2";
        }
        return std::to_string((NowMicroseconds() - start) / kBatch);
      },
      120);
  return outcome.finished ? std::atof(outcome.report.c_str()) : -3;
}

bool RunPkexecTrue() {
  pid_t pid = fork();
  if (pid == 0) {
    char *const argv[] = {const_cast<char *>("pkexec"), const_cast<char *>("/bin/true"), nullptr};
    char *const envp[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
    execve("/usr/bin/pkexec", argv, envp);
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

int Run(int rounds) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "run as root: starts a bus and polkitd of its own\n");
    return 1;
  }
  AuthorizationSetupLock lock;
  PolkitWorld world;
  ThrowawayAccounts accounts;
  ThrowawayUser user;
  const std::string group = ThrowawayAccounts::UniqueName("tvbg");
  // pkexec's own action, read before the private actions folder hides the
  // machine's, and put beside ours.
  const std::string pkexecActions = "/usr/share/polkit-1/actions/org.freedesktop.policykit.policy";
  std::ifstream pkexecFile(pkexecActions, std::ios::binary);
  const std::string pkexecAction((std::istreambuf_iterator<char>(pkexecFile)),
                                 std::istreambuf_iterator<char>());
  const std::string started = world.Start();
  if (!started.empty() || pkexecAction.empty() ||
      !WriteRootOwnedFile(pkexecActions, pkexecAction) || !accounts.AddGroup(group) ||
      !accounts.AddUser(ThrowawayAccounts::UniqueName("tvbu"), "Bench-pw", group, &user) ||
      !WriteTestPamService()) {
    std::fprintf(stderr, "set-up failed: %s\n", started.c_str());
    return 1;
  }
  const std::string rules =
      "polkit.addRule(function(action, subject) {\n"
      "  if ((action.id == \"org.tolvan.system.privilege.admin\" ||\n"
      "       action.id == \"org.freedesktop.policykit.exec\") && subject.user == \"" +
      user.name + "\") return polkit.Result.YES;\n});\n";
  if (!world.WriteRules(rules) || !world.StartAuthority()) {
    std::fprintf(stderr, "polkitd did not start\n");
    return 1;
  }
  const auto asUser = [&] { return BecomeUser(user); };
  const auto asUserOnly = [&] { return BecomeUser(user, false); };
  // A session of its own, remembered as authenticated, as after a first
  // password within the last five minutes.
  const auto withTimestamp = [&] {
    auth::SessionScope scope;
    if (setsid() < 0 || !auth::CurrentSessionScope(user.uid, &scope)) return false;
    if (!auth::AsRootAtSystemRoot(RootOperation::kWriteTimestamps, [&](int root) {
          auth::RememberGrant(root, scope, auth::BootClockNow(), auth::ApprovedItems());
        })) {
      return false;
    }
    return BecomeUser(user);
  };
  const auto request = [] { return RequestAdminRight(kAsk) == errAuthorizationSuccess; };
  const std::string polkitPolicy = "admin-group = " + group + "\nauthority = polkit\n";
  // The timestamp above is bound to nothing: it lets off any request of the
  // session only where the policy remembers for the whole session.
  const std::string ownPolicy =
      "admin-group = " + group + "\nauthority = own\nremember = session\n";

  std::vector<double> polkit, pkexec, own;
  for (int round = 0; round < rounds; ++round) {
    if (!WriteAuthorizationPolicy(polkitPolicy)) return 1;
    polkit.push_back(TimeBatch(asUser, request));
    pkexec.push_back(TimeBatch(asUserOnly, RunPkexecTrue));
    if (!WriteAuthorizationPolicy(ownPolicy)) return 1;
    own.push_back(TimeBatch(withTimestamp, request));
  }
  unlink(SystemRootPath("etc/tolvan/authorization").c_str());
  for (const auto *series : {&polkit, &pkexec, &own}) {
    if (*std::min_element(series->begin(), series->end()) < 0) {
      std::fprintf(stderr, "a request was not granted\n");
      return 1;
    }
  }
  const double base = Median(polkit);
  std::printf("%d rounds of %d requests each; median time of one request\n", rounds, kBatch);
  std::printf("| way | microseconds | per polkit request |\n|---|---|---|\n");
  std::printf("| Tolvan judged by polkit (YES rule) | %.0f | 1.00 |\n", base);
  std::printf("| pkexec true (same rule) | %.0f | %.2f |\n", Median(pkexec),
              Median(pkexec) / base);
  std::printf("| Tolvan, own authority, valid timestamp | %.0f | %.2f |\n", Median(own),
              Median(own) / base);
  return 0;
}

}  // namespace
}  // namespace tolvan::test

int main(int argc, char **argv) {
  return tolvan::test::Run(argc > 1 ? std::max(1, std::atoi(argv[1])) : 10);
}
