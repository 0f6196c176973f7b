#include "platform/auth/polkit/polkit_text_agent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/auth/child_preparation.hpp"
#include "platform/auth/process_identity.hpp"
#include "platform/auth/polkit/system_bus.hpp"
#include "platform/base/system_root.hpp"
#include "unix/privilege.hpp"
#include "unix/raised_soft_limit.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::auth {
namespace {

constexpr char kTextAgent[] = "/usr/bin/pkttyagent";
// The agent closes this descriptor once it is registered.
constexpr int kNotifyDescriptor = 3;
constexpr int kRegistrationMilliseconds = 5000;
constexpr int kExecFailedStatus = 127;
constexpr int kEndingPolls = 100;
constexpr int kInterruptPolls = 20;
constexpr long kEndingPollNanoseconds = 10'000'000;

[[noreturn]] void BecomeTextAgent(int notify, uid_t uid, gid_t gid, char *const argv[],
                                  char *const envp[]) {
  ResetSignals();
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
      ::dup2(null, STDERR_FILENO) < 0) {
    ::_exit(kExecFailedStatus);
  }
  if (!PlaceDescriptorOn(notify, kNotifyDescriptor)) ::_exit(kExecFailedStatus);
  CloseDescriptorsFrom(kNotifyDescriptor + 1);
  BecomeUserForGood(uid, gid);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::chdir("/") != 0) {
    ::_exit(kExecFailedStatus);
  }
  ::execve(kTextAgent, argv, envp);
  ::_exit(kExecFailedStatus);
}

// True once the agent closed its end (registered, or ended: the check tells
// which), false when it took too long.
bool WaitForRegistration(int readEnd) {
  struct pollfd wait = {readEnd, POLLIN, 0};
  for (;;) {
    int ready = ::poll(&wait, 1, kRegistrationMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    return ready == 1;
  }
}

}  // namespace

PolkitTextAgent PolkitTextAgent::StartFor(const PolkitSubject &subject) noexcept {
  try {
    ProcStat self;
    if (!ReadSelfStat(&self) || self.terminal == 0) return PolkitTextAgent(-1);
    std::string process =
        std::to_string(subject.pid) + "," + std::to_string(subject.startTime);
    std::string notify = "--notify-fd=" + std::to_string(kNotifyDescriptor);
    std::string bus =
        "DBUS_SYSTEM_BUS_ADDRESS=" + UnixBusAddress(SystemPath("run/dbus/system_bus_socket"));
    char path[] = "PATH=/usr/bin:/bin";
    char locale[] = "LC_ALL=C";
    char processOption[] = "--process";
    char *const argv[] = {const_cast<char *>(kTextAgent), notify.data(), processOption,
                          process.data(), nullptr};
    char *const envp[] = {path, locale, bus.data(), nullptr};
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return PolkitTextAgent(-1);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    const pid_t pid = ForkPastSoftProcessLimit();
    if (pid == 0) BecomeTextAgent(writeEnd.get(), uid, gid, argv, envp);
    if (pid < 0) return PolkitTextAgent(-1);
    writeEnd.reset();
    PolkitTextAgent agent(pid);
    if (!WaitForRegistration(readEnd.get())) return PolkitTextAgent(-1);
    // An agent that ended (it could not register) closed its end too.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) agent.pid_ = -1;
    return agent;
  } catch (...) {
    return PolkitTextAgent(-1);
  }
}

bool PolkitTextAgent::InterruptedByPerson() noexcept {
  if (pid_ <= 0) return false;
  for (int poll = 0; poll < kInterruptPolls; ++poll) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return WIFSIGNALED(status) && WTERMSIG(status) == SIGINT;
    }
    if (done < 0 && errno != EINTR) return false;
    struct timespec nap = {0, kEndingPollNanoseconds};
    ::nanosleep(&nap, nullptr);
  }
  return false;
}

PolkitTextAgent::~PolkitTextAgent() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int poll = 0; poll < kEndingPolls; ++poll) {
    pid_t done = ::waitpid(pid_, nullptr, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) return;
    struct timespec nap = {0, kEndingPollNanoseconds};
    ::nanosleep(&nap, nullptr);
  }
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace tolvan::auth
