// The record of each judgement of the admin right in the system log
// (facility authpriv, as the machine's other trusted tools keep theirs): who
// asked, for what, from which program, terminal and session, which authority
// judged and what it said. A password never reaches it.
//
// Only the judgement writes it, and only where root is at hand (the tool and
// the trampoline): an application that links the library never logs. The
// record goes as one datagram to the log socket under the system root
// (<root>/dev/log), so a test build's records reach its own receiver; a
// socket that is missing or full loses the record, never the decision.
#ifndef TOLVAN_PLATFORM_AUTH_DECISION_LOG_HPP
#define TOLVAN_PLATFORM_AUTH_DECISION_LOG_HPP

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/auth/change_summary.hpp"
#include "platform/base/tolvan_status.h"

namespace tolvan::auth {

struct Decision {
  uid_t uid = 0;
  std::string userName;
  const char *right = "";
  // The process that asked, as the kernel named it, and its program.
  pid_t requesterPid = 0;
  std::string requestingProgram;
  // What the right lets run as root.
  std::string programToRun;
  // The controlling terminal as the kernel encodes it (0: none) and the
  // session id of the judging process.
  uint32_t terminal = 0;
  pid_t session = 0;
  const char *backend = "";
  OSStatus outcome = 0;
  // What the right was asked for, where the asking program said (null:
  // nothing said): its domain and keys are recorded, never its values.
  const ChangeSummary *change = nullptr;
};

// The message part of the record: key=value pairs, every value a caller
// could choose quoted and escaped by the one rule for text a person reads
// (platform/base/readable_text.hpp); with a change, what it does (action,
// and the record a revert writes back), then its domain, count and keys
// last, as the change record names them.
[[nodiscard]] std::string DescribeDecision(const Decision &decision);

void RecordDecision(const Decision &decision) noexcept;

}  // namespace tolvan::auth

#endif
