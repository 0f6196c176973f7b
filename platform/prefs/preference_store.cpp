#include "platform/prefs/preference_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/cf/cf_property_list.h"
#include "platform/prefs/preference_file_reader.hpp"
#include "platform/prefs/preference_file_writer.hpp"
#include "platform/prefs/indexed_values.hpp"
#include "platform/prefs/journal_record.hpp"
#include "platform/prefs/preference_journal.hpp"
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

// The saved pairs for a read under the lock: a corrupt file is left where
// it is and reads as empty, as for any reader.
[[nodiscard]] OSStatus CopySavedPairs(int folder, const std::string &name,
                                      CFRef<CFDictionaryRef> *saved) {
  OSStatus error = noErr;
  UniqueFd file;
  struct stat status;
  FileState state = OpenPreferenceFile(folder, name.c_str(), &file, &status, &error);
  if (state == FileState::kValid) {
    state = ReadForUpdate(folder, name, file.get(), status, saved, &error);
  }
  if (state == FileState::kFailed) return error;
  if (state != FileState::kValid) saved->reset(CreateEmptyDictionary());
  return *saved ? noErr : memFullErr;
}

[[nodiscard]] OSStatus StageIndex(int folder, const std::string &name, CFDictionaryRef merged,
                                  const struct stat &file, StagedFile *index_file) {
  std::vector<unsigned char> index;
  OSStatus error = BuildIndex(merged, index::IdentityOf(file), &index);
  if (error != noErr) return error;
  return StagedFile::Write(folder, IndexFileName(name), index.data(), index.size(), index_file);
}

// Both files are written before either is flushed, and both are flushed
// before either is renamed. The journal's record is appended after the
// writes and flushed with the domain's file (FlushWithJournal): on disk
// before any rename, as a record must be.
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
// The journal's record reaches the disk before anything is renamed, at the
// cost of one wait for the file system's journal per save, not two: its
// data is written out and waited for before the domain's file is flushed,
// so the commit that flush makes carries the record too (on ext4), and the
// record's own flush, after, finds nothing left to commit. Flushed first,
// it would commit alone, and the file's flush would commit again.
[[nodiscard]] OSStatus FlushWithJournal(StagedFile *file, Journal *journal) {
  OSStatus error = journal->WriteOut();
  if (error == noErr) error = file->Flush();
  return error == noErr ? journal->Flush() : error;
}

template <typename JournalStep>
[[nodiscard]] OSStatus WriteMerged(int folder, const std::string &name, CFDictionaryRef merged,
                                   Journal *journal, JournalStep journal_step) {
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
  if (error == noErr) error = journal_step();
  if (error == noErr) error = FlushWithJournal(&file, journal);
  if (error == noErr) error = index_file.Close();
  if (error == noErr) error = MarkIndexReplaced(folder, name);
  if (error == noErr) error = index_file.Publish();
  if (error == noErr) error = file.Publish();
  if (error == noErr) error = FlushFolder(folder);
  if (error == noErr) journal->NoteApplied();
  return error;
}

// kSaveLookingUp: a save that looks records up, and so reads the journal
// whole.
enum class DomainUse { kSave, kSaveLookingUp, kRead };

// A domain under its lock: its folder, its saved pairs and its journal.
struct LockedDomain {
  UniqueFd folder;
  UniqueFd lock;
  std::string name;
  CFRef<CFMutableDictionaryRef> merged;
  Journal journal;

