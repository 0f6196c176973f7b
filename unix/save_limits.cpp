/*
 * Raise records each limit, lifts any that is below its need up to the need, and then ignores
 * SIGXFSZ. Restore reverts only what Raise changed, so calling it again, or after a failed Raise,
 * changes nothing more.
 */
#include "unix/save_limits.hpp"

#include <cerrno>

#include "unix/tool_data_limit.hpp"

namespace tolvan {

const SaveNeed kSaveNeeds[kSaveNeedCount] = {
    {RLIMIT_FSIZE, uint64_t{64} << 20, EFBIG},
    {RLIMIT_NOFILE, 64, EMFILE},
#ifdef TOLVAN_ADDRESS_SANITIZER_BUILD
    {RLIMIT_AS, RLIM_INFINITY, ENOMEM},
    {RLIMIT_DATA, RLIM_INFINITY, ENOMEM},
#else
    {RLIMIT_AS, uint64_t{1} << 30, ENOMEM},
    {RLIMIT_DATA, uint64_t{256} << 20, ENOMEM},
#endif
};

namespace {

// An unlimited value always meets a need, but an unlimited need is met only by an unlimited value;
// e.g. RLIMIT_AS under AddressSanitizer with a current 1 GiB fails and is raised.
bool Meets(rlim_t value, uint64_t least) {
  return value == RLIM_INFINITY || (least != RLIM_INFINITY && value >= least);
}

}  // namespace

OSStatus SaveLimits::Raise() noexcept {
  for (size_t i = 0; i < kSaveNeedCount; ++i) {
    const SaveNeed &need = kSaveNeeds[i];
    // Restore undoes the limits raised earlier in the loop, so a refusal leaves every limit as it
    // was found.
    if (::getrlimit(need.resource, &saved_[i]) != 0) {
      Restore();
      return need.refusal;
    }
    if (Meets(saved_[i].rlim_cur, need.least)) continue;
    struct rlimit wanted = saved_[i];
    wanted.rlim_cur = need.least;
    // The hard limit too, where the caller set it below the need: only
    // root may, and the save runs as root.
    if (!Meets(wanted.rlim_max, need.least)) wanted.rlim_max = need.least;
    if (::setrlimit(need.resource, &wanted) != 0) {
      Restore();
      return need.refusal;
    }
    raised_[i] = true;
  }
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  // SIGXFSZ is ignored only after every limit is set, and its old action is restored only if this
  // call succeeded.
  ignoring_ = ::sigaction(SIGXFSZ, &ignore, &old_action_) == 0;
  return noErr;
}

void SaveLimits::Restore() noexcept {
  for (size_t i = 0; i < kSaveNeedCount; ++i) {
    if (raised_[i]) (void)::setrlimit(kSaveNeeds[i].resource, &saved_[i]);
    raised_[i] = false;
  }
  if (ignoring_) (void)::sigaction(SIGXFSZ, &old_action_, nullptr);
  ignoring_ = false;
}

}  // namespace tolvan
