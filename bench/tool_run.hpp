// One request through an installed helper tool, as the application sends
// it: the tool started on a socket with this process's external form, the
// frame written, the reply read and the tool waited for.
#ifndef TOLVAN_BENCH_TOOL_RUN_HPP
#define TOLVAN_BENCH_TOOL_RUN_HPP

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/request_floor.hpp"
#include "platform/auth/authorization.h"
#include "platform/cf/cf.h"
#include "platform/cf/cf_ref.hpp"
#include "sec/dictionary_channel.h"
#include "sec/response_error.h"
#include "unix/full_transfer.h"

namespace tolvan::bench {

struct Run {
  bool served = false;
  bool replied = false;
  OSStatus command_status = -1;
  int wait_status = 0;
  long peak_resident_kib = 0;
};

struct ToolRequest {
  std::string tool;
  std::string frame;  // length word and payload, sent with one write
};

inline std::string FrameOf(CFDictionaryRef request) {
  auto xml = CFRef<CFDataRef>::Adopt(CFPropertyListCreateXMLData(kCFAllocatorDefault, request));
  if (!xml) return "";
  uint32_t word = htonl(uint32_t(CFDataGetLength(xml.get())));
  std::string frame(reinterpret_cast<const char *>(&word), sizeof word);
  frame.append(reinterpret_cast<const char *>(CFDataGetBytePtr(xml.get())),
               size_t(CFDataGetLength(xml.get())));
  return frame;
}

inline Run RunTool(const ToolRequest &request, rlim_t open_files = 0, rlim_t data_limit = 0) {
  Run run;
  const AuthorizationExternalForm *form = FormOfThisProcess();
  int sockets[2];
  if (form == nullptr || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    return run;
  }
  std::string tool = request.tool;
  char *const argv[] = {tool.data(), nullptr};
  pid_t pid = Spawn(tool.c_str(), argv, sockets[1], open_files, data_limit);
  close(sockets[1]);
  CFRef<CFDictionaryRef> reply;
  if (pid > 0 &&
      TolvanUNIXWrite(sockets[0], form, sizeof *form, nullptr) == 0 &&
      TolvanUNIXWrite(sockets[0], request.frame.data(), request.frame.size(), nullptr) == 0 &&
      shutdown(sockets[0], SHUT_WR) == 0 &&
      CopyDictionaryTranslatingDescriptors(sockets[0], reply.out()) == 0) {
    run.replied = true;
    run.command_status = TolvanSecGetErrorFromResponse(reply.get());
    run.served = run.command_status == 0;
  }
  close(sockets[0]);
  struct rusage usage = {};
  if (pid > 0) wait4(pid, &run.wait_status, 0, &usage);
  run.served = run.served && WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0;
  run.peak_resident_kib = usage.ru_maxrss;
  return run;
}

// One pair, the key a one-key write changes.
inline constexpr char kOneKey[] = "bench.greeting";

inline CFRef<CFDictionaryRef> OneKeyRequest(CFStringRef greeting = CFSTR("Hello")) {
  const auto key =
      CFRef<CFStringRef>::Adopt(CFStringCreateWithCString(nullptr, kOneKey, kCFStringEncodingUTF8));
  const void *keys[] = {key.get()};
  const void *values[] = {greeting};
  return CFRef<CFDictionaryRef>::Adopt(CFDictionaryCreate(
      nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

// A one-key write that changes the value each time, so that every save
// changes the store, by baseline's tool and by tool in turns; their medians
// and the ratio as the benchmark's counters.
inline void TimeOneKeyChanges(benchmark::State &state, const std::string &baseline,
                              const std::string &tool) {
  const std::string greetings[] = {FrameOf(OneKeyRequest(CFSTR("Hello")).get()),
                                   FrameOf(OneKeyRequest(CFSTR("Hallo")).get())};
  size_t writes = 0;
  const auto change = [&](const std::string &which) {
    return RunTool({which, greetings[writes++ % 2]}).served;
  };
  const std::function<bool()> steps[] = {[&] { return change(baseline); },
                                         [&] { return change(tool); }};
  std::vector<double> times[std::size(steps)];
  if (!TimeInTurns(state, steps, times)) return;
  state.counters["before_us"] = Median(times[0]);
  state.counters["after_us"] = Median(times[1]);
  state.counters["after_per_before"] = Median(times[1]) / Median(times[0]);
}

}  // namespace tolvan::bench

#endif
