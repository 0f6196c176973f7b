// Taking root for one step and giving it back (see unix/privilege.h for
// the C calls and unix/root_operations.hpp for the steps that may do so).
//
// A set-user-ID root program lowers its effective user ID at start and keeps
// a saved set-user-ID of 0: root is then "at hand". A RootScope takes it for
// one named operation and puts the identity the scope found back when it
// ends; scopes nest, an inner one inside root changing nothing. Putting it
// back is checked, and a process that could not is ended at once.
#ifndef TOLVAN_UNIX_PRIVILEGE_HPP
#define TOLVAN_UNIX_PRIVILEGE_HPP

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>

#include "unix/privilege.h"
#include "unix/root_operations.hpp"

namespace tolvan {

// True when the process runs as root or can take root back.
[[nodiscard]] bool RootIsAtHand() noexcept;

enum class RootReach {
  kEffective,
  // Real user root too, so that the calling user can no longer signal the
  // process while the operation runs.
  kRealAndEffective,
};

class RootScope {
 public:
  explicit RootScope(RootOperation operation,
                     RootReach reach = RootReach::kEffective) noexcept;
  ~RootScope();
  RootScope(const RootScope &) = delete;
  RootScope &operator=(const RootScope &) = delete;

  // Whether root is held: false when it was not at hand.
  explicit operator bool() const noexcept { return error_ == 0; }
  // 0, or the errno of the failed raise.
  [[nodiscard]] int error() const noexcept { return error_; }
  [[nodiscard]] RootOperation operation() const noexcept { return operation_; }

 private:
  RootOperation operation_;
  uid_t real_ = 0;
  uid_t effective_ = 0;
  uid_t saved_ = 0;
  bool changed_ = false;
  int error_ = 0;
};

// For a process that root started to serve one caller (a socket-activated
// service): the caller's user and group become the effective IDs, while
// the real and saved ones stay root's, so that the caller, who is not the
// process's user, can neither signal, stop nor trace it; root's
// supplementary groups are dropped. Whom the process acts for is from then
// on ActingUser(), the data the kernel gave for the caller, not the real
// user. 0, or the errno of the change that failed (the process then still
// runs as root and must not serve). Once, before any other thread.
[[nodiscard]] int ServeAsUser(uid_t user, gid_t group) noexcept;

// The user and group the process acts for, whose right is judged and
// whose timestamps, records and children are: the caller a service took on
// (ServeAsUser), and otherwise the real ones (a set-user-ID program's
// user).
[[nodiscard]] uid_t ActingUser() noexcept;
[[nodiscard]] gid_t ActingGroup() noexcept;

// An identity to take for good: real, effective and saved user and group
// IDs, and the supplementary groups.
struct Identity {
  uid_t user = 0;
  gid_t group = 0;
  // Set exactly (which takes root), or nothing: the process keeps the ones
  // it has, which in a set-user-ID program are those of the person who
  // started it.
  std::optional<std::span<const gid_t>> groups = std::nullopt;
};
inline constexpr std::size_t kMostSupplementaryGroups = 64;

// For a child between fork and exec (async-signal-safe): the identity
// taken, and checked; the process ends if that fails or the groups are more
// than kMostSupplementaryGroups.
void TakeIdentityForGood(const Identity &identity) noexcept;

}  // namespace tolvan

#endif