  // A read takes the lock too, so that it sees no save half done; it moves
  // nothing aside and creates no journal.
  [[nodiscard]] OSStatus Open(std::string_view root, std::string_view app_id,
                              std::chrono::milliseconds lock_wait,
                              DomainUse use = DomainUse::kSave) {
    OSStatus error = LocateDomainFile(root, app_id, &name);
    if (error != noErr) return error;
    error = OpenStoreFolder(ByHostFolderPath(root),
                            use == DomainUse::kRead ? MissingFolders::kFail : MissingFolders::kCreate,
                            &folder);
    if (error != noErr) return error;
    error = LockDomainFile(folder.get(), name, lock_wait, &lock);
    if (error != noErr) return error;
    if (use == DomainUse::kRead) {
      CFRef<CFDictionaryRef> saved;
      error = CopySavedPairs(folder.get(), name, &saved);
      if (error == noErr) merged.reset(CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, saved.get()));
      if (error == noErr && !merged) error = memFullErr;
      return error == noErr ? Journal::OpenForRead(folder.get(), name, &journal) : error;
    }
    RemoveStaleTemporaryFiles(folder.get(), {name, IndexFileName(name), JournalFileName(name)});
    error = LoadForUpdate(folder.get(), name, &merged);
    if (error != noErr) return error;
    return Journal::OpenForSave(
        folder.get(), name,
        use == DomainUse::kSaveLookingUp ? Journal::Reach::kWhole : Journal::Reach::kTail,
        &journal);
  }
};

// Applies changes, journals what they changed (and marks the last record
// when the store does not hold what it left: a save killed before its
// rename) and writes the result.
[[nodiscard]] OSStatus SaveJournaled(LockedDomain *domain, const StagedChanges &changes,
                                     const ChangeAuthor &author, uint64_t reverts) {
  std::vector<CFStringRef> keys;
  if (!changes.CopyKeys(&keys)) return memFullErr;
  bool mark_pending = false;
  const journal::Frame *pending = domain->journal.PendingFrame();
  if (pending != nullptr && !domain->journal.IsKnownApplied(*pending)) {
    // A frame whose check holds is the store's own writing: a payload of
    // it that does not decode means memory ran out, not damage, and the
    // journal is not moved aside for it.
    auto record = CFRef<CFDictionaryRef>::Adopt(domain->journal.CopyRecord(*pending));
    auto changed = CFRef<CFArrayRef>::Adopt(
        record ? CreateKeysChangedSince(record.get(), domain->merged.get()) : nullptr);
    if (!changed) return memFullErr;
    mark_pending = CFArrayGetCount(changed.get()) != 0;
  }
  auto before = CFRef<CFMutableDictionaryRef>::Adopt(CreateEmptyDictionary());
  if (!before) return memFullErr;
  for (CFStringRef key : keys) {
    if (CFTypeRef value = CFDictionaryGetValue(domain->merged.get(), key)) {
      CFDictionarySetValue(before.get(), key, value);
    }
  }
  OSStatus error = changes.ApplyTo(domain->merged.get());
  if (error != noErr) return error;
  auto changed = CFRef<CFArrayRef>::Adopt(CreateChanges(keys, before.get(), domain->merged.get()));
  if (!changed) return memFullErr;
  std::vector<unsigned char> payload;
  if (CFArrayGetCount(changed.get()) != 0 || reverts != 0) {
    error = EncodeRecord(author, changed.get(), reverts, &payload);
    if (error != noErr) return error;
  }
  Journal &journal = domain->journal;
  return WriteMerged(domain->folder.get(), domain->name, domain->merged.get(), &journal, [&] {
    return mark_pending || !payload.empty() ? journal.Append(mark_pending, payload) : noErr;
  });
}

[[nodiscard]] OSStatus FindRecord(const Journal &journal, uint64_t id,
                                  CFRef<CFDictionaryRef> *record) {
  for (const journal::Frame &frame : journal.frames()) {
    if (frame.kind != journal::FrameKind::kChange || frame.id != id) continue;
    record->reset(journal.CopyRecord(frame));
    return *record ? noErr : kPreferencesJournalDamagedErr;
  }
  return kPreferencesNoSuchRecordErr;
}

// The record's values before it, staged: set where there was one, removed
// where there was none.
[[nodiscard]] OSStatus StageValuesBefore(CFDictionaryRef record, StagedChanges *staged) {
  const auto changes =
      static_cast<CFArrayRef>(CFDictionaryGetValue(record, TolvanCFStringMakeConstant(kRecordChangesKey)));
  for (CFIndex i = 0; i < CFArrayGetCount(changes); ++i) {
    const auto change = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(changes, i));
    const auto key = static_cast<CFStringRef>(CFDictionaryGetValue(change, TolvanCFStringMakeConstant(kChangeKeyKey)));
    OSStatus error = staged->Stage(key, CFDictionaryGetValue(change, TolvanCFStringMakeConstant(kChangeBeforeKey)));
    if (error != noErr) return error;
  }
  return noErr;
}

}  // namespace

