/*
 * Turns a RequestOutcome into one line of words for standard error. DescribeRequestFailure
 * switches on the step that failed. Location failures are told with the user's helper-tool folder.
 * Exchange and command failures go to DescribeToolFailure, which reads the status as the tool's or
 * the authorization service's answer. An exchange whose tool was reaped without a reply, with a
 * status in the tool's own range, is told from its wait status instead.
 */
#include "app/request_failure.hpp"

#include <sys/wait.h>

#include "app/folder_rules.hpp"
#include "app/helper_tool_place.hpp"
#include "app/output.hpp"
#include "platform/base/readable_text.hpp"

namespace tolvan::app {
namespace {

// The folder is looked up again only for the words. When its path comes back empty, the default
// case drops the " in <folder>" part.
std::string DescribeLocationFailure(OSStatus status) {
  const std::string folder =
      ReadableText(ExistingFolderPath(kUserDomain, kHelperToolFolderType));
  switch (status) {
    case kFolderUnsuitableErr: {
      // WhyInstallFolderIsUnsuitable may name the exact cause. When it returns empty, the message
      // falls back to the usual causes, given as a guess in parentheses.
      const std::string why = WhyInstallFolderIsUnsuitable();
      return "the folder " + folder + " cannot hold a set-user-ID program" +
             (why.empty() ? std::string(" (writable by others, mounted nosuid, or on a file "
                                        "system without owners such as vfat?)")
                          : ": " + why) +
             ", so the helper tool cannot be installed there";
    }
    // At the location step this status is read as the shipped tool being absent, not as a general
    // failure.
    case coreFoundationUnknownErr:
      return "the helper tool " TOLVAN_APP_HELPER_TOOL_NAME " is missing beside this program";
    default:
      return "cannot find or install the helper tool" +
             (folder.empty() ? std::string() : " in " + folder) + ": " + StatusInWords(status);
  }
}

// A status decoded from how the tool ended.
bool IsToolResult(OSStatus status) {
  // Both bounds are included, and any status numbered between them counts as decoded from the
  // tool's ending.
  return status >= kHelperToolParamErr && status <= kHelperToolInternalErr;
}

// What the result-code table uses an exit status for; empty outside it.
std::string ExitStatusMeaning(int exit_status) {
  // Only exit statuses 1 to 4 have a meaning. 0 and every other value give the empty string, which
  // the caller reads as "no known meaning".
  switch (exit_status) {
    case 1: return "a malformed request";
    case 2: return "\"not authorized\"";
    case 3: return "\"cancelled\"";
    case 4: return "an internal failure";
    default: return "";
  }
}

// A tool that ended without a reply has said nothing but how it ended. Its
// exit status is not taken for the tool's verdict: a copy that left early
// (after the right was granted to its launch, say) is not known to have
// been refused anything.
std::string DescribeEndingWithoutReply(const HelperToolEnding &ending) {
  const int wait_status = ending.wait_status;
  // A child that did not exit was either killed or stopped. WTERMSIG serves the first case and
  // WSTOPSIG the second, so the number printed is the signal either way.
  if (!WIFEXITED(wait_status)) {
    const int signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : WSTOPSIG(wait_status);
    return "the helper tool ended by signal " + std::to_string(signal) +
           " without a reply; the preferences may not have been saved";
  }
  const int exit_status = WEXITSTATUS(wait_status);
  const std::string meaning = ExitStatusMeaning(exit_status);
  // Example: exit status 2 gives "with exit status 2 (its code for "not authorized")", while exit
  // status 7 gives the bare number.
  return "the helper tool ended without a reply, with exit status " + std::to_string(exit_status) +
         (meaning.empty() ? std::string() : " (its code for " + meaning + ")") +
         "; the preferences may not have been saved";
}

// No one could be asked: from a terminal only when polkit's text agent was
// not there to ask on it, or polkit passed it by.
std::string DescribeNoOneAsked(const TextAgentUse &text_agent, const std::string &nothing) {
  // The most specific reason comes first: a text agent that failed to run. Next comes an agent
  // that ran but was passed by. Last comes the plain case of no terminal and no agent.
  const std::string failure = DescribeTextAgentFailure(text_agent);
  if (!failure.empty()) {
    return "not authorized: an administrator must authenticate, and no one could be asked: no "
           "authentication agent answered, and " +
           failure + "; " + nothing;
  }
  if (text_agent.started) {
    return "not authorized: an administrator must authenticate, and polkit asked no one, not "
           "even its text agent on this terminal; " +
           nothing;
  }
  return "not authorized: an administrator must authenticate, and no one could be asked "
         "(no terminal and no authentication agent); run it from a terminal, or with an "
         "agent running; " +
         nothing;
}

// The tool's answers, whether they came in its reply or as its exit status.
std::string DescribeToolFailure(RequestStep step, OSStatus status, const TextAgentUse &text_agent,
                                RequestEffect effect) {
  // effect changes only this trailing clause, so a request that shows the store says nothing was
  // shown rather than changed.
  const std::string nothing =
      effect == RequestEffect::kShows ? "nothing was shown" : "nothing was changed";
  switch (status) {
    case errAuthorizationDenied:
      return "not authorized: the machine's authorization policy does not let this user act "
             "as administrator; " +
             nothing;
    case kAuthenticationFailedErr:
      return "not authorized: the authentication failed (a wrong password?); " + nothing;
    case errAuthorizationInteractionNotAllowed: return DescribeNoOneAsked(text_agent, nothing);
    case kHelperToolDeniedErr:
      return "not authorized: changing the machine-wide preferences needs an administrator "
             "to authenticate; " +
             nothing;
    // A cancel from the authorization service and the tool's own cancel read alike. This includes
    // a ^C at polkit's text agent, which StatusAfterTextAgent turns into errAuthorizationCanceled.
    case errAuthorizationCanceled:
    case kHelperToolCancelledErr:
      return "cancelled: the authentication was cancelled; " + nothing;
    case kHelperToolParamErr:
      return "the helper tool refused the request as malformed";
    case kHelperToolInternalErr:
      return "the helper tool failed before it answered; the preferences may not have been saved";
    case kHelperServiceBusyErr:
      return "busy: too many requests of this user are in progress in the helper service; "
             "nothing was changed (try again once they end)";
    case kHelperServiceFullErr:
      return "busy: the helper service takes no more connections now; nothing was changed";
    case kHelperServiceUnseenCallerErr:
      return "the helper service cannot see this process (it runs in another PID namespace) "
             "and no set-user-ID helper tool can run here; nothing was changed";
    case kPreferencesNoSuchRecordErr:
      return "the journal holds no record of that id (see tolvan-prefs history); nothing was "
             "changed";
    case kPreferencesChangedSinceErr:
      return "a key of the record changed again since; nothing was reverted (--force reverts "
             "anyway)";
    case kPreferencesJournalDamagedErr:
      return "the journal of changes is damaged; the next save moves it aside and starts a new "
             "one";
    case kPreferencesHistoryFullErr:
      return "refused: the history of changes is at its space bound (history-space), and only "
             "an administrator's change may add to it now; nothing was changed";
    case kPreferencesHistoryRateErr:
      return "refused: this user has added as much to the history of changes within the last "
             "hour or day as the policy lets someone who is not an administrator "
             "(history-rate-hour, history-rate-day); nothing was changed (try again later, or "
             "ask an administrator)";
    // Any other status is told by the step: kCommand means the tool ran and its command failed;
    // the exchange means the tool could not be run or spoken to.
    default:
      return (step == RequestStep::kCommand ? "the helper tool could not save the preferences: "
                                            : "cannot run the helper tool: ") +
             StatusInWords(status);
  }
}

}  // namespace

std::string DescribeRequestFailure(const RequestOutcome &outcome, RequestEffect effect) {
  switch (outcome.failed_step) {
    case RequestStep::kNone: return "";
    case RequestStep::kAuthorization:
      return "cannot create an authorization: " + StatusInWords(outcome.status);
    case RequestStep::kTemplate:
      return "cannot find the folder of this program, where the helper tool is shipped";
    case RequestStep::kLocation: return DescribeLocationFailure(outcome.status);
    case RequestStep::kExchange:
      // Only a reaped tool that never replied, and whose status came from its exit, is described
      // by its wait status. Any other exchange failure goes through the same words as a command
      // failure.
      if (outcome.ending.reaped && !outcome.ending.replied && IsToolResult(outcome.status)) {
        return DescribeEndingWithoutReply(outcome.ending);
      }
      return DescribeToolFailure(outcome.failed_step, outcome.status, outcome.text_agent, effect);
    case RequestStep::kCommand:
      return DescribeToolFailure(outcome.failed_step, outcome.status, outcome.text_agent, effect);
  }
  // Reached only for a failed_step outside the listed enumerators, where the bare status words are
  // all that is left.
  return StatusInWords(outcome.status);
}

void ReportRequestFailure(const RequestOutcome &outcome, RequestEffect effect) {
  Complain(DescribeRequestFailure(outcome, effect));
}

}  // namespace tolvan::app
