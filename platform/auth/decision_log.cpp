/*
 * Formats and sends two kinds of system-log record: the judgement's decision on a right, under one
 * tag, and the helper's record of a saved or failed change, under another. DescribeDecision and
 * DescribeChange build the message, escaping every caller-supplied text. SendRecord wraps it in a
 * syslog-style datagram and sends it, without waiting, to the dev/log socket under the system
 * root. Both record functions swallow every exception, so logging never ends the caller.
 */
#include "platform/auth/decision_log.hpp"

#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <vector>

#include "platform/auth/authorization.h"
#include "platform/auth/change_record.hpp"
#include "platform/auth/reference_contents.hpp"
#include "platform/base/readable_text.hpp"
#include "platform/base/system_root.hpp"
#include "unix/privilege.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::auth {
namespace {

constexpr char kTag[] = "tolvan-authorization";
constexpr char kChangeTag[] = "tolvan-helper";
// Linux's terminal majors: the pseudo-terminal slaves and the consoles.
constexpr unsigned kFirstPtsMajor = 136;
constexpr unsigned kLastPtsMajor = 143;
constexpr unsigned kConsoleMajor = 4;

// tty_nr of /proc/<pid>/stat packs the major in bits 8-15 and the minor in
// bits 0-7 and 20-31.
std::string TerminalName(uint32_t terminal) {
  // For example, tty_nr 0x8803 has major 136 and minor 3, giving pts/3, and major 137 with minor 5
  // gives pts/261; 0 means the process has no terminal.
  if (terminal == 0) return "none";
  const unsigned major = (terminal >> 8) & 0xfff;
  const unsigned minor = (terminal & 0xff) | ((terminal >> 12) & 0xfff00);
  if (major >= kFirstPtsMajor && major <= kLastPtsMajor) {
    return "pts/" + std::to_string((major - kFirstPtsMajor) * 256 + minor);
  }
  if (major == kConsoleMajor && minor < 64) return "tty" + std::to_string(minor);
  // Any other device is shown as major:minor.
  return std::to_string(major) + ":" + std::to_string(minor);
}

// Several refusals, including a failed authentication and interaction not allowed, share "denied";
// a status not listed is "error", and the record logs the number itself beside the word.
const char *OutcomeWord(OSStatus outcome) {
  switch (outcome) {
    case errAuthorizationSuccess:
      return "granted";
    case errAuthorizationDenied:
    case errAuthorizationInteractionNotAllowed:
    case kAuthenticationFailedErr:
      return "denied";
    case errAuthorizationCanceled:
      return "cancelled";
    case errAuthorizationInternal:
      return "failed";
    case kAuthorizationBusyErr:
      return "busy";
    default:
      return "error";
  }
}

// Auth-private facility: a grant is a notice, and anything else is a warning.
int Priority(OSStatus outcome) {
  return LOG_AUTHPRIV | (outcome == errAuthorizationSuccess ? LOG_NOTICE : LOG_WARNING);
}

// "<pri>Mmm dd hh:mm:ss tag[pid]: message", as the C library's syslog sends.
std::string Datagram(int priority, const char *tag, const std::string &message) {
  // The stamp stays empty if the local time cannot be read, and the record still goes out.
  char stamp[32] = "";
  const time_t now = ::time(nullptr);
  struct tm local;
  if (::localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%h %e %T", &local);
  }
  return "<" + std::to_string(priority) + ">" + stamp + " " + tag + "[" +
         std::to_string(::getpid()) + "]: " + message;
}

// The keys as both records name them: quoted, ",..." for those left out.
std::string NamedKeys(const std::vector<std::string> &keys, size_t keyCount) {
  // For example, two keys with keyCount 5 give both keys quoted, a comma, then "..."; no keys with
  // keyCount 3 give just "..."; nothing at all gives "none".
  std::string named;
  for (const std::string &key : keys) {
    if (!named.empty()) named += ',';
    named += QuotedReadableText(key);
  }
  if (keyCount > keys.size()) {
    named += (named.empty() ? "" : ",") + std::string("...");
  }
  return named.empty() ? "none" : named;
}

// Only the listed pairs' keys are named; passing the full count adds "..." when the summary listed
// fewer keys than it changes.
std::string DescribeChangeNamed(const ChangeSummary &change) {
  std::vector<std::string> keys;
  for (const SummaryPair &pair : change.pairs) keys.push_back(pair.key);
  const std::string record = change.action == SummaryAction::kRevert
                                 ? " record=" + std::to_string(change.record)
                                 : "";
  return std::string(" action=") + SummaryActionName(change.action) + record +
         " domain=" + QuotedReadableText(change.domain) +
         " count=" + std::to_string(change.count) + " keys=" + NamedKeys(keys, change.count);
}

}  // namespace

