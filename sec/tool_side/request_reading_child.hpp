// The request read by a process that holds nothing. Before the right is
// asked for, the helper tool hands the request's bytes (already bounded) to
// a child that took the caller's real ids for good, keeps the caller's
// groups, may gain no privilege, runs under the filter of
// request_child_filter.hpp with small limits on memory, processor time and
// file size, parses them, checks them against the command's grammar
// (request_grammar.hpp) and answers the request's canonical form
// (request_encoding.hpp) on a socket, which it then closes. The privileged
// process reads at most kMostEncodedRequestBytes of it within a wall-clock
// bound and decodes the form itself, which holds its own length: it never
// parses the caller's XML.
#ifndef TOLVAN_SEC_REQUEST_READING_CHILD_HPP
#define TOLVAN_SEC_REQUEST_READING_CHILD_HPP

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
inline constexpr std::chrono::milliseconds kRequestChildTime{15000};

// What the child runs: writes the answer for payload to answer, and
// returns its exit status.
using RequestWork = std::function<int(const HeapBuffer &payload, int answer)>;

// The child, started before the request is read so that its start (the
// fork, the identity, the filter) overlaps the reading of the caller's
// authorization and request; it then waits for the request's bytes on its
// socket. Dropped while running, it is ended and reaped.
class RequestReadingChild {
 public:
  explicit RequestReadingChild(RequestWork work) noexcept : work_(std::move(work)) {}

  // Starts the child unless it runs already; noErr, or the errno of a
  // start that failed, which Read then tries again. A child started
  // after the request was read holds a copy of it besides the one it is
  // sent, and that counts against its data limit.
  [[nodiscard]] OSStatus Start() noexcept;

  // Hands payload to the child (started now if it is not yet) and reads
  // its answer until the child closes its end. 0 with *answer set: what the
  // child said, whole or not, which the caller decodes (the form says
  // itself whether it is whole); the child, which may still be ending, is
  // ended and reaped when this is dropped. -50 (the request is malformed)
  // for a child that did not take the request, kept its end open past time
  // or answered more than kMostEncodedRequestBytes. Other statuses: the
  // child could not be started. Once only.
  [[nodiscard]] OSStatus Read(const HeapBuffer &payload, std::chrono::milliseconds time,
                              std::string *answer) noexcept;

 private:
  RequestWork work_;
  Child child_;
  UniqueFd channel_;
};

// Start and Read in one.
[[nodiscard]] OSStatus RunRequestReadingChild(const HeapBuffer &payload, const RequestWork &work,
                                              std::chrono::milliseconds time,
                                              std::string *answer) noexcept;

// What the child does: parses payload as a request frame's, checks it
// against the command's grammar, and writes its canonical form to answer;
// exit status 0, or 1 for a request it refused.
int ReadRequestInChild(const HeapBuffer &payload, int answer) noexcept;

}  // namespace tolvan

#endif
