#include "sec/tool_side/request_reading_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "platform/cf/cf_ref.hpp"
#include "sec/dictionary_channel.h"
#include "sec/channel/dictionary_frame.hpp"
#include "sec/tool_side/request_encoding.hpp"
#include "sec/tool_side/request_grammar.hpp"
#include "sec/tool_side/request_child_filter.hpp"
#include "unix/child_spawn.hpp"
#include "unix/full_transfer.h"
#include "unix/privilege.hpp"
#include "unix/tool_data_limit.hpp"

namespace tolvan {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChannelDescriptor = 3;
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

// Reads the child's answer until it closes its end, within the deadline:
// at most kMostEncodedRequestBytes; false for more, for a read that fails
// and for a child that keeps its end open past the deadline. A small answer
// is in the socket whole by the time the first wake-up comes; a large one
// is taken as it comes, since the socket holds less than it.
bool ReadAnswer(int fd, Clock::time_point deadline, std::string *answer) {
  answer->clear();
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      if (answer->size() + static_cast<size_t>(got) > kMostEncodedRequestBytes) return false;
      answer->append(chunk, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd wait = {fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

// Hands the request over: its length (host order), then its bytes, within
// the deadline; false when the child does not take them.
bool SendRequest(int fd, const HeapBuffer &payload, Clock::time_point deadline) {
  const uint32_t length = static_cast<uint32_t>(payload.size());
  const struct iovec parts[] = {{const_cast<uint32_t *>(&length), sizeof length},
                                {payload.data(), payload.size()}};
  size_t sent = 0;
  const size_t total = sizeof length + payload.size();
  while (sent < total) {
    struct iovec rest[2];
    size_t count = 0;
    size_t skip = sent;
    for (const struct iovec &part : parts) {
      if (skip >= part.iov_len) {
        skip -= part.iov_len;
        continue;
      }
      rest[count++] = {static_cast<char *>(part.iov_base) + skip, part.iov_len - skip};
      skip = 0;
    }
    struct msghdr message = {};
    message.msg_iov = rest;
    message.msg_iovlen = count;
    const ssize_t wrote = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote > 0) {
      sent += static_cast<size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd wait = {fd, POLLOUT, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

// In the child: the request as SendRequest sends it, no longer than a
// frame's payload may be.
bool ReceiveRequest(int fd, HeapBuffer *payload) {
  uint32_t length = 0;
  if (TolvanUNIXRead(fd, &length, sizeof length, nullptr) != 0 ||
      length > uint32_t(kDictionaryFrameMaxLength)) {
    return false;
  }
  *payload = HeapBuffer::Allocate(length);
  return payload->data() != nullptr &&
         TolvanUNIXRead(fd, payload->data(), length, nullptr) == 0;
}

}  // namespace

OSStatus RequestReadingChild::Start() noexcept {
  if (child_.running()) return noErr;
  try {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return errno;
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    const ChildDescriptor kept[] = {{theirs.get(), kChannelDescriptor}};
    ChildLimit limits[kLimitCount];
    ClampLimits(limits);
    ChildPlan plan;
    plan.kept = kept;
    plan.limits = limits;
    // The caller's ids for good (whom the tool acts for: a service's caller
    // is not its real user), and the groups it came with. The caller may
    // stop the child; Read waits for it no longer than its time.
    plan.identity = Identity{ActingUser(), ActingGroup(), std::nullopt};
    plan.failure_status = kChildFailed;
    // The tool's own soft limit on processes counts every process of the
    // caller's; a desktop user past it must still be able to write.
    plan.past_soft_process_limit = true;
    plan.confine = [] { return ConfineToReadingAndWriting(); };
    plan.run = [this] {
      HeapBuffer payload;
      if (!ReceiveRequest(kChannelDescriptor, &payload)) return kChildFailed;
      return work_(payload, kChannelDescriptor);
    };
    Child child;
    const int error = SpawnChild(plan, &child);
    if (error != 0) return error;
    child_ = std::move(child);
    channel_ = std::move(ours);
    return noErr;
  } catch (const std::bad_alloc &) {
    return memFullErr;
  }
}

OSStatus RequestReadingChild::Read(const HeapBuffer &payload, std::chrono::milliseconds time,
                                  std::string *answer) noexcept {
  const OSStatus error = Start();
  if (error != noErr) return error;
  try {
    const Clock::time_point deadline = Clock::now() + time;
    const bool sent = SendRequest(channel_.get(), payload, deadline) &&
                      ::shutdown(channel_.get(), SHUT_WR) == 0;
    const bool read = sent && ReadAnswer(channel_.get(), deadline, answer);
    channel_.reset();
    // The child closed its end: what it wrote is all it will say, and the
    // form says itself whether it is whole. Its own end (its memory given
    // back) is not waited for here: it is ended and reaped when this is
    // dropped, after the request.
    if (read) return noErr;
    int status = 0;
    (void)child_.End(std::chrono::milliseconds(0), &status);
    return paramErr;
  } catch (const std::bad_alloc &) {
    int status = 0;
    (void)child_.End(std::chrono::milliseconds(0), &status);
    return memFullErr;
  }
}

OSStatus RunRequestReadingChild(const HeapBuffer &payload, const RequestWork &work,
                                std::chrono::milliseconds time, std::string *answer) noexcept {
  RequestReadingChild child(work);
  return child.Read(payload, time, answer);
}

int ReadRequestInChild(const HeapBuffer &payload, int answer) noexcept {
  CFRef<CFDictionaryRef> request;
  if (ParseFramePayload(payload, request.out()) != noErr || CheckRequest(request.get()) != noErr) {
    return 1;
  }
  std::string canonical;
  if (EncodeRequest(request.get(), &canonical) != noErr) return 1;
  const bool written = TolvanUNIXWrite(answer, canonical.data(), canonical.size(), nullptr) == noErr;
  // The tool reads until this end, rather than until this process's.
  ::close(answer);
  return written ? 0 : 1;
}

}  // namespace tolvan