// The change part is added only when the decision carries a summary.
std::string DescribeDecision(const Decision &decision) {
  return "user=" + QuotedReadableText(decision.userName) + " uid=" + std::to_string(decision.uid) +
         " right=" + QuotedReadableText(decision.right) +
         " requester=" + QuotedReadableText(decision.requestingProgram) +
         " pid=" + std::to_string(decision.requesterPid) +
         " runs=" + QuotedReadableText(decision.programToRun) +
         " terminal=" + TerminalName(decision.terminal) +
         " session=" + std::to_string(decision.session) + " backend=" + decision.backend +
         " outcome=" + OutcomeWord(decision.outcome) +
         " status=" + std::to_string(decision.outcome) +
         (decision.change != nullptr ? DescribeChangeNamed(*decision.change) : "");
}

namespace {

// One datagram to the log socket under the system root; a socket that is
// missing or full loses the record, never what it records.
void SendRecord(int priority, const char *tag, const std::string &message) noexcept {
  // Every failure, from allocation to a missing socket, ends here without a record.
  try {
    const std::string socketPath = SystemPath("dev/log");
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The path under the system root must fit sun_path with its terminating null, or the record is
    // dropped.
    if (socketPath.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    UniqueFd log(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!log) return;
    // The socket is not connected, so each record is one sendto; MSG_DONTWAIT drops the record
    // instead of blocking on a full socket, and MSG_NOSIGNAL keeps SIGPIPE from being raised.
    const std::string datagram = Datagram(priority, tag, message);
    (void)::sendto(log.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const struct sockaddr *>(&address), sizeof address);
  } catch (...) {
  }
}

}  // namespace

void RecordDecision(const Decision &decision) noexcept {
  try {
    SendRecord(Priority(decision.outcome), kTag, DescribeDecision(decision));
  } catch (...) {
  }
}

std::string DescribeChange(uid_t uid, pid_t requesterPid, const std::string &requestingProgram,
                           const std::string &domain, const std::vector<std::string> &keys,
                           size_t keyCount, OSStatus status) {
  // The outcome word only tells saved from failed; the status number carries which failure it was.
  return "uid=" + std::to_string(uid) + " requester=" + QuotedReadableText(requestingProgram) +
         " pid=" + std::to_string(requesterPid) + " domain=" + QuotedReadableText(domain) +
         " count=" + std::to_string(keyCount) + " keys=" + NamedKeys(keys, keyCount) +
         " outcome=" + (status == noErr ? "saved" : "failed") + " status=" + std::to_string(status);
}

void RecordChange(AuthorizationRef reference, const std::string &domain,
                  const std::vector<std::string> &keys, size_t keyCount, OSStatus status) noexcept {
  // Without a valid reference there is no requester to name, so nothing is logged.
  if (!IsReference(reference)) return;
  try {
    const Requester &requester = reference->requester;
    // At most kRecordedKeys keys are named, but keyCount stays the full count, so NamedKeys adds
    // "..." for the rest.
    std::vector<std::string> shown(keys.begin(),
                                   keys.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min(keys.size(), kRecordedKeys)));
    SendRecord(LOG_AUTHPRIV | (status == noErr ? LOG_NOTICE : LOG_WARNING), kChangeTag,
               DescribeChange(ActingUser(), requester.pid, requester.program, domain, shown,
                              keyCount, status));
  } catch (...) {
  }
}

}  // namespace tolvan::auth
