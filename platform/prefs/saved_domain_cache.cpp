#include "platform/prefs/saved_domain_cache.hpp"

#include <algorithm>

namespace tolvan::prefs {

OSStatus SavedDomainCache::Current(std::string_view root, std::string_view app_id, IndexUse use,
                                   const SavedDomainSnapshot **snapshot) {
  Entry &entry = EntryFor(root, app_id);
  entry.last_use = ++uses_;
  if (use == IndexUse::kUse && entry.snapshot.IsCurrent()) {
    *snapshot = &entry.snapshot;
    return noErr;
  }
  OSStatus error = SavedDomainSnapshot::Load(root, app_id, use, &entry.snapshot);
  if (error != noErr) return error;
  *snapshot = &entry.snapshot;
  return noErr;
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