OSStatus SaveDomain(std::string_view root, std::string_view app_id, const StagedChanges &changes,
                    std::chrono::milliseconds lock_wait) {
  return SaveDomainAs(root, app_id, changes, ThisProcessAsAuthor(), lock_wait);
}

OSStatus SaveDomainAs(std::string_view root, std::string_view app_id,
                      const StagedChanges &changes, const ChangeAuthor &author,
                      std::chrono::milliseconds lock_wait) {
  LockedDomain domain;
  OSStatus error = domain.Open(root, app_id, lock_wait);
  if (error != noErr) return error;
  return SaveJournaled(&domain, changes, author, 0);
}

OSStatus CopyJournal(std::string_view root, std::string_view app_id, CFArrayRef *records,
                     std::chrono::milliseconds lock_wait) {
  LockedDomain domain;
  auto list = CFRef<CFMutableArrayRef>::Adopt(
      CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  if (!list) return memFullErr;
  OSStatus error = domain.Open(root, app_id, lock_wait, DomainUse::kRead);
  // No store folder yet: nothing was ever saved.
  if (error == ENOENT) {
    *records = list.release();
    return noErr;
  }
  if (error != noErr) return error;
  const std::vector<journal::Frame> &frames = domain.journal.frames();
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].kind != journal::FrameKind::kChange) continue;
    auto record = CFRef<CFDictionaryRef>::Adopt(domain.journal.CopyRecord(frames[i]));
    if (!record) return kPreferencesJournalDamagedErr;
    bool applied = !domain.journal.IsMarked(i);
    // The last record is checked against the store as the next save will.
    if (applied && i + 1 == frames.size() && !domain.journal.IsKnownApplied(frames[i])) {
      auto changed = CFRef<CFArrayRef>::Adopt(CreateKeysChangedSince(record.get(), domain.merged.get()));
      if (!changed) return memFullErr;
      applied = CFArrayGetCount(changed.get()) == 0;
    }
    auto entry = CFRef<CFDictionaryRef>::Adopt(CreateHistoryEntry(record.get(), frames[i].id, applied));
    if (!entry || !CFArrayAppendValue(list.get(), entry.get())) return memFullErr;
  }
  *records = list.release();
  return noErr;
}

OSStatus RevertInDomain(std::string_view root, std::string_view app_id, uint64_t id, bool force,
                        const ChangeAuthor &author, CFArrayRef *changed_keys,
                        std::chrono::milliseconds lock_wait) {
  LockedDomain domain;
  OSStatus error = domain.Open(root, app_id, lock_wait, DomainUse::kSaveLookingUp);
  if (error != noErr) return error;
  CFRef<CFDictionaryRef> record;
  error = FindRecord(domain.journal, id, &record);
  if (error != noErr) return error;
  auto changed = CFRef<CFArrayRef>::Adopt(CreateKeysChangedSince(record.get(), domain.merged.get()));
  if (!changed) return memFullErr;
  if (!force && CFArrayGetCount(changed.get()) != 0) {
    *changed_keys = changed.release();
    return kPreferencesChangedSinceErr;
  }
  StagedChanges reverting;
  error = StageValuesBefore(record.get(), &reverting);
  if (error != noErr) return error;
  return SaveJournaled(&domain, reverting, author, id);
}

OSStatus CopySavedDomain(std::string_view root, std::string_view app_id,
                         CFRef<CFDictionaryRef> *saved) {
  SavedDomainCache once;
  return once.Read(root, app_id,
                   [saved](const IndexView &view) { return CopyIndexedPairs(view, saved->out()); });
}

}  // namespace tolvan::prefs
