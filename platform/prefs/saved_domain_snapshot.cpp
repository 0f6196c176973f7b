/*
 * Builds one reading of a domain. Load finds the file name, opens the by-host folder under the
 * store's trust rules and passes it to ReadFile, which either maps the index file that matches the
 * open file or parses the XML into an index held in memory through UseBuiltIndex. A missing
 * folder, a missing file and a corrupt file all end in UseEmptyDomain, an index with no pairs. The
 * work goes into a local snapshot that is moved into the caller's only on success. IsCurrent later
 * compares a fresh lstat with the status_ recorded when the file was opened.
 */
#include "platform/prefs/saved_domain_snapshot.hpp"

#include <cerrno>

#include "platform/cf/cf_ref.hpp"
#include "platform/prefs/preference_file_reader.hpp"
#include "platform/prefs/preference_index_builder.hpp"
#include "platform/prefs/preference_index_file.hpp"
#include "platform/prefs/preference_location.hpp"
#include "platform/prefs/store_trust.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::prefs {
namespace {

bool SameTime(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Renaming a new file into place, editing in place, chmod, chown and link changes each alter at
// least one of these fields; the access time is left out because reading the file changes it.
bool SameFileState(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         SameTime(a.st_mtim, b.st_mtim) && SameTime(a.st_ctim, b.st_ctim) &&
         a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
         a.st_nlink == b.st_nlink;
}

}  // namespace

OSStatus SavedDomainSnapshot::Load(std::string_view root, std::string_view app_id, IndexUse use,
                                   SavedDomainSnapshot *snapshot) {
  std::string name;
  OSStatus error = LocateDomainFile(root, app_id, &name);
  if (error != noErr) return error;
  SavedDomainSnapshot loaded;
  const std::string folder_path = ByHostFolderPath(root);
  loaded.path_ = folder_path + "/" + name;
  UniqueFd folder;
  error = OpenStoreFolder(folder_path, MissingFolders::kFail, &folder);
  // A missing folder is an empty domain, not an error. source_ stays kNoFile, so IsCurrent answers
  // false and the next read loads again.
  if (error == ENOENT) {
    error = loaded.UseEmptyDomain();
  } else if (error == noErr) {
    error = loaded.ReadFile(folder.get(), name, use);
  }
  // On failure *snapshot is left as it was, so a cached reading outlives a failed reload.
  if (error == noErr) *snapshot = std::move(loaded);
  return error;
}

OSStatus SavedDomainSnapshot::ReadFile(int folder, const std::string &name, IndexUse use) {
  UniqueFd file;
  OSStatus error = noErr;
  // status_ is filled here and serves twice: it identifies the file when matching the index, and
  // IsCurrent compares against it.
  switch (OpenPreferenceFile(folder, name.c_str(), &file, &status_, &error)) {
    case FileState::kFailed:
      return error;
    case FileState::kAbsent:
      return UseEmptyDomain();
    // Marking the corrupt file as parsed makes IsCurrent check it with lstat instead of answering
    // false at once, so an unchanged corrupt file is not reread on every call.
    case FileState::kCorrupt:
      source_ = Source::kParsedFile;
      return UseEmptyDomain();
    case FileState::kValid:
      break;
  }
  // Parsing reuses the same open descriptor, so the pairs come from the very file that status_
  // describes.
  if (use == IndexUse::kUse && UseIndexFile(folder, name)) return noErr;
  source_ = Source::kParsedFile;
  return UseParsedFile(file.get());
}

bool SavedDomainSnapshot::UseIndexFile(int folder, const std::string &name) {
  if (!OpenMatchingIndex(folder, name, status_, &mapping_, &view_)) return false;
  source_ = Source::kIndexFile;
  return true;
}

OSStatus SavedDomainSnapshot::UseParsedFile(int file) {
  CFRef<CFDictionaryRef> pairs;
  OSStatus error = noErr;
  switch (ParsePreferenceFile(file, status_, &pairs, &error)) {
    case FileState::kValid:
      return UseBuiltIndex(pairs.get());
    case FileState::kFailed:
      return error;
    case FileState::kAbsent:
    case FileState::kCorrupt:
      break;
  }
  return UseEmptyDomain();
}

OSStatus SavedDomainSnapshot::UseEmptyDomain() {
  auto empty = CFRef<CFDictionaryRef>::Adopt(CFDictionaryCreate(
      kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
      &kCFTypeDictionaryValueCallBacks));
  // A dictionary with no pairs; it is null only when allocation fails.
  return empty ? UseBuiltIndex(empty.get()) : memFullErr;
}

OSStatus SavedDomainSnapshot::UseBuiltIndex(CFDictionaryRef pairs) {
  OSStatus error = BuildIndex(pairs, index::IdentityOf(status_), &built_);
  if (error != noErr) return error;
  // What the builder made always opens; anything else is a fault of ours.
  return view_.Open(built_.data(), built_.size()) ? noErr : EINVAL;
}

bool SavedDomainSnapshot::IsCurrent() const {
  // With no file there is nothing to compare, so a caller always reloads.
  if (source_ == Source::kNoFile) return false;
  struct stat now;
  return ::lstat(path_.c_str(), &now) == 0 && SameFileState(now, status_);
}

}  // namespace tolvan::prefs
