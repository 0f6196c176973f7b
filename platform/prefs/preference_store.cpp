#include "platform/prefs/preference_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/cf/cf_property_list.h"
#include "platform/prefs/preference_file_reader.hpp"
#include "platform/prefs/preference_file_splice.hpp"
#include "platform/prefs/preference_file_writer.hpp"
#include "platform/prefs/indexed_values.hpp"
#include "platform/prefs/journal_archives.hpp"
#include "platform/prefs/journal_record.hpp"
#include "platform/prefs/preference_journal.hpp"
#include "platform/prefs/system_journal_entry.hpp"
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
// Given splice, a file whose index matches it is not read: *splice maps
// both, and *merged starts empty, to hold the saved values the journal
// asks for.
[[nodiscard]] OSStatus LoadForUpdate(int folder, const std::string &name,
                                     CFRef<CFMutableDictionaryRef> *merged,
                                     SpliceSource *splice = nullptr) {
  CFRef<CFDictionaryRef> saved;
  OSStatus error = noErr;
  UniqueFd file;
  struct stat status;
  FileState state = OpenPreferenceFile(folder, name.c_str(), &file, &status, &error);
  if (state == FileState::kValid && splice != nullptr &&
      splice->Open(folder, name, file.get(), status)) {
    merged->reset(CreateEmptyDictionary());
    return *merged ? noErr : memFullErr;
  }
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

// What a save writes: the text of the domain's file, and the index of its
// pairs, made once the file's identity is known.
struct DomainText {
  const void *xml = nullptr;
  size_t size = 0;
  // Called once the text is on its way to disk: its memory can go to the
  // index.
  std::function<void()> drop_xml;
  std::function<OSStatus(const index::StoreIdentity &, std::vector<unsigned char> *)> index_of;
};

template <typename JournalStep>
[[nodiscard]] OSStatus WriteDomainFiles(int folder, const std::string &name,
                                        const DomainText &text, Journal *journal,
                                        JournalStep journal_step) {
  if (text.size > kMaxPreferenceFileSize) return EFBIG;
  StagedFile file;
  OSStatus error = StagedFile::Write(folder, name, text.xml, text.size, &file);
  if (error != noErr) return error;
  text.drop_xml();
  std::vector<unsigned char> index;
  error = text.index_of(index::IdentityOf(file.status()), &index);
  if (error != noErr) return error;
  StagedFile index_file;
  error = StagedFile::Write(folder, IndexFileName(name), index.data(), index.size(), &index_file);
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

template <typename JournalStep>
[[nodiscard]] OSStatus WriteMerged(int folder, const std::string &name, CFDictionaryRef merged,
                                   Journal *journal, JournalStep journal_step) {
  auto bytes = CFRef<CFDataRef>::Adopt(CFPropertyListCreateXMLData(kCFAllocatorDefault, merged));
  if (!bytes) return memFullErr;
  const DomainText text{
      CFDataGetBytePtr(bytes.get()), static_cast<size_t>(CFDataGetLength(bytes.get())),
      [&bytes] { bytes.reset(); },
      [merged](const index::StoreIdentity &store, std::vector<unsigned char> *index) {
        return BuildIndex(merged, store, index);
      }};
  return WriteDomainFiles(folder, name, text, journal, journal_step);
}

template <typename JournalStep>
[[nodiscard]] OSStatus WriteSpliced(int folder, const std::string &name, SplicedFiles *spliced,
                                    Journal *journal, JournalStep journal_step) {
  const DomainText text{
      spliced->xml.data(), spliced->xml.size(),
      [spliced] { std::vector<unsigned char>().swap(spliced->xml); },
      [spliced](const index::StoreIdentity &store, std::vector<unsigned char> *index) {
        return spliced->index.Finish(store, index);
      }};
  return WriteDomainFiles(folder, name, text, journal, journal_step);
}

// kSaveLookingUp: a save that looks records up, and so reads the journal
// whole.
enum class DomainUse { kSave, kSaveLookingUp, kRead };

// A domain under its lock: its folder, its saved pairs and its journal.
struct LockedDomain {
  UniqueFd folder;
  UniqueFd lock;
  std::string domain_id;
  std::string name;
  // Every saved pair, or, while the save splices the old files, only the
  // saved values of the keys the journal compares.
  CFRef<CFMutableDictionaryRef> merged;
  Journal journal;
  SpliceSource splice;
  SplicedFiles spliced;

  // A read takes the lock too, so that it sees no save half done; it moves
  // nothing aside and creates no journal.
  [[nodiscard]] OSStatus Open(std::string_view root, std::string_view app_id,
                              std::chrono::milliseconds lock_wait,
                              DomainUse use = DomainUse::kSave) {
    OSStatus error = LocateDomainFile(root, app_id, &name);
    if (error != noErr) return error;
    domain_id = std::string(app_id);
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
    error = LoadForUpdate(folder.get(), name, &merged,
                          use == DomainUse::kSave ? &splice : nullptr);
    if (error != noErr) return error;
    return Journal::OpenForSave(
        folder.get(), name,
        use == DomainUse::kSaveLookingUp ? Journal::Reach::kWhole : Journal::Reach::kTail,
        &journal);
  }

  // With the old files mapped: the new ones spliced from them, and merged
  // given the saved values of keys and of the keys record changed. When
  // the old files do not serve, merged is loaded whole instead, as a save
  // that cannot splice starts.
  [[nodiscard]] OSStatus PrepareSplice(const StagedChanges &changes,
                                       const std::vector<CFStringRef> &keys,
                                       CFDictionaryRef record) {
    if (!splice) return noErr;
    if (splice.Splice(changes, &spliced) == noErr && CopySavedValues(keys) == noErr &&
        (record == nullptr || CopySavedValues(RecordKeys(record)) == noErr)) {
      return noErr;
    }
    splice.Close();
    spliced = SplicedFiles();
    merged.reset();
    return LoadForUpdate(folder.get(), name, &merged);
  }

  bool splicing() const { return static_cast<bool>(splice); }

 private:
  [[nodiscard]] OSStatus CopySavedValues(const std::vector<CFStringRef> &keys) {
    for (CFStringRef key : keys) {
      CFRef<CFTypeRef> value;
      OSStatus error = CopyIndexedValue(splice.view(), key, value.out());
      if (error != noErr) return error;
      if (value && !CFDictionarySetValue(merged.get(), key, value.get())) return memFullErr;
    }
    return noErr;
  }

  static std::vector<CFStringRef> RecordKeys(CFDictionaryRef record) {
    std::vector<CFStringRef> keys;
    const auto changes = static_cast<CFArrayRef>(
        CFDictionaryGetValue(record, TolvanCFStringMakeConstant(kRecordChangesKey)));
    for (CFIndex i = 0; i < CFArrayGetCount(changes); ++i) {
      const auto change = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(changes, i));
      keys.push_back(static_cast<CFStringRef>(
          CFDictionaryGetValue(change, TolvanCFStringMakeConstant(kChangeKeyKey))));
    }
    return keys;
  }
};

// The keys of changes as UTF-8, as many as the system journal's entry
// names.
std::vector<std::string> KeyNames(const std::vector<KeyChange> &changes) {
  std::vector<std::string> names;
  for (size_t i = 0; i < changes.size() && i < kMostJournalKeyFields; ++i) {
    const CFStringRef key = changes[i].key;
    std::string name(static_cast<size_t>(CFStringGetLength(key)) * 3 + 1, '\0');
    CFIndex used = 0;
    (void)CFStringGetBytes(key, CFRangeMake(0, CFStringGetLength(key)), kCFStringEncodingUTF8,
                           '?', false, reinterpret_cast<UInt8 *>(name.data()),
                           static_cast<CFIndex>(name.size()), &used);
    name.resize(static_cast<size_t>(used));
    names.push_back(std::move(name));
  }
  return names;
}

// Applies changes, journals what they changed (and marks the last record
// when the store does not hold what it left: a save killed before its
// rename) and writes the result.
[[nodiscard]] OSStatus SaveJournaled(LockedDomain *domain, const StagedChanges &changes,
                                     const ChangeAuthor &author, uint64_t reverts,
                                     std::time_t now) {
  std::vector<CFStringRef> keys;
  std::vector<CFTypeRef> afters;
  if (!changes.CopyChanges(&keys, &afters)) return memFullErr;
  CFRef<CFDictionaryRef> record;
  const journal::Frame *pending = domain->journal.PendingFrame();
  if (pending != nullptr && !domain->journal.IsKnownApplied(*pending)) {
    // A frame whose check holds is the store's own writing: a payload of
    // it that does not decode means memory ran out, not damage, and the
    // journal is not moved aside for it.
    record.reset(domain->journal.CopyRecord(*pending));
    if (!record) return memFullErr;
  }
  OSStatus error = domain->PrepareSplice(changes, keys, record.get());
  if (error != noErr) return error;
  bool mark_pending = false;
  if (record) {
    auto changed = CFRef<CFArrayRef>::Adopt(CreateKeysChangedSince(record.get(), domain->merged.get()));
    if (!changed) return memFullErr;
    mark_pending = CFArrayGetCount(changed.get()) != 0;
  }
  std::vector<KeyChange> changed = ValuesBefore(keys, domain->merged.get());
  KeepChanged(afters, &changed);
  // A spliced save writes the changed pairs from the changes themselves:
  // only one that writes the whole dictionary needs them applied to it.
  if (!domain->splicing()) {
    error = changes.ApplyTo(domain->merged.get());
    if (error != noErr) return error;
  }
  std::vector<unsigned char> payload;
  if (!changed.empty() || reverts != 0) {
    error = EncodeRecord(author, changed, reverts, now, &payload);
    if (error != noErr) return error;
  }
  Journal &journal = domain->journal;
  // Before anything is written: a refused save leaves no trace.
  if (!payload.empty() && !author.administrator) {
    error = journal.CheckRate(author.uid, now, journal::StampedFrameSize(payload.size()),
                              author.history_rate);
    if (error != noErr) return error;
  }
  const journal::Stamp stamp{author.uid, now};
  const auto journal_step = [&] {
    const HistoryRoom room{author.history_space, author.administrator};
    return mark_pending || !payload.empty() ? journal.Append(mark_pending, payload, stamp, room)
                                            : noErr;
  };
  error = domain->splicing()
              ? WriteSpliced(domain->folder.get(), domain->name, &domain->spliced, &journal,
                             journal_step)
              : WriteMerged(domain->folder.get(), domain->name, domain->merged.get(), &journal,
                            journal_step);
  if (error == noErr && journal.AppendedId() != 0) {
    SendToSystemJournal(SystemJournalFields(journal.AppendedId(), domain->domain_id, author,
                                            KeyNames(changed), changed.size(),
                                            reverts));
  }
  return error;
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

// The record id in the journal or, older, in the archive that holds it.
[[nodiscard]] OSStatus FindRecordAnywhere(const LockedDomain &domain, uint64_t id,
                                          CFRef<CFDictionaryRef> *record) {
  OSStatus error = FindRecord(domain.journal, id, record);
  if (error != kPreferencesNoSuchRecordErr) return error;
  std::vector<JournalArchive> archives;
  error = ListArchives(domain.folder.get(), JournalFileName(domain.name), &archives);
  if (error != noErr) return error;
  for (const JournalArchive &archive : archives) {
    if (archive.newest < id) continue;
    Journal archived;
    error = Journal::OpenArchiveForRead(domain.folder.get(), archive.file_name, &archived);
    return error != noErr ? error : FindRecord(archived, id, record);
  }
  return kPreferencesNoSuchRecordErr;
}

// Whether the save of the record in frame i landed: not when a mark follows
// it; the journal's last record is checked against the store as the next
// save will (an archive's last one was decided before it was archived).
[[nodiscard]] OSStatus IsApplied(const Journal &journal, size_t i, bool live,
                                 CFDictionaryRef record, CFDictionaryRef store, bool *applied) {
  const std::vector<journal::Frame> &frames = journal.frames();
  *applied = !journal.IsMarked(i);
  if (live && *applied && i + 1 == frames.size() && !journal.IsKnownApplied(frames[i])) {
    auto changed = CFRef<CFArrayRef>::Adopt(CreateKeysChangedSince(record, store));
    if (!changed) return memFullErr;
    *applied = CFArrayGetCount(changed.get()) == 0;
  }
  return noErr;
}

enum class Visited { kGoOn, kStop };

// Calls visit(journal, frame index, live) for each change record below
// before (0: all), newest first: the journal's, then each archive's, newest
// archive first, read one at a time. Stops when visit says so or fails.
template <typename Visit>
[[nodiscard]] OSStatus VisitRecords(const LockedDomain &domain, uint64_t before, Visit visit) {
  std::vector<JournalArchive> archives;
  OSStatus error = ListArchives(domain.folder.get(), JournalFileName(domain.name), &archives);
  if (error != noErr) return error;
  const auto visit_frames = [&](const Journal &journal, bool live, bool *stop) -> OSStatus {
    const std::vector<journal::Frame> &frames = journal.frames();
    for (size_t i = frames.size(); i-- > 0;) {
      if (frames[i].kind != journal::FrameKind::kChange) continue;
      if (before != 0 && frames[i].id >= before) continue;
      Visited next = Visited::kGoOn;
      OSStatus status = visit(journal, i, live, &next);
      if (status != noErr) return status;
      if (next == Visited::kStop) {
        *stop = true;
        return noErr;
      }
    }
    return noErr;
  };
  bool stop = false;
  const uint64_t archived = archives.empty() ? 0 : archives.back().newest;
  // Every id of the journal is above the newest archived one.
  if (before == 0 || before > archived + 1) {
    error = visit_frames(domain.journal, true, &stop);
    if (error != noErr || stop) return error;
  }
  for (size_t k = archives.size(); k-- > 0;) {
    const uint64_t first = k == 0 ? 1 : archives[k - 1].newest + 1;
    if (before != 0 && first >= before) continue;
    Journal archive;
    error = Journal::OpenArchiveForRead(domain.folder.get(), archives[k].file_name, &archive);
    // An archive removed since the listing is skipped, not fatal.
    if (error == ENOENT) continue;
    if (error == noErr) error = visit_frames(archive, false, &stop);
    if (error != noErr || stop) return error;
  }
  return noErr;
}

bool ChangesKey(CFDictionaryRef record, CFStringRef key) {
  const auto changes = static_cast<CFArrayRef>(
      CFDictionaryGetValue(record, TolvanCFStringMakeConstant(kRecordChangesKey)));
  for (CFIndex i = 0; i < CFArrayGetCount(changes); ++i) {
    const auto change = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(changes, i));
    if (CFEqual(CFDictionaryGetValue(change, TolvanCFStringMakeConstant(kChangeKeyKey)), key)) {
      return true;
    }
  }
  return false;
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
                      std::chrono::milliseconds lock_wait, std::time_t now) {
  LockedDomain domain;
  OSStatus error = domain.Open(root, app_id, lock_wait);
  if (error != noErr) return error;
  return SaveJournaled(&domain, changes, author, 0, now);
}

namespace {

// The domain under its lock for reading its history; *never_saved when it
// has no store folder yet, and so no history.
[[nodiscard]] OSStatus OpenForHistory(std::string_view root, std::string_view app_id,
                                      std::chrono::milliseconds lock_wait, LockedDomain *domain,
                                      bool *never_saved) {
  const OSStatus error = domain->Open(root, app_id, lock_wait, DomainUse::kRead);
  *never_saved = error == ENOENT;
  return *never_saved ? noErr : error;
}

// The history's entry for record, frame i of journal.
[[nodiscard]] OSStatus CreateEntryOf(const LockedDomain &domain, const Journal &journal, size_t i,
                                     bool live, CFDictionaryRef record,
                                     CFRef<CFDictionaryRef> *entry) {
  bool applied = true;
  const OSStatus status = IsApplied(journal, i, live, record, domain.merged.get(), &applied);
  if (status != noErr) return status;
  entry->reset(CreateHistoryEntry(record, journal.frames()[i].id, applied));
  return *entry ? noErr : memFullErr;
}

}  // namespace

OSStatus CopyJournalPage(std::string_view root, std::string_view app_id, uint64_t before,
                         size_t limit, CFStringRef key, CFArrayRef *records, bool *more,
                         std::chrono::milliseconds lock_wait) {
  LockedDomain domain;
  auto list = CFRef<CFMutableArrayRef>::Adopt(
      CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  if (!list) return memFullErr;
  *more = false;
  bool never_saved = false;
  OSStatus error = OpenForHistory(root, app_id, lock_wait, &domain, &never_saved);
  if (error != noErr || never_saved) {
    if (error == noErr) *records = list.release();
    return error;
  }
  size_t payload = 0;
  error = VisitRecords(domain, before, [&](const Journal &journal, size_t i, bool live,
                                           Visited *next) -> OSStatus {
    const journal::Frame &frame = journal.frames()[i];
    const auto count = static_cast<size_t>(CFArrayGetCount(list.get()));
    if (count >= limit || (count != 0 && payload >= kHistoryPagePayload)) {
      *more = true;
      *next = Visited::kStop;
      return noErr;
    }
    auto record = CFRef<CFDictionaryRef>::Adopt(journal.CopyRecord(frame));
    if (!record) return kPreferencesJournalDamagedErr;
    if (key != nullptr && !ChangesKey(record.get(), key)) return noErr;
    payload += frame.payload_size;
    CFRef<CFDictionaryRef> entry;
    const OSStatus status = CreateEntryOf(domain, journal, i, live, record.get(), &entry);
    if (status != noErr) return status;
    return CFArrayAppendValue(list.get(), entry.get()) ? noErr : memFullErr;
  });
  if (error != noErr) return error;
  *records = list.release();
  return noErr;
}

OSStatus CopyJournal(std::string_view root, std::string_view app_id, CFArrayRef *records,
                     std::chrono::milliseconds lock_wait) {
  LockedDomain domain;
  auto list = CFRef<CFMutableArrayRef>::Adopt(
      CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  if (!list) return memFullErr;
  bool never_saved = false;
  OSStatus error = OpenForHistory(root, app_id, lock_wait, &domain, &never_saved);
  if (error != noErr || never_saved) {
    if (error == noErr) *records = list.release();
    return error;
  }
  error = VisitRecords(domain, 0, [&](const Journal &journal, size_t i, bool live,
                                      Visited *) -> OSStatus {
    auto record = CFRef<CFDictionaryRef>::Adopt(journal.CopyRecord(journal.frames()[i]));
    if (!record) return kPreferencesJournalDamagedErr;
    CFRef<CFDictionaryRef> entry;
    const OSStatus status = CreateEntryOf(domain, journal, i, live, record.get(), &entry);
    if (status != noErr) return status;
    // Oldest first.
    CFArrayInsertValueAtIndex(list.get(), 0, entry.get());
    return noErr;
  });
  if (error != noErr) return error;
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
  error = FindRecordAnywhere(domain, id, &record);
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
  return SaveJournaled(&domain, reverting, author, id, std::time(nullptr));
}

OSStatus PreviewRevertInDomain(std::string_view root, std::string_view app_id, uint64_t id,
                               CFDictionaryRef *record, CFArrayRef *changed_keys,
                               std::chrono::milliseconds lock_wait) {
  LockedDomain domain;
  bool never_saved = false;
  OSStatus error = OpenForHistory(root, app_id, lock_wait, &domain, &never_saved);
  if (error != noErr) return error;
  if (never_saved) return kPreferencesNoSuchRecordErr;
  CFRef<CFDictionaryRef> found;
  error = FindRecordAnywhere(domain, id, &found);
  if (error != noErr) return error;
  auto changed = CFRef<CFArrayRef>::Adopt(CreateKeysChangedSince(found.get(), domain.merged.get()));
  if (!changed) return memFullErr;
  *record = found.release();
  *changed_keys = changed.release();
  return noErr;
}

OSStatus CopySavedDomain(std::string_view root, std::string_view app_id,
                         CFRef<CFDictionaryRef> *saved) {
  SavedDomainCache once;
  return once.Read(root, app_id,
                   [saved](const IndexView &view) { return CopyIndexedPairs(view, saved->out()); });
}

}  // namespace tolvan::prefs
