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

#include "platform/auth/process_identity.hpp"
#include "platform/auth/polkit/system_bus.hpp"
#include "platform/base/system_root.hpp"
#include "unix/child_spawn.hpp"
#include "unix/privilege.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::auth {
namespace {

constexpr char kTextAgent[] = "/usr/bin/pkttyagent";
// The agent closes this descriptor once it is registered.
constexpr int kNotifyDescriptor = 3;
constexpr int kRegistrationMilliseconds = 5000;
constexpr int kExecFailedStatus = 127;
constexpr std::chrono::milliseconds kEndingBound{200};

// As the person (all three user and group ids, the groups it has already),
// with /dev/null for its standard descriptors and the pipe it closes once
// registered. Unlike the askpass agent it may gain privileges: polkit's
// set-user-ID helper checks the password.
int StartTextAgent(int notify, char *const argv[], char *const envp[], Child *child) {
  const ChildDescriptor kept[] = {{notify, kNotifyDescriptor}};
  ChildPlan plan;
  plan.kept = kept;
  plan.identity = Identity{.user = ActingUser(), .group = ActingGroup()};
  plan.no_new_privileges = false;
  // The helper tool keeps a low soft limit on the user's processes.
  plan.past_soft_process_limit = true;
  plan.failure_status = kExecFailedStatus;
  plan.program = {.path = kTextAgent, .arguments = argv, .environment = envp};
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

PolkitTextAgent PolkitTextAgent::StartFor(const PolkitSubject &subject) noexcept {
  try {
    ProcStat self;
    if (!ReadSelfStat(&self) || self.terminal == 0) return PolkitTextAgent();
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
    if (::pipe2(ends, O_CLOEXEC) != 0) return PolkitTextAgent();
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    Child agent;
    if (StartTextAgent(writeEnd.get(), argv, envp, &agent) != 0) return PolkitTextAgent();
    writeEnd.reset();
    if (!WaitForRegistration(readEnd.get())) return PolkitTextAgent();
    // An agent that ended (it could not register) closed its end too.
    int ignored;
    (void)agent.WaitAtMost(std::chrono::milliseconds(0), &ignored);
    return PolkitTextAgent(std::move(agent));
  } catch (...) {
    return PolkitTextAgent();
  }
}

bool PolkitTextAgent::InterruptedByPerson() noexcept {
  int status = 0;
  return agent_.WaitAtMost(kEndingBound, &status) == 0 && WIFSIGNALED(status) &&
         WTERMSIG(status) == SIGINT;
}

}  // namespace tolvan::auth
