// One request through the installed helper tool, end to end: the
// application's side from starting the tool to having its reply, the
// durable save included. Run as root, so that the right is granted without
// a password.
//
// Measured against, in the same run:
//  - the floor of bench/request_floor.hpp;
//  - pkexec --version: a privileged launcher that does nothing (skipped when
//    pkexec is not installed).
// And: the small request, and the tool's start-up alone, with 1,024 and with
// 20,000 open-file slots inherited; a 1 MiB request of 20,000 pairs, with the tool's peak resident
// memory and, where this machine lets a caller's hard limit stand, the
// smallest data limit under which it is still served.
// It installs the tool in the build's system root (never in "/"), and
// removes it however the run ends (bench/supervised_benchmarks.hpp).
//
// With --baseline_tool=<path> (a tool built from another commit for the
// same system root), that tool takes its turns beside this build's in the
// interleaved request and the start-up, in a one-key write and the 1 MiB
// request, and in a one-key write that changes the key each time (a journal
// record at every save), so a change is measured against what it changes
// in one run.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/request_floor.hpp"
#include "bench/supervised_benchmarks.hpp"
#include "bench/own_flags.hpp"
#include "bench/tool_run.hpp"
#include "platform/auth/authorization.h"
#include "platform/cf/cf.h"
#include "platform/cf/cf_ref.hpp"
#include "sec/dictionary_channel.h"
#include "sec/response_error.h"
#include "unix/tool_data_limit.hpp"
#include "tests/support/installed_helper_tool.hpp"
#include "tool/perform_command.h"
#include "unix/full_transfer.h"

extern char **environ;

namespace {

using tolvan::CFRef;
using tolvan::bench::FormOfThisProcess;
using tolvan::bench::FrameOf;
using tolvan::bench::Median;
using tolvan::bench::OneKeyRequest;
using tolvan::bench::Run;
using tolvan::bench::RunTool;
using tolvan::bench::SmallRequest;
using tolvan::bench::Spawn;
using tolvan::bench::StoreFile;
using tolvan::bench::TimeInTurns;
using tolvan::bench::ToolRequest;

constexpr int kLargePairs = 20000;

// 20,000 string pairs whose frame is as close to 1 MiB as fits.
std::string LargeFrame() {
  std::string best;
  for (int value_length = 1;; ++value_length) {
    auto request = CFRef<CFMutableDictionaryRef>::Adopt(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    const std::string filler(size_t(value_length), 'v');
    for (int i = 0; i < kLargePairs; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "large.%05d", i);
      auto key_string = CFRef<CFStringRef>::Adopt(
          CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8));
      auto value = CFRef<CFStringRef>::Adopt(
          CFStringCreateWithCString(nullptr, filler.c_str(), kCFStringEncodingUTF8));
      CFDictionarySetValue(request.get(), key_string.get(), value.get());
    }
    std::string frame = FrameOf(request.get());
    if (frame.size() - 4 > size_t(kDictionaryFrameMaxLength)) return best;
    best = std::move(frame);
  }
}

// The --baseline_tool argument, or empty.
std::string &BaselineToolSource() {
  static std::string source;
  return source;
}

struct Setup {
  std::string error;
  ToolRequest small;
  ToolRequest baseline;  // the small request to the baseline tool, if any
  ToolRequest large;
  ToolRequest one_key;
  off_t store_size = 0;
};

