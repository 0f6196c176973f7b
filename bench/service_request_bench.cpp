// One small write through the helper service against the same write through
// the set-user-ID tool and against the request floor (bench/request_floor.hpp),
// side by side in one run. Run as root, so that the right is granted
// without a password either way.
//
// The service is started as in the tests: systemd-socket-activate accepting
// on <root>/run/tolvan/helper.socket and starting this build's tool per
// connection (systemd itself adds its own start-up per connection, which
// this does not show). The set-user-ID tool is installed in the build's
// system root. Both, and the socket, are removed however the run ends
// (bench/supervised_benchmarks.hpp).
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/request_floor.hpp"
#include "bench/supervised_benchmarks.hpp"
#include "platform/auth/authorization.h"
#include "platform/cf/cf.h"
#include "platform/cf/cf_ref.hpp"
#include "sec/dictionary_channel.h"
#include "sec/app_side/helper_service.hpp"
#include "sec/response_error.h"
#include "tests/support/installed_helper_tool.hpp"
#include "unix/full_transfer.h"

namespace {

using tolvan::CFRef;
using tolvan::bench::FormOfThisProcess;
using tolvan::bench::Median;
using tolvan::bench::SmallRequest;
using tolvan::bench::TimeInTurns;

bool Granted(const CFRef<CFDictionaryRef> &reply) {
  return reply && TolvanSecGetErrorFromResponse(reply.get()) == 0;
}

// The set-user-ID way: the tool started on a socket pair, as the
// application side does.
bool RunSetUserIDTool(const std::string &tool, CFDictionaryRef request) {
  const AuthorizationExternalForm *form = FormOfThisProcess();
  int sockets[2];
  if (form == nullptr || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    return false;
  }
  std::string path = tool;
  char *const argv[] = {path.data(), nullptr};
  const pid_t pid = tolvan::bench::Spawn(path.c_str(), argv, sockets[1], 0, 0);
  close(sockets[1]);
  CFRef<CFDictionaryRef> reply;
  const bool replied = pid > 0 &&
                       TolvanUNIXWrite(sockets[0], form, sizeof *form, nullptr) == 0 &&
                       WriteDictionaryToDescriptor(request, sockets[0]) == 0 &&
                       shutdown(sockets[0], SHUT_WR) == 0 &&
                       CopyDictionaryTranslatingDescriptors(sockets[0], reply.out()) == 0;
  close(sockets[0]);
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  return replied && Granted(reply) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The service's way, as the application side takes it.
bool RunThroughService(CFDictionaryRef request) {
  const AuthorizationExternalForm *form = FormOfThisProcess();
  int error = 0;
  tolvan::UniqueFd connection = tolvan::ConnectToHelperService(&error);
  if (form == nullptr || !connection) return false;
  CFRef<CFDictionaryRef> reply;
  return tolvan::ExchangeWithHelperService(connection.get(), *form, request, &reply) == 0 &&
         Granted(reply);
}

// systemd-socket-activate on the service socket; stopped, and its socket
// removed, when main returns.
class Listener {
 public:
  bool Start() {
    const std::string socket = tolvan::HelperServiceSocketPath();
    tolvan::test::MakeRootOwnedFolders(tolvan::test::SystemRootPath("run/tolvan"));
    unlink(socket.c_str());
    pid_ = fork();
    if (pid_ == 0) {
      const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (quiet >= 0) dup2(quiet, STDERR_FILENO);
      execlp("systemd-socket-activate", "systemd-socket-activate", "--inetd", "--accept", "-l",
             socket.c_str(), TOLVAN_HELPER_PATH, static_cast<char *>(nullptr));
      _exit(127);
    }
    for (int tries = 0; tries < 500 && access(socket.c_str(), F_OK) != 0; ++tries) {
      usleep(10 * 1000);
    }
    usleep(100 * 1000);
    return pid_ > 0 && access(socket.c_str(), F_OK) == 0;
  }
  ~Listener() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    unlink(tolvan::HelperServiceSocketPath().c_str());
  }

 private:
  pid_t pid_ = -1;
};

struct Setup {
  std::string error;
  std::string tool;
  CFRef<CFDictionaryRef> request;
  off_t store_size = 0;
};

Listener &TheListener() {
  static Listener listener;
  return listener;
}

const Setup &TheSetup() {
  static const Setup setup = [] {
    Setup s;
    signal(SIGPIPE, SIG_IGN);
    s.error = tolvan::bench::WhyNoSystemRoot("the tool is installed set-user-ID root");
    if (!s.error.empty()) return s;
    s.tool = tolvan::bench::Installed().Track(
        tolvan::test::InstallHelperTool("tolvan-helper-service-bench"));
    if (s.tool.empty()) {
      s.error = "cannot install the tool";
      return s;
    }
    if (!TheListener().Start()) {
      s.error = "cannot start systemd-socket-activate (Debian package systemd)";
      return s;
    }
    s.request = SmallRequest();
    if (!RunThroughService(s.request.get()) || !RunSetUserIDTool(s.tool, s.request.get())) {
      s.error = "the small request is not served both ways";
      return s;
    }
    struct stat store;
    if (stat(tolvan::bench::StoreFile().c_str(), &store) != 0) {
      s.error = "no store file after the first write";
      return s;
    }
    s.store_size = store.st_size;
    return s;
  }();
  return setup;
}

void BM_ServiceBesideSetUserIDAndFloor(benchmark::State &state) {
  const Setup &setup = TheSetup();
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  const std::function<bool()> steps[] = {
      [&] { return RunThroughService(setup.request.get()); },
      [&] { return RunSetUserIDTool(setup.tool, setup.request.get()); },
      [&] { return tolvan::bench::RunRequestFloor(setup.store_size); }};
  std::vector<double> times[std::size(steps)];
  if (!TimeInTurns(state, steps, times)) return;
  const double service = Median(times[0]);
  const double setuid = Median(times[1]);
  const double floor = Median(times[2]);
  state.counters["service_us"] = service;
  state.counters["setuid_us"] = setuid;
  state.counters["floor_us"] = floor;
  state.counters["service_per_setuid"] = service / setuid;
  state.counters["service_per_floor"] = service / floor;
  state.counters["setuid_per_floor"] = setuid / floor;
}
BENCHMARK(BM_ServiceBesideSetUserIDAndFloor)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Installed and started here, in the process that removes them at the end.
  (void)TheSetup();
  return tolvan::bench::RunBenchmarksInChild();
}
