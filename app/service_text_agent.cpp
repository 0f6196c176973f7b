/*
 * Decides whether a write through the helper service brings polkit's text agent along, and starts
 * it. Afterwards, it turns a refusal into a cancel when the person interrupted the agent.
 * TextAgentUse carries what became of the agent to DescribeTextAgentFailure for the failure words.
 */
#include "app/service_text_agent.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "unix/unique_fd.hpp"

namespace tolvan::app {
namespace {

bool IsAuthenticationRefusal(OSStatus status) {
  return status == kAuthenticationFailedErr || status == errAuthorizationDenied ||
         status == kHelperToolDeniedErr;
}

}  // namespace

bool WriteBringsTextAgent(Judgement::Judge judge, bool has_terminal) {
  return judge == Judgement::kPolkit && has_terminal;
}

bool HasControllingTerminal() {
  // Opening /dev/tty succeeds only with a controlling terminal. O_NOCTTY keeps the open from
  // acquiring one, and UniqueFd closes the descriptor at once.
  return bool(UniqueFd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)));
}

std::optional<auth::PolkitTextAgent> StartTextAgentForServiceWrite(TextAgentUse *use) {
  *use = TextAgentUse();
  // The terminal first: finding the judge asks the system bus.
  if (!HasControllingTerminal()) return std::nullopt;
  if (!WriteBringsTextAgent(FindJudgement().judge, true)) return std::nullopt;
  auth::PolkitTextAgent agent = auth::PolkitTextAgent::StartForThisProcess();
  use->started = agent.running();
  use->failure = agent.failure();
  use->error = agent.failureErrno();
  if (!use->started) return std::nullopt;
  return agent;
}

OSStatus StatusAfterTextAgent(OSStatus status, std::optional<auth::PolkitTextAgent> *agent) {
  // The status passes unchanged unless all three hold: there is an agent, the status is one of the
  // three refusals, and the agent was interrupted.
  if (!*agent || !IsAuthenticationRefusal(status) || !(*agent)->InterruptedByPerson()) {
    return status;
  }
  UniqueFd terminal(::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC));
  // The line break is best effort: with no terminal or a failed write, the cancel is still
  // returned.
  if (terminal) (void)!::write(terminal.get(), "\n", 1);
  return errAuthorizationCanceled;
}

std::string DescribeTextAgentFailure(const TextAgentUse &use) {
  const std::string agent = std::string("polkit's text agent (") + auth::kPolkitTextAgentPath + ")";
  switch (use.failure) {
    case auth::TextAgentFailure::kNone:
    // A missing terminal gives no words here, since DescribeNoOneAsked tells that case itself.
    case auth::TextAgentFailure::kNoTerminal: return "";
    case auth::TextAgentFailure::kMissing:
      return agent + " cannot be run: " + std::strerror(use.error) +
             " (Debian ships it in the package polkitd)";
    case auth::TextAgentFailure::kNotStarted:
      return agent + " could not be started: " + std::strerror(use.error);
    case auth::TextAgentFailure::kEndedUnregistered:
      return agent + " ended before polkit took it as this process's agent";
    case auth::TextAgentFailure::kTimedOut:
      return agent + " was not taken by polkit within 5 seconds";
  }
  return "";
}

}  // namespace tolvan::app
