#include "sec/summary_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/auth/change_summary.hpp"
#include "sec/request_summary.hpp"
#include "sec/summary_child_filter.hpp"
#include "unix/child_spawn.hpp"
#include "unix/full_transfer.h"
#include "unix/tool_data_limit.hpp"

namespace tolvan {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAnswerDescriptor = 3;
constexpr int kChildFailed = 125;
constexpr rlim_t kCpuSeconds = 2;
// The parse of a 1 MiB request needs about what the tool's own data limit
// allows; the address space is bounded apart from that, where the
// sanitizers leave it to bound.
#ifdef TOLVAN_ADDRESS_SANITIZER_BUILD
constexpr rlim_t kAddressSpace = RLIM_INFINITY;
#else
constexpr rlim_t kAddressSpace = rlim_t(1) << 30;
#endif

const ChildLimit kLimits[] = {
    {RLIMIT_AS, kAddressSpace, kAddressSpace},
    {RLIMIT_DATA, kToolDataLimit, kToolDataLimit},
    // SIGXCPU at the soft limit, SIGKILL a second later.
    {RLIMIT_CPU, kCpuSeconds, kCpuSeconds + 1},
    {RLIMIT_FSIZE, 0, 0},
    {RLIMIT_CORE, 0, 0},
};
constexpr size_t kLimitCount = sizeof kLimits / sizeof kLimits[0];

// The limits, none above what the caller's hard limits already allow: the
// child has no privilege to raise one, and a caller's tighter limit stands.
void ClampLimits(ChildLimit (&limits)[kLimitCount]) {
  for (size_t i = 0; i < kLimitCount; ++i) {
    limits[i] = kLimits[i];
    struct rlimit current;
    if (::getrlimit(limits[i].resource, &current) != 0) continue;
    limits[i].hard = std::min(limits[i].hard, current.rlim_max);
    limits[i].soft = std::min(limits[i].soft, limits[i].hard);
  }
}

// Reads the answer until the child closes its end, at most
// kMostSummaryBytes and until the deadline; false for more, for a read
// that fails, and for a deadline passed.
bool ReadAnswer(int fd, Clock::time_point deadline, std::string *wire) {
  char buffer[auth::kMostSummaryBytes + 1];
  size_t filled = 0;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd wait = {fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::read(fd, buffer + filled, sizeof buffer - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    filled += static_cast<size_t>(got);
    if (filled > auth::kMostSummaryBytes) return false;
  }
  wire->assign(buffer, filled);
  return true;
}

}  // namespace

OSStatus RunSummaryChild(const HeapBuffer &payload, const SummaryWork &work,
                         std::chrono::milliseconds time, std::string *wire) noexcept {
  try {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    const ChildDescriptor kept[] = {{writeEnd.get(), kAnswerDescriptor}};
    ChildLimit limits[kLimitCount];
    ClampLimits(limits);
    ChildPlan plan;
    plan.kept = kept;
    plan.limits = limits;
    // The caller's real ids for good, and the groups it came with.
    plan.identity = Identity{::getuid(), ::getgid(), std::nullopt};
    plan.failure_status = kChildFailed;
    // The tool's own soft limit on processes counts every process of the
    // caller's; a desktop user past it must still be able to write.
    plan.past_soft_process_limit = true;
    plan.confine = [] { return ConfineToReadingAndWriting(); };
    // The answer is closed as soon as it is written, so that this process
    // reads it while the child's memory is still being taken down.
    plan.run = [&] {
      const int status = work(payload, kAnswerDescriptor);
      ::close(kAnswerDescriptor);
      return status;
    };
    const Clock::time_point deadline = Clock::now() + time;
    Child child;
    const int error = SpawnChild(plan, &child);
    if (error != 0) return error;
    writeEnd.reset();
    std::string answer;
    const bool read = ReadAnswer(readEnd.get(), deadline, &answer);
    int status = 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (!read || child.WaitAtMost(std::max(left, std::chrono::milliseconds(0)), &status) != 0) {
      (void)child.End(std::chrono::milliseconds(0), &status);
      return paramErr;
    }
    auth::ChangeSummary summary;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !auth::DecodeChangeSummary(answer, &summary)) {
      return paramErr;
    }
    *wire = std::move(answer);
    return noErr;
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

int SummarizeRequestInChild(const HeapBuffer &payload, int answer) noexcept {
  std::string wire;
  if (SummarizeRequestPayload(payload, &wire) != noErr) return 1;
  return TolvanUNIXWrite(answer, wire.data(), wire.size(), nullptr) == noErr ? 0 : 1;
}

}  // namespace tolvan
