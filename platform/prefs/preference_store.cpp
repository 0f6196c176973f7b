#include "platform/prefs/preference_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/cf/cf_property_list.h"
#include "platform/prefs/preference_file_reader.hpp"
#include "platform/prefs/preference_file_writer.hpp"
#include "platform/prefs/indexed_values.hpp"
#include "platform/prefs/preference_index_builder.hpp"
#include "platform/prefs/preference_index_file.hpp"
#include "platform/prefs/preference_index_view.hpp"
#include "platform/prefs/preference_location.hpp"
#include "platform/prefs/preference_lock.hpp"
#include "platform/prefs/saved_domain_cache.hpp"
#include "platform/prefs/store_trust.hpp"
#include "unix/mapped_file.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::prefs {
namespace {

CFMutableDictionaryRef CreateEmptyDictionary() {
  return CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks);
}

// The saved pairs of the file opened as file: decoded from its index when
// that matches it (half the work of parsing the XML), else parsed.
[[nodiscard]] FileState ReadForUpdate(int folder, const std::string &name, int file,
                                      const struct stat &status, CFRef<CFDictionaryRef> *saved,
                                      OSStatus *error) {
  MappedFile mapping;
  IndexView view;
  if (OpenMatchingIndex(folder, name, status, &mapping, &view) &&
      CopyIndexedPairs(view, saved->out()) == noErr) {
    return FileState::kValid;
  }
  return ParsePreferenceFile(file, status, saved, error);
}

// The saved content to merge the changes into. A corrupt file is kept under
// another name, never emptied or deleted, and the save starts afresh.
[[nodiscard]] OSStatus LoadForUpdate(int folder, const std::string &name,
                                     CFRef<CFMutableDictionaryRef> *merged) {
  CFRef<CFDictionaryRef> saved;
  OSStatus error = noErr;
  UniqueFd file;
  struct stat status;
  FileState state = OpenPreferenceFile(folder, name.c_str(), &file, &status, &error);
  if (state == FileState::kValid) {
    state = ReadForUpdate(folder, name, file.get(), status, &saved, &error);
  }
  switch (state) {
    case FileState::kFailed:
      return error;
    case FileState::kCorrupt:
      error = MoveFileAside(folder, name);
      if (error != noErr) return error;
      merged->reset(CreateEmptyDictionary());
      break;
    case FileState::kAbsent:
      merged->reset(CreateEmptyDictionary());
      break;
    case FileState::kValid:
      merged->reset(CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, saved.get()));
      break;
  }
  return *merged ? noErr : memFullErr;
}

[[nodiscard]] OSStatus StageIndex(int folder, const std::string &name, CFDictionaryRef merged,
                                  const struct stat &file, StagedFile *index_file) {
  std::vector<unsigned char> index;
  OSStatus error = BuildIndex(merged, index::IdentityOf(file), &index);
  if (error != noErr) return error;
  return StagedFile::Write(folder, IndexFileName(name), index.data(), index.size(), index_file);
}

// Both files are written before either is flushed, and both are flushed
// before either is renamed.
//
// The index gets no flush of its own: on this disk one costs as much as the
// rest of a save of a thousand keys. Its writeback starts before the domain
// file's flush, which on ext4 (data=ordered) carries it to disk in the same
// journal commit. Elsewhere a crash may leave an index that is missing, cut
// short or damaged: readers check every part they use and that it names the
// file beside it, parse the file instead, and the next save writes it anew.
//
// The index is renamed first and the domain's file second, so that whenever
// a reader opens the file and then the index, the index is the file's own
// or a newer one, never an older one: an older index could describe a
// removed file whose inode a newer file has been given. A newer index does
// not match the file, and the reader parses the file instead.
[[nodiscard]] OSStatus WriteMerged(int folder, const std::string &name, CFDictionaryRef merged) {
  auto bytes = CFRef<CFDataRef>::Adopt(CFPropertyListCreateXMLData(kCFAllocatorDefault, merged));
  if (!bytes) return memFullErr;
  const auto size = static_cast<size_t>(CFDataGetLength(bytes.get()));
  if (size > kMaxPreferenceFileSize) return EFBIG;
  StagedFile file;
  OSStatus error = StagedFile::Write(folder, name, CFDataGetBytePtr(bytes.get()), size, &file);
  if (error != noErr) return error;
  // The text is on its way to disk: its memory can go to the index.
  bytes.reset();
  StagedFile index_file;
  error = StageIndex(folder, name, merged, file.status(), &index_file);
  if (error == noErr) error = file.Flush();
  if (error == noErr) error = index_file.Close();
  if (error == noErr) error = index_file.Publish();
  if (error == noErr) error = file.Publish();
  return error == noErr ? FlushFolder(folder) : error;
}

}  // namespace

OSStatus SaveDomain(std::string_view root, std::string_view app_id, const StagedChanges &changes,
                    std::chrono::milliseconds lock_wait) {
  std::string name;
  OSStatus error = LocateDomainFile(root, app_id, &name);
  if (error != noErr) return error;
  UniqueFd folder;
  error = OpenStoreFolder(ByHostFolderPath(root), MissingFolders::kCreate, &folder);
  if (error != noErr) return error;
  UniqueFd lock;
  error = LockDomainFile(folder.get(), name, lock_wait, &lock);
  if (error != noErr) return error;
  RemoveStaleTemporaryFiles(folder.get(), {name, IndexFileName(name)});
  CFRef<CFMutableDictionaryRef> merged;
  error = LoadForUpdate(folder.get(), name, &merged);
  if (error != noErr) return error;
  error = changes.ApplyTo(merged.get());
  if (error != noErr) return error;
  return WriteMerged(folder.get(), name, merged.get());
}

OSStatus CopySavedDomain(std::string_view root, std::string_view app_id,
                         CFRef<CFDictionaryRef> *saved) {
  SavedDomainCache once;
  return once.Read(root, app_id,
                   [saved](const IndexView &view) { return CopyIndexedPairs(view, saved->out()); });
}

}  // namespace tolvan::prefs