const Setup &TheSetup() {
  static const Setup setup = [] {
    Setup s;
    // A tool that ends early must show as a failed run, not end the bench.
    signal(SIGPIPE, SIG_IGN);
    s.error = tolvan::bench::WhyNoSystemRoot("the tool is installed set-user-ID root");
    if (!s.error.empty()) return s;
    s.small.tool =
        tolvan::bench::Installed().Track(tolvan::test::InstallHelperTool("tolvan-helper-bench"));
    if (s.small.tool.empty()) {
      s.error = "cannot install the tool";
      return s;
    }
    if (FormOfThisProcess() == nullptr) {
      s.error = "cannot make an authorization";
      return s;
    }
    s.small.frame = FrameOf(SmallRequest().get());
    if (!BaselineToolSource().empty()) {
      s.baseline = s.small;
      s.baseline.tool = tolvan::bench::Installed().Track(tolvan::test::InstallRootOwnedCopy(
          BaselineToolSource(), tolvan::test::ProcessName("tolvan-helper-baseline"), 04555));
      if (s.baseline.tool.empty()) {
        s.error = "cannot install the baseline tool";
        return s;
      }
    }
    s.large = s.small;
    s.large.frame = LargeFrame();
    s.one_key = s.small;
    s.one_key.frame = FrameOf(OneKeyRequest().get());
    // A store that holds only the small request's pairs, as in normal use.
    unlink(StoreFile().c_str());
    if (!RunTool(s.small).served) {
      s.error = "the tool does not serve the small request";
      return s;
    }
    struct stat store;
    if (stat(StoreFile().c_str(), &store) != 0) {
      s.error = "no store file after a request";
      return s;
    }
    s.store_size = store.st_size;
    return s;
  }();
  return setup;
}

bool Ready(benchmark::State &state) {
  if (!TheSetup().error.empty()) {
    state.SkipWithError(TheSetup().error.c_str());
    return false;
  }
  return true;
}

bool RunFloor() { return tolvan::bench::RunRequestFloor(TheSetup().store_size); }

constexpr char kPkexec[] = "/usr/bin/pkexec";

bool RunPkexecVersion() {
  static const int null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
  char program[sizeof kPkexec];
  std::memcpy(program, kPkexec, sizeof kPkexec);
  char version[] = "--version";
  char *const argv[] = {program, version, nullptr};
  pid_t pid = Spawn(program, argv, null_device, 0, 0);
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  return status == 0;
}

bool RunSmall(rlim_t open_files) { return RunTool(TheSetup().small, open_files).served; }

bool HasBaseline() { return !TheSetup().baseline.tool.empty(); }

bool RunBaseline() { return !HasBaseline() || RunTool(TheSetup().baseline, 1024).served; }

// The tool's start-up alone: everything up to the refusal of a bad
// argument (process preparation, the driver's path lookup), nothing read.
bool RunStartUp(const std::string &installed, rlim_t open_files) {
  static const int null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
  std::string tool = installed;
  char bogus[] = "--bogus";
  char *const argv[] = {tool.data(), bogus, nullptr};
  pid_t pid = Spawn(tool.c_str(), argv, null_device, open_files, 0);
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

template <typename Step>
void Repeat(benchmark::State &state, Step step) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    if (!step()) {
      state.SkipWithError("the run failed");
      return;
    }
  }
}

void BM_SmallRequest(benchmark::State &state) {
  const rlim_t open_files = rlim_t(state.range(0));
  Repeat(state, [open_files] { return RunSmall(open_files); });
}
BENCHMARK(BM_SmallRequest)->Arg(1024)->Arg(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Floor(benchmark::State &state) { Repeat(state, RunFloor); }
BENCHMARK(BM_Floor)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PkexecVersion(benchmark::State &state) {
  if (access(kPkexec, X_OK) != 0) {
    state.SkipWithError("pkexec is not installed");
    return;
  }
  Repeat(state, RunPkexecVersion);
}
BENCHMARK(BM_PkexecVersion)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Interleaved(benchmark::State &state) {
  if (!Ready(state)) return;
  const bool with_pkexec = access(kPkexec, X_OK) == 0;
  const std::function<bool()> steps[] = {
      [] { return RunSmall(1024); }, [] { return RunSmall(20000); }, RunFloor,
      [with_pkexec] { return !with_pkexec || RunPkexecVersion(); }, RunBaseline};
  std::vector<double> times[std::size(steps)];
  if (!TimeInTurns(state, steps, times)) return;
  const double tool = Median(times[0]);
  const double floor = Median(times[2]);
  state.counters["tool_us"] = tool;
  state.counters["tool_20000_slots_us"] = Median(times[1]);
  state.counters["floor_us"] = floor;
  state.counters["tool_per_floor"] = tool / floor;
  state.counters["slots_20000_per_1024"] = Median(times[1]) / tool;
  if (with_pkexec) {
    state.counters["pkexec_us"] = Median(times[3]);
    state.counters["tool_per_pkexec"] = tool / Median(times[3]);
  }
  if (HasBaseline()) {
    state.counters["baseline_us"] = Median(times[4]);
    state.counters["baseline_per_floor"] = Median(times[4]) / floor;
    state.counters["tool_per_baseline"] = tool / Median(times[4]);
  }
}
BENCHMARK(BM_Interleaved)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);

