// The admin right judged by polkit, the desktop's authority, over the system
// bus: CheckAuthorization of the action org.tolvan.system.privilege.admin
// for the process that asked (pid, start time and user), with the details
// an agent shows. Only an explicit "authorized" grants; an error, a time-out
// or a reply that cannot be read is a failure, never a grant.
#ifndef TOLVAN_PLATFORM_AUTH_POLKIT_AUTHORITY_HPP
#define TOLVAN_PLATFORM_AUTH_POLKIT_AUTHORITY_HPP

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/auth/system_bus.hpp"

namespace tolvan::auth {

constexpr char kPolkitAdminAction[] = "org.tolvan.system.privilege.admin";

// The process whose right is judged, as polkit names a "unix-process".
struct PolkitSubject {
  pid_t pid = 0;
  uint64_t startTime = 0;
  uid_t uid = 0;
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

class PolkitAuthority {
 public:
  // Connects to the system bus and pings the authority (2 s). Call as root:
  // the connection keeps the credentials it was made with, and only a
  // privileged caller may have another process's right checked with
  // interaction. Empty when the bus or the authority does not answer.
  [[nodiscard]] static std::optional<PolkitAuthority> Reach() noexcept;

  // programToRun and requestingProgram are shown by the agent (bytes that
  // are not UTF-8 become '?'). An interactive check lets polkit ask through
  // the subject's agent and waits up to timeoutSeconds; then it is
  // cancelled.
  [[nodiscard]] PolkitVerdict Check(const PolkitSubject &subject, const std::string &programToRun,
                                    const std::string &requestingProgram, bool interactive,
                                    unsigned timeoutSeconds) noexcept;

 private:
  PolkitAuthority(const BusLibrary &library, UniqueBus bus) noexcept
      : library_(&library), bus_(std::move(bus)) {}

  void CancelCheck() noexcept;

  const BusLibrary *library_;
  UniqueBus bus_;
};

// Text that a bus string may carry: valid UTF-8 kept, every byte of an
// invalid or overlong sequence, and every control character, as '?'.
[[nodiscard]] std::string BusText(const std::string &bytes);

}  // namespace tolvan::auth

#endif
