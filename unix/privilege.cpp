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

bool GroupIdsAre(gid_t real, gid_t effective, gid_t saved) noexcept {
  GroupIds ids;
  return ::getresgid(&ids.real, &ids.effective, &ids.saved) == 0 && ids.real == real &&
         ids.effective == effective && ids.saved == saved;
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

// The caller a service took on, set once before anything else runs; its
// real and saved IDs stay root's, so only this says whom it acts for.
struct ServedIds {
  bool set = false;
  uid_t user = 0;
  gid_t group = 0;
};
ServedIds served;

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

int ServeAsUser(uid_t user, gid_t group) noexcept {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, group, 0) != 0 ||
      ::setresuid(0, user, 0) != 0) {
    return errno;
  }
  if (!UserIdsAre(0, user, 0) || !GroupIdsAre(0, group, 0)) EndAtOnce();
  served = {true, user, group};
  return 0;
}

uid_t ActingUser() noexcept { return served.set ? served.user : ::getuid(); }

gid_t ActingGroup() noexcept { return served.set ? served.group : ::getgid(); }

void TakeIdentityForGood(const Identity &identity) noexcept {
  if (identity.groups && !SetGroups(*identity.groups)) EndAtOnce();
  const uid_t user = identity.user;
  const gid_t group = identity.group;
  if (::setresgid(group, group, group) != 0 || ::setresuid(user, user, user) != 0 ||
      !UserIdsAre(user, user, user) || !GroupIdsAre(group, group, group)) {
    EndAtOnce();
  }
}

}  // namespace tolvan

extern "C" void TolvanUNIXLowerEffectiveUserID(void) {
  const tolvan::UserIds before = tolvan::CurrentUserIds();
  const uid_t acting = tolvan::ActingUser();
  if (::setresuid(static_cast<uid_t>(-1), acting, static_cast<uid_t>(-1)) != 0 ||
      !tolvan::UserIdsAre(before.real, acting, before.saved)) {
    tolvan::EndAtOnce();
  }
}

extern "C" void TolvanUNIXGiveUpPrivilegeForGood(void) {
  tolvan::TakeIdentityForGood({.user = tolvan::ActingUser(), .group = tolvan::ActingGroup()});
}
