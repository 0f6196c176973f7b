// The resource limits a privileged save needs, whatever the caller set
// before it ran the set-user-ID tool: a file size limit below the store's
// files would kill the save with SIGXFSZ halfway (a root-owned temporary
// file left behind), too few descriptors, too little address space or data
// would fail it at a step of the caller's choosing. For the scope, each
// limit is raised to at least what the save needs (the hard one too, where
// only root may), SIGXFSZ is ignored so that a write past a limit fails as
// a write, and all is put back at the end. When a limit cannot be raised,
// nothing is changed and the save is refused before it begins.
#ifndef TOLVAN_UNIX_SAVE_LIMITS_HPP
#define TOLVAN_UNIX_SAVE_LIMITS_HPP

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>

#include "platform/base/tolvan_status.h"

namespace tolvan {

struct SaveNeed {
  int resource;
  uint64_t least;
  // The status of a save refused for this limit.
  OSStatus refusal;
};

// What a save of the store needs: files up to 64 MiB (a store of 16 MiB, a
// journal at its bound with one record of two stores), 64 descriptors,
// 1 GiB of address space and 256 MiB of data, the store held a few times
// over (neither under AddressSanitizer, whose shadow memory takes far
// more). A hard data limit the caller lowered to 6 MiB reached the save of
// a 1 MiB request, which then failed for want of memory.
inline constexpr size_t kSaveNeedCount = 4;
extern const SaveNeed kSaveNeeds[kSaveNeedCount];

class SaveLimits {
 public:
  SaveLimits() = default;
  ~SaveLimits() { Restore(); }
  SaveLimits(const SaveLimits &) = delete;
  SaveLimits &operator=(const SaveLimits &) = delete;

  // noErr, or the refusal of the first need that could not be met (every
  // limit then as it was).
  [[nodiscard]] OSStatus Raise() noexcept;
  void Restore() noexcept;

 private:
  struct rlimit saved_[kSaveNeedCount] = {};
  bool raised_[kSaveNeedCount] = {};
  struct sigaction old_action_ = {};
  bool ignoring_ = false;
};

}  // namespace tolvan

#endif
