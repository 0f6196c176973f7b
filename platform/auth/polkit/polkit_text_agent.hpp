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
#ifndef TOLVAN_PLATFORM_AUTH_POLKIT_POLKIT_TEXT_AGENT_HPP
#define TOLVAN_PLATFORM_AUTH_POLKIT_POLKIT_TEXT_AGENT_HPP

#include <utility>

#include "platform/auth/polkit/polkit_authority.hpp"
#include "unix/child_spawn.hpp"

namespace tolvan::auth {

class PolkitTextAgent {
 public:
  // Starts the agent for subject when the calling process has a controlling
  // terminal, and waits (up to 5 s) until it has registered. A holder that
  // holds nothing when there is no terminal or the agent cannot start; the
  // check then finds no agent and polkit's answer stands. Call with the
  // effective user id lowered to the real user's.
  [[nodiscard]] static PolkitTextAgent StartFor(const PolkitSubject &subject) noexcept;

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
  PolkitTextAgent() noexcept = default;
  explicit PolkitTextAgent(Child agent) noexcept : agent_(std::move(agent)) {}

  Child agent_;
};

}  // namespace tolvan::auth

#endif
