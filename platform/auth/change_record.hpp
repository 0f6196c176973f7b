// The record the helper tool leaves in the system log after it saved (or
// failed to save) a request: which process asked (the kernel's peer the
// reference was made for, and its program), for which user, the domain and
// the keys written, never their values. Same facility and socket as the
// judgement's records (decision_log.hpp).
#ifndef TOLVAN_PLATFORM_AUTH_CHANGE_RECORD_HPP
#define TOLVAN_PLATFORM_AUTH_CHANGE_RECORD_HPP

#include <string>
#include <vector>

#include "platform/auth/authorization.h"

namespace tolvan::auth {

// Who asked for a change, as the journal of the store records it: the
// reference's process and program, the real user (uid and name) and the
// authority that granted the right ("own", "polkit", "root" when the user
// is root, "unknown" when it came with a launch record).
struct ChangeOrigin {
  uid_t uid = 0;
  std::string user;
  std::string program;
  pid_t pid = 0;
  std::string authority;
};

// The origin of a change made through reference. Looks the user up in the
// system root's account files; call it as the user (the real user id is
// the one recorded).
[[nodiscard]] ChangeOrigin DescribeChangeOrigin(AuthorizationRef reference);

// At most this many keys are named; the record says how many there were.
constexpr size_t kRecordedKeys = 32;

void RecordChange(AuthorizationRef reference, const std::string &domain,
                  const std::vector<std::string> &keys, size_t keyCount, OSStatus status) noexcept;

// The message part, for tests.
[[nodiscard]] std::string DescribeChange(uid_t uid, pid_t requesterPid,
                                         const std::string &requestingProgram,
                                         const std::string &domain,
                                         const std::vector<std::string> &keys, size_t keyCount,
                                         OSStatus status);

}  // namespace tolvan::auth

#endif
