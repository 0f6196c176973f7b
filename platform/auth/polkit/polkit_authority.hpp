// The admin right judged by polkit, the desktop's authority, over the system
// bus: CheckAuthorization of the action org.tolvan.system.privilege.admin
// (a read of the history of changes: ...admin.read-history) for the process
// that asked (pid, start time and user), with the details an agent shows.
// Only an explicit "authorized" grants; an error, a time-out or a reply
// that cannot be read is a failure, never a grant.
#ifndef TOLVAN_PLATFORM_AUTH_POLKIT_POLKIT_AUTHORITY_HPP
#define TOLVAN_PLATFORM_AUTH_POLKIT_POLKIT_AUTHORITY_HPP

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/auth/change_summary.hpp"
#include "platform/auth/polkit/system_bus.hpp"

namespace tolvan::auth {

constexpr char kPolkitAdminAction[] = "org.tolvan.system.privilege.admin";
// The admin right asked for a read of the history of changes (values
// included), told apart from writes so that rules can grant one and not
// the other.
constexpr char kPolkitReadHistoryAction[] = "org.tolvan.system.privilege.admin.read-history";

// The process whose right is judged, as polkit names a "unix-process": by
// its pidfd where polkit takes one (a pid cannot be reused under it), and
// by pid, start time and user for a polkit that does not.
struct PolkitSubject {
  pid_t pid = 0;
  uint64_t startTime = 0;
  uid_t uid = 0;
  int pidfd = -1;
};

enum class PolkitVerdict {
  kAuthorized,
  // Authentication would be needed and no one was asked.
  kChallenge,
  kNotAuthorized,
  // An agent asked and the person dismissed it.
  kDismissed,
  // An error reply, a time-out, or a reply that does not read.
  kFailed,
};

// Whether polkit is there to judge. Only a clearly absent polkit (no bus
// socket, no bus listening on it, or a bus that says the name has no owner
// and none can be activated) is absent: a time-out, a refused or limited
// connection, or any other error is a failure, never an absence, so that no
// one can turn polkit's "no" into the own authority's password prompt by
// keeping the bus busy.
enum class PolkitPresence { kPresent, kAbsent, kFailed };

// What rules read and agents show (docs/authorization.md): the programs,
// and for a change its action, record, domain, keys, key count, words, and
// a message fit for the action. Caller text only through the one escaping
// rule.
using PolkitDetails = std::vector<std::pair<std::string, std::string>>;
[[nodiscard]] PolkitDetails DescribePolkitDetails(const std::string &programToRun,
                                                  const std::string &requestingProgram,
                                                  const ChangeSummary *change);

// The action a request is checked under.
[[nodiscard]] const char *PolkitActionFor(const ChangeSummary *change) noexcept;

struct PolkitReach;

class PolkitAuthority {
 public:
  // Connects to the system bus and pings the authority (2 s). Call as root:
  // the connection keeps the credentials it was made with, and only a
  // privileged caller may have another process's right checked with
  // interaction. The connection lives as long as the authority object.
  [[nodiscard]] static PolkitReach Reach() noexcept;

  // programToRun and requestingProgram are shown by the agent, escaped by
  // the one rule for text a person reads; so is change (null: none), whose
  // action, record, domain, keys and key count rules can decide by
  // (docs/authorization.md) and whose description replaces the action's
  // message; a history read is asked under kPolkitReadHistoryAction. An
  // interactive check lets polkit ask through the subject's agent and waits
  // up to timeoutSeconds; then it is cancelled.
  [[nodiscard]] PolkitVerdict Check(const PolkitSubject &subject, const std::string &programToRun,
                                    const std::string &requestingProgram,
                                    const ChangeSummary *change, bool interactive,
                                    unsigned timeoutSeconds) noexcept;

  // RevokeTemporaryAuthorizations for the logind session sessionId (a
  // "unix-session" subject): ends every grant polkit keeps for it. Polkit
  // lets a user revoke those of a session of their own. False on an error
  // reply or a time-out.
  [[nodiscard]] bool RevokeSession(const char *sessionId) noexcept;

 private:
  PolkitAuthority(const BusLibrary &library, UniqueBus bus) noexcept
      : library_(&library), bus_(std::move(bus)) {}

  void CancelCheck() noexcept;

  const BusLibrary *library_;
  UniqueBus bus_;
};

struct PolkitReach {
  PolkitPresence presence = PolkitPresence::kFailed;
  // Set when present.
  std::optional<PolkitAuthority> authority;
};

}  // namespace tolvan::auth

#endif
