// The snapshots of the domains one process has read, so that reading a
// domain whose file has not changed costs a lookup and at most one lstat:
// no folder walk, no open, no map. A small object with no locking of its
// own: its owner (the registry of preferences.cpp) holds a mutex around
// every use.
#ifndef TOLVAN_PLATFORM_PREFS_SAVED_DOMAIN_CACHE_HPP
#define TOLVAN_PLATFORM_PREFS_SAVED_DOMAIN_CACHE_HPP

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/tolvan_status.h"
#include "platform/prefs/saved_domain_snapshot.hpp"

namespace tolvan::prefs {

// How a reread learns that the domain's file has changed.
enum class Freshness {
  // An lstat of the file's path before every read: whoever changed the
  // file, the next read sees it.
  kCheckEveryRead,
  // While the snapshot maps the index file: the mark a save writes into
  // the index it replaces, read from the mapping with no system call, and
  // an lstat once the last one is older than the recheck interval, for
  // what other programs do to the file (an edit in place, a chmod, a
  // removal). A snapshot without an index file: as kCheckEveryRead.
  kSavesAtOnce,
};

class SavedDomainCache {
 public:
  static constexpr std::chrono::milliseconds kRecheckInterval{1000};

  explicit SavedDomainCache(Freshness freshness = Freshness::kCheckEveryRead,
                            std::chrono::nanoseconds recheck = kRecheckInterval)
      : freshness_(freshness), recheck_ns_(recheck.count()) {}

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
    // When the file was last found unchanged by a load or an lstat, on the
    // coarse monotonic clock (read without a system call).
    int64_t checked_at = 0;
  };

  [[nodiscard]] OSStatus Current(std::string_view root, std::string_view app_id, IndexUse use,
                                 const SavedDomainSnapshot **snapshot);
  Entry &EntryFor(std::string_view root, std::string_view app_id);
  bool IsFresh(Entry *entry) const;

  const Freshness freshness_;
  const int64_t recheck_ns_;

  std::vector<Entry> entries_;
  uint64_t uses_ = 0;
};

}  // namespace tolvan::prefs

#endif
