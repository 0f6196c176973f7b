// Following one domain's saved pairs from the caller's own poll loop: an
// inotify descriptor on the store's folder (on the nearest folder above it
// while that is missing), and the snapshot of the last look to compare the
// next one with. No thread is started and nothing blocks.
#ifndef TOLVAN_PLATFORM_PREFS_DOMAIN_WATCH_HPP
#define TOLVAN_PLATFORM_PREFS_DOMAIN_WATCH_HPP

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/tolvan_status.h"
#include "platform/prefs/index_comparison.hpp"
#include "platform/prefs/saved_domain_snapshot.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::prefs {

class DomainWatch {
 public:
  // Starts watching the folder of app_id's domain under root, then takes
  // the first look. noErr, EMFILE or ENOSPC when no inotify instance or
  // watch is left, ENOENT when root itself is missing, or the errors of
  // SavedDomainSnapshot::Load.
  [[nodiscard]] static OSStatus Start(std::string_view root, std::string_view app_id,
                                      DomainWatch *watch);

  // Readable (POLLIN) when the domain may have changed; owned by the watch.
  int descriptor() const { return inotify_.get(); }

  // Reads the pending events without waiting; when one concerns the
  // domain's file, takes a new look and compares it with the last
  // (CompareIndexes), which it then replaces. noErr (no keys when nothing
  // changed), the errors of Start, or those of CompareIndexes.
  [[nodiscard]] OSStatus CopyChanges(DomainChanges *changes);

 private:
  [[nodiscard]] OSStatus Arm();
  [[nodiscard]] OSStatus ReadEvents(bool *relevant, bool *rearm);
  [[nodiscard]] OSStatus Look(SavedDomainSnapshot *snapshot) const;

  std::string root_;
  std::string app_id_;
  std::string file_name_;
  // The store's folder and each folder above it up to the root: where the
  // watch may sit, deepest first.
  std::vector<std::string> folders_;
  UniqueFd inotify_;
  int watched_ = -1;
  size_t watched_level_ = 0;
  SavedDomainSnapshot last_;
};

}  // namespace tolvan::prefs

#endif
