// What the request reading child costs the helper tool, step by step, in
// turns in one run: the request read in this process (the parse, the check
// and the canonical form), a bare fork of this process that exits at once
// and is waited for (the floor of any child that does not share this
// process's memory), a child through the same plan that answers a form
// made beforehand (the fork, the preparation, the confinement and the
// wait), and the whole RunRequestReadingChild with the real work; then the
// decoding of the form, which is what the privileged process does instead
// of a parse. door_us is what the plan and the wait add to the bare fork.
// The request is the small one of bench/request_floor.hpp.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/request_floor.hpp"
#include "platform/base/heap_buffer.hpp"
#include "platform/cf/cf_ref.hpp"
#include "sec/tool_side/request_encoding.hpp"
#include "sec/tool_side/request_reading_child.hpp"

namespace {

using tolvan::HeapBuffer;
using tolvan::bench::Median;
using tolvan::bench::TimeInTurns;

const char kRequest[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n\t<key>Greeting</key>\n\t<string>Hello</string>\n"
    "\t<key>Volume</key>\n\t<integer>7</integer>\n</dict>\n</plist>\n";

HeapBuffer RequestPayload() {
  HeapBuffer payload = HeapBuffer::Allocate(sizeof kRequest - 1);
  std::memcpy(payload.data(), kRequest, sizeof kRequest - 1);
  return payload;
}

// The child's work in this process, its answer written to a pipe nobody
// reads but this process.
bool ReadHere(const HeapBuffer &payload) {
  int ends[2];
  if (::pipe(ends) != 0) return false;
  const bool read = tolvan::ReadRequestInChild(payload, ends[1]) == 0;
  ::close(ends[0]);
  ::close(ends[1]);
  return read;
}

void BM_RequestChildSteps(benchmark::State &state) {
  const HeapBuffer payload = RequestPayload();
  std::string wire;
  if (tolvan::RunRequestReadingChild(payload, tolvan::ReadRequestInChild,
                                     tolvan::kRequestChildTime, &wire) != noErr) {
    state.SkipWithError("the child does not read the request");
    return;
  }
  const std::string canonical = wire;
  const std::function<bool()> steps[] = {
      [&] { return ReadHere(payload); },
      [] {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        int status = 0;
        return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status);
      },
      [&] {
        // A child that answers a form made beforehand: the door and the wait alone.
        return tolvan::RunRequestReadingChild(
                   payload,
                   [&](const HeapBuffer &, int answer) {
                     return ::write(answer, canonical.data(), canonical.size()) ==
                                    static_cast<ssize_t>(canonical.size())
                                ? 0
                                : 1;
                   },
                   tolvan::kRequestChildTime, &wire) == noErr;
      },
      [&] {
        return tolvan::RunRequestReadingChild(payload, tolvan::ReadRequestInChild,
                                              tolvan::kRequestChildTime, &wire) == noErr;
      },
      [&] {
        tolvan::CFRef<CFDictionaryRef> request;
        return tolvan::DecodeRequest(canonical, request.out()) == noErr;
      },
  };
  std::vector<double> times[std::size(steps)];
  if (!TimeInTurns(state, steps, times)) return;
  state.counters["read_us"] = Median(times[0]);
  state.counters["fork_us"] = Median(times[1]);
  state.counters["empty_child_us"] = Median(times[2]);
  state.counters["child_us"] = Median(times[3]);
  state.counters["decode_us"] = Median(times[4]);
  state.counters["door_us"] = Median(times[2]) - Median(times[1]);
}
BENCHMARK(BM_RequestChildSteps)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
