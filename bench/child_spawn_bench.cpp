// Starting a child through the door (unix/child_spawn) beside the bare
// vfork+exec of the request floor (bench/request_floor.hpp), both running
// /bin/true on one end of a socket pair and reaped, in turns. The door's
// plan is the application's for the helper tool (sec/app_side/execute_request.cpp):
// the cost of its preparation (signals reset, descriptors placed and the
// rest closed) is door_us - floor_us.
//
// Then, with 512 MiB of this process's memory touched, the same plan beside
// one that stops it from borrowing memory (it states this process's own
// identity, so it forks): what vfork saves a large application.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/request_floor.hpp"
#include "unix/child_spawn.hpp"

extern char **environ;

namespace {

using tolvan::bench::Median;
using tolvan::bench::TimeInTurns;

char kProgram[] = "/bin/true";
char *const kArguments[] = {kProgram, nullptr};

struct Pair {
  tolvan::UniqueFd ours;
  tolvan::UniqueFd theirs;
};

bool MakePair(Pair *pair) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  pair->ours.reset(ends[0]);
  pair->theirs.reset(ends[1]);
  return true;
}

bool RunFloor() {
  Pair pair;
  if (!MakePair(&pair)) return false;
  const pid_t pid = tolvan::bench::Spawn(kProgram, kArguments, pair.theirs.get(), 0, 0);
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  return status == 0;
}

bool RunDoor(bool own_identity) {
  Pair pair;
  if (!MakePair(&pair)) return false;
  tolvan::ChildPlan plan;
  plan.standard = {pair.theirs.get(), pair.theirs.get(), tolvan::kParentsOwn};
  plan.program = {.path = kProgram, .arguments = kArguments, .environment = environ};
  plan.no_new_privileges = false;
  plan.death_signal = 0;
  plan.directory = nullptr;
  if (own_identity) plan.identity = tolvan::Identity{.user = getuid(), .group = getgid()};
  tolvan::Child child;
  int status = -1;
  return tolvan::SpawnChild(plan, &child) == 0 && child.Wait(&status) == 0 && status == 0;
}

void BM_DoorBesideFloor(benchmark::State &state) {
  const std::function<bool()> steps[] = {RunFloor, [] { return RunDoor(false); }};
  std::vector<double> times[std::size(steps)];
  if (!TimeInTurns(state, steps, times)) return;
  state.counters["floor_us"] = Median(times[0]);
  state.counters["door_us"] = Median(times[1]);
  state.counters["door_per_floor"] = Median(times[1]) / Median(times[0]);
}
BENCHMARK(BM_DoorBesideFloor)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2);

void BM_LargeParent(benchmark::State &state) {
  std::vector<char> memory(size_t(512) << 20);
  std::memset(memory.data(), 1, memory.size());
  const std::function<bool()> steps[] = {[] { return RunDoor(false); },
                                         [] { return RunDoor(true); }};
  std::vector<double> times[std::size(steps)];
  if (!TimeInTurns(state, steps, times)) return;
  benchmark::DoNotOptimize(memory.data());
  state.counters["borrowing_us"] = Median(times[0]);
  state.counters["forking_us"] = Median(times[1]);
  state.counters["forking_per_borrowing"] = Median(times[1]) / Median(times[0]);
}
BENCHMARK(BM_LargeParent)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