// The start-up alone, without the disk, with 1,024 and 20,000 slots in turn.
void BM_StartUpSlots(benchmark::State &state) {
  if (!Ready(state)) return;
  const std::function<bool()> steps[] = {
      [] { return RunStartUp(TheSetup().small.tool, 1024); },
      [] { return RunStartUp(TheSetup().small.tool, 20000); },
      [] { return !HasBaseline() || RunStartUp(TheSetup().baseline.tool, 1024); }};
  std::vector<double> times[std::size(steps)];
  if (!TimeInTurns(state, steps, times)) return;
  state.counters["start_up_us"] = Median(times[0]);
  state.counters["start_up_20000_slots_us"] = Median(times[1]);
  state.counters["slots_20000_per_1024"] = Median(times[1]) / Median(times[0]);
  if (HasBaseline()) {
    state.counters["baseline_start_up_us"] = Median(times[2]);
    state.counters["start_up_per_baseline"] = Median(times[0]) / Median(times[2]);
  }
}
BENCHMARK(BM_StartUpSlots)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2);

// The smallest data limit (in steps of 128 KiB) under which the tool still
// serves the request, into an empty store or into one that already holds
// its pairs. Found where a caller's lower hard limit stands (root without
// CAP_SYS_RESOURCE); 0 where the tool raises it itself, which shows as a
// request served under a limit of 1 MiB; -1 when not served under the
// tool's own limit.
struct LimitSearch {
  long smallest_kib = 0;
  int failed_with_reply = 0;   // the command's status says what ran short
  int failed_without_reply = 0;  // a clean exit status, no reply
  int killed = 0;              // ended by a signal: not clean
};

LimitSearch SmallestDataLimit(const ToolRequest &request, bool into_empty_store) {
  constexpr rlim_t kStep = 128 << 10;
  LimitSearch search;
  auto served_under = [&](rlim_t limit) {
    unlink(StoreFile().c_str());
    if (!into_empty_store) RunTool(request);
    const Run run = RunTool(request, 0, limit);
    if (!run.served) {
      if (WIFSIGNALED(run.wait_status)) {
        ++search.killed;
      } else if (run.replied) {
        ++search.failed_with_reply;
      } else {
        ++search.failed_without_reply;
      }
    }
    return run.served;
  };
  if (served_under(1 << 20)) return search;
  rlim_t limit = rlim_t(tolvan::kToolDataLimit);
  if (!served_under(limit)) {
    search.smallest_kib = -1;
    return search;
  }
  // Down to where the run fails, and a little further, to see how it fails.
  while (limit > kStep && served_under(limit - kStep)) limit -= kStep;
  for (rlim_t below = limit - 2 * kStep; below > 3 * kStep && below + 8 * kStep > limit; below -= kStep) {
    served_under(below);
  }
  search.smallest_kib = long(limit >> 10);
  return search;
}

