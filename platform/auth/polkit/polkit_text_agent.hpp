// Polkit's own text agent (pkttyagent) for the process that asked, on the
// judging process's controlling terminal: how a terminal program, an SSH
// session or a server running polkitd authenticates when no agent answers
// for the subject. It is started only after polkit found no agent (a
// challenge to an interactive check), so a desktop session's agent keeps
// precedence; it registers for the subject process alone (polkit uses a
// "fallback" agent only for a subject in a login session, which a server
// may not have). Polkit - its rules, its administrators, its PAM service and
// its kept grants - stays the only judge: its "not authorized" after the
// agent asked is final.
//
// It runs as the real user (all three user and group ids), with the
// terminal it opens itself (/dev/tty), /dev/null on its standard
// descriptors, and an environment of its own naming the same bus socket as
// the judgement. Unlike the askpass agent it may gain privileges: polkit's
// set-user-ID helper checks the password.
//
// An application whose request goes to the helper service starts it for
// itself before it sends the request (StartForThisProcess): the service's
// copy has no terminal of the caller's to start it on, and polkit, asked by
// the copy about this process, finds the agent registered for it.
#ifndef TOLVAN_PLATFORM_AUTH_POLKIT_POLKIT_TEXT_AGENT_HPP
#define TOLVAN_PLATFORM_AUTH_POLKIT_POLKIT_TEXT_AGENT_HPP

#include <sys/types.h>

#include <cstdint>
#include <utility>

#include "unix/child_spawn.hpp"

namespace tolvan::auth {

struct PolkitSubject;

// Where Debian's polkitd puts it.
inline constexpr char kPolkitTextAgentPath[] = "/usr/bin/pkttyagent";

// Why no agent runs.
enum class TextAgentFailure {
  kNone,
  // The process has no controlling terminal to ask on.
  kNoTerminal,
  // /usr/bin/pkttyagent is not there (Debian ships it in polkitd) or may not
  // be run; errno says which.
  kMissing,
  // It could not be started; errno says why.
  kNotStarted,
  // It ended before it registered (polkitd refused it or does not answer).
  kEndedUnregistered,
  // It did not register within the bound.
  kTimedOut,
};

class PolkitTextAgent {
 public:
  // Starts the agent for subject when the calling process has a controlling
  // terminal, and waits (up to 5 s) until it has registered. A holder that
  // holds nothing when there is no terminal or the agent cannot start; the
  // check then finds no agent and polkit's answer stands. Call with the
  // effective user id lowered to the real user's.
  [[nodiscard]] static PolkitTextAgent StartFor(const PolkitSubject &subject) noexcept;

  // The agent for this very process, as this process's user, on its
  // controlling terminal, registered as a fallback when polkit finds a login
  // session for the process (login_session.hpp), so that the session's own
  // agent, where one runs, still asks; registered for the process alone
  // otherwise, since polkit consults a fallback only within a session.
  // Waits as StartFor does.
  [[nodiscard]] static PolkitTextAgent StartForThisProcess() noexcept;

  // Why a holder holds nothing (kNone while the agent runs or before it was
  // ever started), and the errno of kMissing and kNotStarted.
  [[nodiscard]] TextAgentFailure failure() const noexcept { return failure_; }
  [[nodiscard]] int failureErrno() const noexcept { return failure_errno_; }

  PolkitTextAgent(PolkitTextAgent &&other) noexcept = default;
  PolkitTextAgent &operator=(PolkitTextAgent &&) = delete;
  PolkitTextAgent(const PolkitTextAgent &) = delete;
  PolkitTextAgent &operator=(const PolkitTextAgent &) = delete;
  // Ends the agent (SIGTERM, then SIGKILL after a second) and reaps it: the
  // handle's own ending.
  ~PolkitTextAgent() = default;

  [[nodiscard]] bool running() const noexcept { return agent_.running(); }

  // Whether the person ended the agent with the terminal's interrupt (^C)
  // at its prompt, which polkit reports only as "not authorized": the
  // agent died of SIGINT. Waits up to 200 ms for it to end.
  [[nodiscard]] bool InterruptedByPerson() noexcept;

 private:
  explicit PolkitTextAgent(Child agent) noexcept : agent_(std::move(agent)) {}
  PolkitTextAgent(TextAgentFailure failure, int error) noexcept
      : failure_(failure), failure_errno_(error) {}

  // The agent registered for pid (whose start time is startTime): the
  // holder of StartFor and StartForThisProcess.
  static PolkitTextAgent Start(pid_t pid, uint64_t startTime, bool fallback,
                               bool asRealUser) noexcept;

  Child agent_;
  TextAgentFailure failure_ = TextAgentFailure::kNone;
  int failure_errno_ = 0;
};

}  // namespace tolvan::auth

#endif
