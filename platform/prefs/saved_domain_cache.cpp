#include "platform/prefs/saved_domain_cache.hpp"

#include <time.h>

#include <algorithm>

namespace tolvan::prefs {
namespace {

// The coarse clock comes from the vDSO's data page on every clock source:
// no system call, to the tick, which is all an interval of a second needs.
int64_t CoarseNow() {
  struct timespec now;
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return -1;
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

OSStatus SavedDomainCache::Current(std::string_view root, std::string_view app_id, IndexUse use,
                                   const SavedDomainSnapshot **snapshot) {
  Entry &entry = EntryFor(root, app_id);
  entry.last_use = ++uses_;
  if (use == IndexUse::kUse && IsFresh(&entry)) {
    *snapshot = &entry.snapshot;
    return noErr;
  }
  const int64_t loading_at = CoarseNow();
  OSStatus error = SavedDomainSnapshot::Load(root, app_id, use, &entry.snapshot);
  if (error != noErr) return error;
  entry.checked_at = loading_at;
  *snapshot = &entry.snapshot;
  return noErr;
}

// A save marks the index it replaces before the rename, under the lock,
// so a snapshot whose index is unmarked is no older than the last save
// that finished before this read began. Only what no save does needs the
// lstat, and that can wait for the interval.
bool SavedDomainCache::IsFresh(Entry *entry) const {
  const SavedDomainSnapshot &snapshot = entry->snapshot;
  if (freshness_ != Freshness::kSavesAtOnce ||
      snapshot.source() != SavedDomainSnapshot::Source::kIndexFile) {
    return snapshot.IsCurrent();
  }
  if (snapshot.IsMarkedReplaced()) return false;
  const int64_t now = CoarseNow();
  if (now >= 0 && entry->checked_at >= 0 && now - entry->checked_at < recheck_ns_) return true;
  if (!snapshot.IsCurrent()) return false;
  entry->checked_at = now;
  return true;
}

SavedDomainCache::Entry &SavedDomainCache::EntryFor(std::string_view root,
                                                    std::string_view app_id) {
  for (Entry &entry : entries_) {
    if (entry.root == root && entry.app_id == app_id) return entry;
  }
  if (entries_.size() < kMaxEntries) {
    entries_.push_back(Entry{std::string(root), std::string(app_id), {}, 0});
    return entries_.back();
  }
  Entry &oldest = *std::min_element(
      entries_.begin(), entries_.end(),
      [](const Entry &a, const Entry &b) { return a.last_use < b.last_use; });
  oldest = Entry{std::string(root), std::string(app_id), {}, 0};
  return oldest;
}

}  // namespace tolvan::prefs
