// The words for a failed request: a tool that replied is reported by its
// answer; one that ended without a reply only by how it ended, never as a
// verdict it did not give.
#include "app/request_failure.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

namespace tolvan::app {
namespace {

// Builds a wait status the way the Linux wait macros read a normal exit, with the exit code in
// bits 8 to 15 and the low bits zero: Exited(2) is 512. A raw SIGKILL (9) passed in its place
// reads as death by signal 9.
constexpr int Exited(int status) { return status << 8; }

// Builds an outcome that failed at the exchange step. replied says whether the tool answered
// before it ended. reaped says whether its wait_status is known: the "not started" case has
// neither, and carries only the errno ENOENT.
RequestOutcome ToolOutcome(OSStatus status, bool replied, bool reaped, int wait_status) {
  RequestOutcome outcome;
  outcome.failed_step = RequestStep::kExchange;
  outcome.status = status;
  outcome.ending.replied = replied;
  outcome.ending.reaped = reaped;
  outcome.ending.wait_status = wait_status;
  return outcome;
}

// The same status code must read differently depending on ending.replied. Without a reply,
// kHelperToolDeniedErr may only report the exit status, never "needs an administrator". With a
// reply it gives that verdict and never "without a reply".
TEST(RequestFailure, AToolWithoutAReplyIsToldByHowItEndedAndOneThatRepliedByItsAnswer) {
  // said must appear somewhere in the message and not_said nowhere, so each case both checks a
  // phrase and forbids the phrase that belongs to the other branch.
  struct Case {
    const char *name;
    RequestOutcome outcome;
    const char *said;
    const char *not_said;
  } cases[] = {
      {"no reply, exit 2 (a copy that left after its launch was granted)",
       ToolOutcome(kHelperToolDeniedErr, false, true, Exited(2)),
       "the helper tool ended without a reply, with exit status 2 (its code for \"not authorized\")",
       "needs an administrator"},
      {"no reply, exit 3", ToolOutcome(kHelperToolCancelledErr, false, true, Exited(3)),
       "without a reply, with exit status 3 (its code for \"cancelled\")",
       "the authentication was cancelled"},
      {"no reply, exit 0", ToolOutcome(kHelperToolInternalErr, false, true, Exited(0)),
       "without a reply, with exit status 0; the preferences may not have been saved", "(its code"},
      {"no reply, killed", ToolOutcome(kHelperToolInternalErr, false, true, SIGKILL),
       "the helper tool ended by signal 9 without a reply", "exit status"},
      {"a reply, exit 2", ToolOutcome(kHelperToolDeniedErr, true, true, Exited(2)),
       "not authorized: changing the machine-wide preferences needs an administrator",
       "without a reply"},
      {"a reply, exit 3", ToolOutcome(kHelperToolCancelledErr, true, true, Exited(3)),
       "cancelled: the authentication was cancelled", "without a reply"},
      {"not started", ToolOutcome(ENOENT, false, false, 0), "cannot run the helper tool: ",
       "without a reply"},
      // The three refusals a reply tells apart.
      {"denied by policy", ToolOutcome(errAuthorizationDenied, true, true, Exited(0)),
       "does not let this user act as administrator", "password"},
      {"no one asked", ToolOutcome(errAuthorizationInteractionNotAllowed, true, true, Exited(0)),
       "no one could be asked (no terminal and no authentication agent); run it from a terminal",
       "policy"},
      {"authentication failed", ToolOutcome(kAuthenticationFailedErr, true, true, Exited(0)),
       "not authorized: the authentication failed", "policy"},
      {"past the history rate", ToolOutcome(kPreferencesHistoryRateErr, true, true, Exited(0)),
       "refused: this user has added as much to the history of changes within the last hour or "
       "day",
       "could not save"},
      {"at the history's space bound", ToolOutcome(kPreferencesHistoryFullErr, true, true, Exited(0)),
       "refused: the history of changes is at its space bound (history-space)", "could not save"},
  };
  // SCOPED_TRACE tags every failure inside the loop with the case name, since one test body runs
  // all cases.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string words = DescribeRequestFailure(c.outcome);
    // Both checks are plain substring searches on the whole message, so the phrases only need to
    // occur, not to match the message exactly.
    EXPECT_NE(words.find(c.said), std::string::npos) << words;
    EXPECT_EQ(words.find(c.not_said), std::string::npos) << words;
  }
}

// "No one could be asked" from a terminal, through the service, says why
// polkit's text agent did not ask there; without a terminal (no agent
// needed) the advice to use one stays.
TEST(RequestFailure, NoOneAskedSaysWhatBecameOfPolkitsTextAgent) {
  using auth::TextAgentFailure;
  // use sets the outcome's text_agent. The empty {} is the no-terminal case. Elsewhere the third
  // value is an errno whose strerror text must appear: ENOENT gives "No such file or directory",
  // EAGAIN gives "Resource temporarily unavailable".
  struct Case {
    const char *name;
    TextAgentUse use;
    const char *said;
    const char *not_said;
  } cases[] = {
      {"no terminal", {}, "(no terminal and no authentication agent); run it from a terminal",
       "text agent"},
      {"not installed", {false, TextAgentFailure::kMissing, ENOENT},
       "no authentication agent answered, and polkit's text agent (/usr/bin/pkttyagent) cannot be "
       "run: No such file or directory (Debian ships it in the package polkitd)",
       "run it from a terminal"},
      {"not started", {false, TextAgentFailure::kNotStarted, EAGAIN},
       "could not be started: Resource temporarily unavailable", "run it from a terminal"},
      {"refused by polkit", {false, TextAgentFailure::kEndedUnregistered, 0},
       "ended before polkit took it", "run it from a terminal"},
      {"too slow", {false, TextAgentFailure::kTimedOut, 0}, "not taken by polkit within 5 seconds",
       "run it from a terminal"},
      {"passed by", {true, TextAgentFailure::kNone, 0},
       "polkit asked no one, not even its text agent on this terminal", "run it from a terminal"},
  };
  // Every case shares the kCommand step and errAuthorizationInteractionNotAllowed, so only
  // text_agent changes the words. Every case except no-terminal must drop the advice to run from a
  // terminal.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RequestOutcome outcome;
    outcome.failed_step = RequestStep::kCommand;
    outcome.status = errAuthorizationInteractionNotAllowed;
    outcome.text_agent = c.use;
    const std::string words = DescribeRequestFailure(outcome);
    EXPECT_NE(words.find(c.said), std::string::npos) << words;
    EXPECT_EQ(words.find(c.not_said), std::string::npos) << words;
    // Whatever became of the text agent, every message must still say that nothing was changed.
    EXPECT_NE(words.find("nothing was changed"), std::string::npos) << words;
  }
}

}  // namespace
}  // namespace tolvan::app
