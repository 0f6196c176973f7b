// A one-key write by an ordinary caller through the installed helper tool,
// end to end: the request whose right is judged, so the one for which the
// summary child reads the request before the grant. Root's requests
// (tool_request_bench) are granted unjudged and start no child.
//
// The caller is user 65534, granted without a password, so that nothing
// waits on a person while the right is still judged (and its decision
// recorded) at every request. Each write changes the key's value, so every
// save changes the store. Two judges:
//  - by default the own authority, whose policy lets the caller's group
//    change the key without a password (a grant that only a tool that
//    reads the policy's keys knows);
//  - with --authority=polkit, a polkitd of the bench's own on a private
//    bus (tests/support/polkit_world.hpp) whose rule says yes to the caller,
//    the way a desktop grants it, and the way any earlier tool could.
//
// --baseline_tool=<path> (required) names a tool built from another commit
// for the same system root: the two tools take turns in one run and the
// ratio of their medians is reported.
//
// The preparation (the tools installed set-user-ID root, the policy, the
// private polkitd, an empty store) is done as root in the build's system
// root and the bench's own mount namespace, never in "/"; the benchmarks
// then run in a child that has become user 65534, and the parent removes
// the tools, the policy, polkitd and the store however they end.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "bench/own_flags.hpp"
#include "bench/request_floor.hpp"
#include "bench/supervised_benchmarks.hpp"
#include "bench/tool_run.hpp"
#include "platform/cf/cf.h"
#include "tests/support/authorization_accounts.hpp"
#include "tests/support/installed_helper_tool.hpp"
#include "tests/support/polkit_world.hpp"

namespace {

constexpr uid_t kCaller = 65534;
constexpr gid_t kCallersGroup = 65534;

struct Setup {
  std::string error;
  std::string tool;
  std::string baseline;
};

Setup &TheSetup() {
  static Setup setup;
  return setup;
}

// The policy and, under polkit, the authority that grants the caller.
std::string PrepareJudge(bool polkit, tolvan::test::PolkitWorld *world) {
  if (!polkit) {
    const struct group *callers_group = getgrgid(kCallersGroup);
    if (callers_group == nullptr) return "no group 65534";
    return tolvan::test::WriteAuthorizationPolicy(
               std::string("authority = own\nkeys-without-password = ") +
               callers_group->gr_name + ": " + tolvan::bench::kOneKey + "\n")
               ? ""
               : "cannot write the policy";
  }
  const struct passwd *caller = getpwuid(kCaller);
  if (caller == nullptr) return "no user 65534";
  if (access("/usr/lib/polkit-1/polkitd", X_OK) != 0) return "polkitd is not installed";
  std::string why = world->Start();
  if (!why.empty()) return "the private polkitd: " + why;
  if (!world->WriteRules("polkit.addRule(function(action, subject) {\n"
                         "  if (action.id == \"org.tolvan.system.privilege.admin\" && "
                         "subject.user == \"" +
                         std::string(caller->pw_name) +
                         "\") return polkit.Result.YES;\n});\n") ||
      !world->StartAuthority()) {
    return "cannot start the private polkitd";
  }
  return tolvan::test::WriteAuthorizationPolicy("authority = polkit\n")
             ? ""
             : "cannot write the policy";
}

// As root, before the benchmarks' child starts: what the caller cannot do.
std::string Prepare(const std::string &baseline_source, bool polkit,
                    tolvan::test::PolkitWorld *world) {
  std::string why = tolvan::bench::WhyNoSystemRoot("the tools are installed set-user-ID root");
  if (!why.empty()) return why;
  Setup &s = TheSetup();
  s.tool = tolvan::bench::Installed().Track(
      tolvan::test::InstallHelperTool("tolvan-helper-judged"));
  if (s.tool.empty()) return "cannot install the tool";
  if (!baseline_source.empty()) {
    s.baseline = tolvan::bench::Installed().Track(tolvan::test::InstallRootOwnedCopy(
        baseline_source, tolvan::test::ProcessName("tolvan-helper-judged-baseline"), 04555));
    if (s.baseline.empty()) return "cannot install the baseline tool";
  }
  why = PrepareJudge(polkit, world);
  if (!why.empty()) return why;
  tolvan::bench::RemoveStoreFiles();
  return "";
}

bool BecomeCaller() {
  return setgroups(0, nullptr) == 0 && setresgid(kCallersGroup, kCallersGroup, kCallersGroup) == 0 &&
         setresuid(kCaller, kCaller, kCaller) == 0;
}

bool Ready(benchmark::State &state) {
  if (TheSetup().error.empty()) return true;
  state.SkipWithError(TheSetup().error.c_str());
  return false;
}

void BM_JudgedOneKeyChange(benchmark::State &state) {
  if (!Ready(state)) return;
  if (TheSetup().baseline.empty()) {
    state.SkipWithError("--baseline_tool names no tool");
    return;
  }
  tolvan::bench::TimeOneKeyChanges(state, TheSetup().baseline, TheSetup().tool);
}
BENCHMARK(BM_JudgedOneKeyChange)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(10);

}  // namespace

int main(int argc, char **argv) {
  std::string baseline_source;
  bool polkit = false;
  tolvan::bench::TakeOwnFlags(&argc, argv, [&](std::string_view argument) {
    std::string_view value;
    if (tolvan::bench::FlagValue(argument, "--baseline_tool=", &value)) {
      baseline_source = std::string(value);
      return true;
    }
    if (argument != "--authority=polkit") return false;
    polkit = true;
    return true;
  });
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The policy is shared with the tests that judge rights: held until the
  // end, when the lock's release removes it (after the private polkitd is
  // stopped and its namespace undone).
  tolvan::test::AuthorizationSetupLock lock;
  tolvan::test::PolkitWorld world;
  TheSetup().error =
      lock.held() ? Prepare(baseline_source, polkit, &world) : "cannot take the set-up lock";
  const int status = tolvan::bench::RunBenchmarksInChild(BecomeCaller);
  tolvan::bench::RemoveStoreFiles();
  return status;
}
