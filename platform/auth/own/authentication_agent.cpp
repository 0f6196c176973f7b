#include "platform/auth/own/authentication_agent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "unix/child_spawn.hpp"
#include "unix/privilege.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::auth {
namespace {

constexpr char kAgentPath[] = "PATH=/usr/bin:/bin";
constexpr char kAgentLocale[] = "LC_ALL=C";
constexpr int kExecFailedStatus = 127;
// How long an agent past its time has to end once asked, before it is
// killed.
constexpr std::chrono::milliseconds kEndingGrace{200};

int64_t NowMilliseconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// The person's own program, as the person: all three user and group ids
// (so it cannot get root back), the groups it has already, no way to gain
// privileges, and nothing of ours but the pipe on its standard output.
int StartAgent(int output, const char *program, char *const argv[], char *const envp[],
               Child *child) {
  ChildPlan plan;
  plan.standard = {kNullDevice, output, kNullDevice};
  plan.identity = Identity{.user = ActingUser(), .group = ActingGroup()};
  // The helper tool keeps a low soft limit on the user's processes.
  plan.past_soft_process_limit = true;
  plan.failure_status = kExecFailedStatus;
  plan.program = {.path = program, .arguments = argv, .environment = envp};
  return SpawnChild(plan, child);
}

enum class ReadOutcome { kEnded, kTooLong, kFailed };

// Reads the agent's output up to its end or its first newline, until the
// deadline.
ReadOutcome ReadAnswer(int fd, int64_t deadline, SecretBuffer *answer, size_t *length) {
  size_t filled = 0;
  for (;;) {
    int64_t remaining = deadline - NowMilliseconds();
    if (remaining <= 0) return ReadOutcome::kFailed;
    struct pollfd wait = {fd, POLLIN, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(remaining));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ReadOutcome::kFailed;
    // Past the capacity one more byte tells an answer that just fits from
    // one that is too long.
    char extra = 0;
    bool full = filled == SecretBuffer::kCapacity;
    ssize_t got = full ? ::read(fd, &extra, 1)
                       : ::read(fd, answer->data() + filled, SecretBuffer::kCapacity - filled);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return ReadOutcome::kFailed;
    if (got == 0 || (full && extra == '\n')) break;
    if (full) return ReadOutcome::kTooLong;
    filled += static_cast<size_t>(got);
    // Only the first line is the answer; what follows need not be waited for.
    if (std::memchr(answer->data(), '\n', filled) != nullptr) break;
  }
  *length = filled;
  return ReadOutcome::kEnded;
}

void KeepFirstLine(SecretBuffer *answer, size_t length) {
  const char *newline = static_cast<const char *>(std::memchr(answer->data(), '\n', length));
  size_t kept = newline != nullptr ? static_cast<size_t>(newline - answer->data()) : length;
  std::memset(answer->data() + kept, 0, length - kept);
  answer->SetLength(kept);
}

}  // namespace

AskOutcome AskAgent(const char *program, unsigned timeoutSeconds, const char *prompt,
                    const Account &account, SecretBuffer *answer) {
  std::string home = "HOME=" + account.home;
  std::string user = "USER=" + account.name;
  std::string logname = "LOGNAME=" + account.name;
  char *const envp[] = {const_cast<char *>(kAgentPath), const_cast<char *>(kAgentLocale),
                        home.data(), user.data(), logname.data(), nullptr};
  char *const argv[] = {const_cast<char *>(program), const_cast<char *>(prompt), nullptr};

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return AskOutcome::kUnavailable;
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  const int64_t deadline = NowMilliseconds() + static_cast<int64_t>(timeoutSeconds) * 1000;
  Child agent;
  if (StartAgent(writeEnd.get(), program, argv, envp, &agent) != 0) {
    return AskOutcome::kUnavailable;
  }
  writeEnd.reset();

  size_t length = 0;
  ReadOutcome read = ReadAnswer(readEnd.get(), deadline, answer, &length);
  // A finished read leaves the agent to exit within its time; otherwise,
  // or past its time, it is ended.
  int status = 0;
  const std::chrono::milliseconds left(deadline - NowMilliseconds());
  const bool exited = read == ReadOutcome::kEnded && agent.WaitAtMost(left, &status) == 0;
  if (!exited) (void)agent.End(kEndingGrace, &status);
  if (read == ReadOutcome::kTooLong) {
    answer->Wipe();
    return AskOutcome::kTooLong;
  }
  if (!exited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    answer->Wipe();
    return AskOutcome::kCancelled;
  }
  KeepFirstLine(answer, length);
  return AskOutcome::kAnswered;
}

}  // namespace tolvan::auth
