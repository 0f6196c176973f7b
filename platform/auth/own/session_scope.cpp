/*
 * Builds the scope a remembered authentication is tied to: the asker's session and terminal, the
 * session leader's start time and the boot id. The leader is re-read by its own process id and
 * must lead that same session, or no scope is given. BootClockNow reads the clock that timestamps
 * are measured on.
 */
#include "platform/auth/own/session_scope.hpp"

#include <time.h>

#include "platform/auth/process_identity.hpp"
#include "platform/auth/served_caller.hpp"

namespace tolvan::auth {

// A set-user-ID tool inherited its caller's session and terminal.
bool ReadAskerStat(ProcStat *out) noexcept {
  const ServedCaller *caller = CurrentServedCaller();
  if (caller == nullptr) return ReadSelfStat(out);
  out->session = caller->session;
  out->terminal = caller->terminal;
  return true;
}

bool CurrentSessionScope(uid_t uid, SessionScope *out) noexcept {
  ProcStat self;
  // A session id of zero or below names no session leader to check.
  if (!ReadAskerStat(&self) || self.session <= 0) return false;
  UniqueFd leaderFolder = OpenProcessFolder(self.session);
  ProcStat leader;
  if (!leaderFolder || !ReadProcStat(leaderFolder.get(), &leader)) return false;
  // A leader that is no longer the session's own process means the session cannot be identified,
  // so no scope is given.
  if (leader.pid != self.session || leader.session != self.session) return false;
  SessionScope scope;
  if (!ReadBootId(&scope.bootId)) return false;
  scope.uid = uid;
  scope.terminal = self.terminal;
  scope.session = self.session;
  scope.leaderStartTime = leader.startTime;
  *out = scope;
  return true;
}

uint64_t BootClockNow() noexcept {
  struct timespec now;
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  // For example, 2 s and 5 ns give 2000000005.
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace tolvan::auth
