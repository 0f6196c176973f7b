// The snapshots of the domains one process has read, so that reading a
// domain whose file has not changed costs one lstat and a lookup: no folder
// walk, no open, no map. A small object with no locking of its own: its
// owner (the registry of preferences.cpp) holds a mutex around every use.
#ifndef TOLVAN_PLATFORM_PREFS_SAVED_DOMAIN_CACHE_HPP
#define TOLVAN_PLATFORM_PREFS_SAVED_DOMAIN_CACHE_HPP

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/tolvan_status.h"
#include "platform/prefs/saved_domain_snapshot.hpp"

namespace tolvan::prefs {

class SavedDomainCache {
 public:
  // Calls read(const IndexView &) on the saved pairs of app_id's domain:
  // the cached snapshot while its file is unchanged, else a new one, which
  // replaces it. When read answers EBADMSG on an index file (damaged where
  // its header could not show it), the domain's file is parsed and read
  // called again. noErr, read's answer, or the error of the load
  // (SavedDomainSnapshot::Load).
  template <typename Reader>
  [[nodiscard]] OSStatus Read(std::string_view root, std::string_view app_id, Reader read) {
    const SavedDomainSnapshot *snapshot = nullptr;
    OSStatus error = Current(root, app_id, IndexUse::kUse, &snapshot);
    if (error != noErr) return error;
    error = read(snapshot->view());
    if (error != EBADMSG) return error;
    if (snapshot->source() == SavedDomainSnapshot::Source::kIndexFile) {
      error = Current(root, app_id, IndexUse::kIgnore, &snapshot);
      if (error != noErr) return error;
      error = read(snapshot->view());
    }
    // An index this process built fails only for want of memory.
    return error == EBADMSG ? memFullErr : error;
  }

 private:
  // Keeps a process that reads many domains from holding many mappings.
  static constexpr size_t kMaxEntries = 16;

  struct Entry {
    std::string root;
    std::string app_id;
    SavedDomainSnapshot snapshot;
    uint64_t last_use = 0;
  };

  [[nodiscard]] OSStatus Current(std::string_view root, std::string_view app_id, IndexUse use,
                                 const SavedDomainSnapshot **snapshot);
  Entry &EntryFor(std::string_view root, std::string_view app_id);

  std::vector<Entry> entries_;
  uint64_t uses_ = 0;
};

}  // namespace tolvan::prefs

#endif
