#include "unix/privilege.hpp"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tolvan {
namespace {

struct UserIds {
  uid_t real = 0;
  uid_t effective = 0;
  uid_t saved = 0;
};

struct GroupIds {
  gid_t real = 0;
  gid_t effective = 0;
  gid_t saved = 0;
};

// An identity that cannot be read is treated as one that did not change:
// the callers then end the process.
UserIds CurrentUserIds() noexcept {
  UserIds ids;
  if (::getresuid(&ids.real, &ids.effective, &ids.saved) != 0) ids.effective = 0;
  return ids;
}

bool UserIdsAre(uid_t real, uid_t effective, uid_t saved) noexcept {
  UserIds ids;
  return ::getresuid(&ids.real, &ids.effective, &ids.saved) == 0 && ids.real == real &&
         ids.effective == effective && ids.saved == saved;
}

bool GroupIdsAre(gid_t all) noexcept {
  GroupIds ids;
  return ::getresgid(&ids.real, &ids.effective, &ids.saved) == 0 && ids.real == all &&
         ids.effective == all && ids.saved == all;
}

bool Contains(std::span<const gid_t> groups, gid_t group) noexcept {
  for (const gid_t member : groups) {
    if (member == group) return true;
  }
  return false;
}

// The kernel may keep the list in another order, and drops nothing but
// repeats; both sides are compared as sets.
bool SetGroups(std::span<const gid_t> groups) noexcept {
  if (groups.size() > kMostSupplementaryGroups ||
      ::setgroups(groups.size(), groups.data()) != 0) {
    return false;
  }
  gid_t now[kMostSupplementaryGroups];
  const int count = ::getgroups(kMostSupplementaryGroups, now);
  if (count < 0) return false;
  const std::span<const gid_t> taken(now, static_cast<std::size_t>(count));
  for (const gid_t group : taken) {
    if (!Contains(groups, group)) return false;
  }
  for (const gid_t group : groups) {
    if (!Contains(taken, group)) return false;
  }
  return true;
}

// Running on with privileges the process meant to give up would be worse
// than any failure a caller could be told about.
[[noreturn]] void EndAtOnce() noexcept { std::abort(); }

}  // namespace

bool RootIsAtHand() noexcept {
  UserIds ids;
  return ::getresuid(&ids.real, &ids.effective, &ids.saved) == 0 &&
         (ids.effective == 0 || ids.saved == 0 || ids.real == 0);
}

RootScope::RootScope(RootOperation operation, RootReach reach) noexcept : operation_(operation) {
  if (::getresuid(&real_, &effective_, &saved_) != 0) {
    error_ = errno;
    return;
  }
  const uid_t real = reach == RootReach::kRealAndEffective ? 0 : real_;
  if (effective_ == 0 && real == real_) return;
  if (::setresuid(real, 0, static_cast<uid_t>(-1)) != 0) {
    error_ = errno;
    return;
  }
  changed_ = true;
}

RootScope::~RootScope() {
  if (!changed_) return;
  if (::setresuid(real_, effective_, saved_) != 0 || !UserIdsAre(real_, effective_, saved_)) {
    EndAtOnce();
  }
}

void TakeIdentityForGood(const Identity &identity) noexcept {
  if (identity.groups && !SetGroups(*identity.groups)) EndAtOnce();
  const uid_t user = identity.user;
  const gid_t group = identity.group;
  if (::setresgid(group, group, group) != 0 || ::setresuid(user, user, user) != 0 ||
      !UserIdsAre(user, user, user) || !GroupIdsAre(group)) {
    EndAtOnce();
  }
}

}  // namespace tolvan

extern "C" void TolvanUNIXLowerEffectiveUserID(void) {
  const tolvan::UserIds before = tolvan::CurrentUserIds();
  if (::setresuid(static_cast<uid_t>(-1), before.real, static_cast<uid_t>(-1)) != 0 ||
      !tolvan::UserIdsAre(before.real, before.real, before.saved)) {
    tolvan::EndAtOnce();
  }
}

extern "C" void TolvanUNIXGiveUpPrivilegeForGood(void) {
  const uid_t user = ::getuid();
  const gid_t group = ::getgid();
  tolvan::TakeIdentityForGood({.user = user, .group = group});
}
