// The request read by a process that holds nothing. Before the right is
// asked for, the helper tool hands the request's bytes (already bounded) to
// a child that took the caller's real ids for good, keeps the caller's
// groups, may gain no privilege, runs under the filter of
// summary_child_filter.hpp with small limits on memory, processor time and
// file size, and answers the summary's wire form (platform/auth/
// change_summary.hpp) on a socket. The privileged process reads at most
// kMostSummaryBytes of it within a wall-clock bound, and believes it only
// when the child then ended with status 0 and the bytes read as one
// summary.
#ifndef TOLVAN_SEC_SUMMARY_CHILD_HPP
#define TOLVAN_SEC_SUMMARY_CHILD_HPP

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "platform/base/heap_buffer.hpp"
#include "platform/base/tolvan_status.h"
#include "unix/child_spawn.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan {

// A parse of the largest request takes a few milliseconds of CPU, and the
// CPU limit ends a child that computes for longer; this wall-clock bound is
// for a child that sleeps. It is wide because a loaded machine (sixty-four
// requests at once on two cores) stretches a few milliseconds of CPU into
// seconds, and a busy machine must not turn good requests into malformed
// ones. The tool holds nothing shared while it waits.
inline constexpr std::chrono::milliseconds kSummaryChildTime{15000};

// What the child runs: writes the answer for payload to answer, and
// returns its exit status.
using SummaryWork = std::function<int(const HeapBuffer &payload, int answer)>;

// The child, started before the request is read so that its start (the
// fork, the identity, the filter) overlaps the reading of the caller's
// authorization and request; it then waits for the request's bytes on its
// socket. Dropped while running, it is ended and reaped.
class SummaryChild {
 public:
  explicit SummaryChild(SummaryWork work) noexcept : work_(std::move(work)) {}

  // Starts the child unless it runs already; noErr, or the errno of a
  // start that failed, which Summarize then tries again. A child started
  // after the request was read holds a copy of it besides the one it is
  // sent, and that counts against its data limit.
  [[nodiscard]] OSStatus Start() noexcept;

  // Hands payload to the child (started now if it is not yet) and reads
  // its answer. 0 with *wire set, or -50 (the request is malformed) for a
  // request the child could not summarize and for a child that failed in
  // any way: it crashed or was killed, did not take the request, took
  // longer than time, answered too much or something that does not read,
  // or ended with another status. Other statuses: the child could not be
  // started. Once only.
  [[nodiscard]] OSStatus Summarize(const HeapBuffer &payload, std::chrono::milliseconds time,
                                   std::string *wire) noexcept;

 private:
  SummaryWork work_;
  Child child_;
  UniqueFd channel_;
};

// Start and Summarize in one.
[[nodiscard]] OSStatus RunSummaryChild(const HeapBuffer &payload, const SummaryWork &work,
                                       std::chrono::milliseconds time, std::string *wire) noexcept;

// The helper tool's summary child: sec/request_summary.hpp's
// SummarizeRequestPayload, the answer written to answer; exit status 0, or
// 1 for a request that names no change it could summarize.
int SummarizeRequestInChild(const HeapBuffer &payload, int answer) noexcept;

}  // namespace tolvan

#endif