// Into a store that holds none of its pairs (the file is removed before
// each run). The data limits it needs, into such a store and into one that
// already holds all of them (which the save re-reads and merges), are
// reported as counters.
void BM_LargeRequest(benchmark::State &state) {
  if (!Ready(state)) return;
  Run run;
  for (auto _ : state) {
    state.PauseTiming();
    unlink(StoreFile().c_str());
    state.ResumeTiming();
    run = RunTool(TheSetup().large);
    if (!run.served) {
      const std::string error = "1 MiB request not served under the tool's limits (wait status " +
                                std::to_string(run.wait_status) + ", command status " +
                                std::to_string(run.command_status) + ")";
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.counters["frame_bytes"] = double(TheSetup().large.frame.size() - 4);
  state.counters["peak_resident_KiB"] = double(run.peak_resident_kib);
  const LimitSearch empty = SmallestDataLimit(TheSetup().large, true);
  const LimitSearch overwrite = SmallestDataLimit(TheSetup().large, false);
  state.counters["data_limit_needed_KiB"] = double(empty.smallest_kib);
  state.counters["overwrite_data_limit_needed_KiB"] = double(overwrite.smallest_kib);
  state.counters["below_limit_failed_with_reply"] =
      double(empty.failed_with_reply + overwrite.failed_with_reply);
  state.counters["below_limit_failed_without_reply"] =
      double(empty.failed_without_reply + overwrite.failed_without_reply);
  state.counters["below_limit_killed"] = double(empty.killed + overwrite.killed);
  // Root's records of every 1 MiB request stay past the history's bound:
  // left, a few runs made the build's history gigabytes that every test
  // reading it then walked.
  tolvan::bench::RemoveStoreFiles();
}
BENCHMARK(BM_LargeRequest)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// This build's tool beside the other build's, in turns: a one-key write
// that changes the key, into the store the 1 MiB request leaves, and the
// 1 MiB request into an empty store.
void BM_BeforeAndAfter(benchmark::State &state) {
  if (!Ready(state)) return;
  if (TheSetup().baseline.tool.empty()) {
    state.SkipWithError("--baseline_tool names no tool");
    return;
  }
  const auto with_tool = [](ToolRequest request, const std::string &tool) {
    request.tool = tool;
    return request;
  };
  // Each one-key write changes the key (the two write different values in
  // turns): with one value, the second tool's write found it written and
  // was timed saving no change.
  ToolRequest one_after = TheSetup().one_key;
  one_after.frame = FrameOf(OneKeyRequest(CFSTR("Hallo")).get());
  const ToolRequest one_before = with_tool(TheSetup().one_key, TheSetup().baseline.tool);
  const ToolRequest large_after = TheSetup().large;
  const ToolRequest large_before = with_tool(TheSetup().large, TheSetup().baseline.tool);
  const auto large = [](const ToolRequest &request) {
    unlink(StoreFile().c_str());
    return RunTool(request).served;
  };
  const std::function<bool()> steps[] = {
      [&] { return RunTool(one_before).served; }, [&] { return RunTool(one_after).served; },
      [&] { return large(large_before); }, [&] { return large(large_after); }};
  std::vector<double> times[std::size(steps)];
  if (!TimeInTurns(state, steps, times)) return;
  state.counters["one_key_before_us"] = Median(times[0]);
  state.counters["one_key_after_us"] = Median(times[1]);
  state.counters["one_key_after_per_before"] = Median(times[1]) / Median(times[0]);
  state.counters["1MiB_before_us"] = Median(times[2]);
  state.counters["1MiB_after_us"] = Median(times[3]);
  state.counters["1MiB_after_per_before"] = Median(times[3]) / Median(times[2]);
  // The 1 MiB request against a one-key write into the store it leaves.
  state.counters["1MiB_per_one_key_before"] = Median(times[2]) / Median(times[0]);
  state.counters["1MiB_per_one_key_after"] = Median(times[3]) / Median(times[1]);
  tolvan::bench::RemoveStoreFiles();
}
BENCHMARK(BM_BeforeAndAfter)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(10);

// This build's tool beside the other build's, in turns: a one-key write
// that changes the key each time, so that every save of a tool that keeps
// a journal leaves a record, into a store of a few keys.
void BM_OneKeyChange(benchmark::State &state) {
  if (!Ready(state)) return;
  if (TheSetup().baseline.tool.empty()) {
    state.SkipWithError("--baseline_tool names no tool");
    return;
  }
  unlink(StoreFile().c_str());
  tolvan::bench::TimeOneKeyChanges(state, TheSetup().baseline.tool, TheSetup().one_key.tool);
  tolvan::bench::RemoveStoreFiles();
}
BENCHMARK(BM_OneKeyChange)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(10);

}  // namespace

int main(int argc, char **argv) {
  tolvan::bench::TakeOwnFlags(&argc, argv, [](std::string_view argument) {
    std::string_view value;
    if (!tolvan::bench::FlagValue(argument, "--baseline_tool=", &value)) return false;
    BaselineToolSource() = std::string(value);
    return true;
  });
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Installed here, in the process that removes it at the end.
  (void)TheSetup();
  const int status = tolvan::bench::RunBenchmarksInChild();
  tolvan::bench::RemoveStoreFiles();
  return status;
}
