// Polkit's text agent that tolvan-prefs brings along when its write goes to
// the helper service and polkit judges: the service's copy asks polkit
// about this process, and where no agent of a session answers for it,
// polkit's text agent registered for this process asks on this terminal,
// as the set-user-ID tool's own start of it would (docs/service.md,
// "Authentication through the service").
#ifndef TOLVAN_APP_SERVICE_TEXT_AGENT_HPP
#define TOLVAN_APP_SERVICE_TEXT_AGENT_HPP

#include <optional>
#include <string>

#include "app/judgement_finding.hpp"
#include "platform/auth/polkit/polkit_text_agent.hpp"
#include "platform/base/tolvan_status.h"

namespace tolvan::app {

// What became of the agent for one write, for the words of its failure.
struct TextAgentUse {
  // It ran, registered, while the write was judged.
  bool started = false;
  // Why it did not (kNone: it was not needed), with the errno of a start
  // that failed.
  auth::TextAgentFailure failure = auth::TextAgentFailure::kNone;
  int error = 0;
};

// Only polkit is asked about this process from outside it, and only a
// terminal can hold the prompt; root is never asked.
bool WriteBringsTextAgent(Judgement::Judge judge, bool has_terminal);

// Whether this process has a controlling terminal.
bool HasControllingTerminal();

// Started, and registered, when the decision says so for a write through
// the service: nothing otherwise. use records either way.
std::optional<auth::PolkitTextAgent> StartTextAgentForServiceWrite(TextAgentUse *use);

// After the write: a ^C at the agent's prompt ends the agent, and polkit
// tells the copy only "not authorized", which it replies as a failed or
// refused authentication. The agent's ending tells a cancel apart; the
// terminal then gets a line break, since the prompt's line ends with the
// ^C. status, or the cancel it stands for.
OSStatus StatusAfterTextAgent(OSStatus status, std::optional<auth::PolkitTextAgent> *agent);

// Why the agent did not run, in words ("" when it was not needed).
std::string DescribeTextAgentFailure(const TextAgentUse &use);

}  // namespace tolvan::app

#endif
