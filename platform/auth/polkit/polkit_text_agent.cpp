#include "platform/auth/polkit/polkit_text_agent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "platform/auth/polkit/login_session.hpp"
#include "platform/auth/polkit/polkit_authority.hpp"
#include "platform/auth/polkit/system_bus.hpp"
#include "platform/auth/process_identity.hpp"
#include "platform/base/system_root.hpp"
#include "unix/child_spawn.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::auth {
namespace {

// The agent closes this descriptor once it is registered.
constexpr int kNotifyDescriptor = 3;
constexpr int kRegistrationMilliseconds = 5000;
constexpr int kExecFailedStatus = 127;
constexpr std::chrono::milliseconds kEndingBound{200};

// With /dev/null for its standard descriptors and the pipe it closes once
// registered, as the person: in the tool all three user and group ids set to
// the real user's (asRealUser), in an application its own identity, which it
// cannot change. Unlike the askpass agent it may gain privileges: polkit's
// set-user-ID helper checks the password.
int StartTextAgent(int notify, bool asRealUser, char *const argv[], char *const envp[],
                   Child *child) {
  const ChildDescriptor kept[] = {{notify, kNotifyDescriptor}};
  ChildPlan plan;
  plan.kept = kept;
  if (asRealUser) plan.identity = Identity{.user = ::getuid(), .group = ::getgid()};
  plan.no_new_privileges = false;
  // The helper tool keeps a low soft limit on the user's processes.
  plan.past_soft_process_limit = true;
  plan.failure_status = kExecFailedStatus;
  plan.program = {.path = kPolkitTextAgentPath, .arguments = argv, .environment = envp};
  return SpawnChild(plan, child);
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

PolkitTextAgent PolkitTextAgent::Start(pid_t pid, uint64_t startTime, bool fallback,
                                       bool asRealUser) noexcept {
  try {
    ProcStat self;
    if (!ReadSelfStat(&self) || self.terminal == 0) {
      return PolkitTextAgent(TextAgentFailure::kNoTerminal, 0);
    }
    // Told apart from a start that failed: the child's exec failure is only
    // an exit status.
    if (::access(kPolkitTextAgentPath, X_OK) != 0) {
      return PolkitTextAgent(TextAgentFailure::kMissing, errno);
    }
    std::string process = std::to_string(pid) + "," + std::to_string(startTime);
    std::string notify = "--notify-fd=" + std::to_string(kNotifyDescriptor);
    std::string bus =
        "DBUS_SYSTEM_BUS_ADDRESS=" + UnixBusAddress(SystemPath("run/dbus/system_bus_socket"));
    char path[] = "PATH=/usr/bin:/bin";
    char locale[] = "LC_ALL=C";
    char processOption[] = "--process";
    char fallbackOption[] = "--fallback";
    char *const argv[] = {const_cast<char *>(kPolkitTextAgentPath), notify.data(),
                          processOption, process.data(), fallback ? fallbackOption : nullptr,
                          nullptr};
    char *const envp[] = {path, locale, bus.data(), nullptr};
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return PolkitTextAgent(TextAgentFailure::kNotStarted, errno);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    Child agent;
    const int error = StartTextAgent(writeEnd.get(), asRealUser, argv, envp, &agent);
    if (error != 0) return PolkitTextAgent(TextAgentFailure::kNotStarted, error);
    writeEnd.reset();
    if (!WaitForRegistration(readEnd.get())) return PolkitTextAgent(TextAgentFailure::kTimedOut, 0);
    // An agent that ended (it could not register) closed its end too.
    int ignored;
    (void)agent.WaitAtMost(std::chrono::milliseconds(0), &ignored);
    if (!agent.running()) return PolkitTextAgent(TextAgentFailure::kEndedUnregistered, 0);
    return PolkitTextAgent(std::move(agent));
  } catch (...) {
    return PolkitTextAgent(TextAgentFailure::kNotStarted, ENOMEM);
  }
}

PolkitTextAgent PolkitTextAgent::StartFor(const PolkitSubject &subject) noexcept {
  return Start(subject.pid, subject.startTime, false, true);
}

PolkitTextAgent PolkitTextAgent::StartForThisProcess() noexcept {
  ProcStat self;
  if (!ReadSelfStat(&self)) return PolkitTextAgent(TextAgentFailure::kNotStarted, errno);
  return Start(self.pid, self.startTime, PolkitFindsLoginSessionOfThisProcess(), false);
}

bool PolkitTextAgent::InterruptedByPerson() noexcept {
  int status = 0;
  return agent_.WaitAtMost(kEndingBound, &status) == 0 && WIFSIGNALED(status) &&
         WTERMSIG(status) == SIGINT;
}

}  // namespace tolvan::auth
