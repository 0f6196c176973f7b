#include "platform/prefs/preference_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdint>
#include <iterator>
#include <utility>

#include "platform/prefs/history_rate.hpp"
#include "platform/prefs/journal_archives.hpp"
#include "platform/prefs/journal_record.hpp"
#include "platform/prefs/preference_file_writer.hpp"
#include "unix/mapped_file.hpp"

namespace tolvan::prefs {
namespace {

using journal::Frame;
using journal::FrameKind;
using journal::JournalHeader;
using journal::kJournalHeaderSize;

constexpr mode_t kJournalMode = 0600;
constexpr std::string_view kJournalSuffix = ".journal";

// A journal is root's (or, unprivileged, the effective user's) regular
// file with one name; anything else was not written by the store.
bool IsJournalFile(const struct stat &status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1 &&
         (status.st_uid == 0 || status.st_uid == ::geteuid()) &&
         static_cast<size_t>(status.st_size) <= kMaxJournalFileSize;
}

// Values may be private: whatever mode and owner an older journal had, a
// save leaves it root's and 0600.
[[nodiscard]] OSStatus Settle(int file, const struct stat &status) {
  if (::geteuid() == 0 && (status.st_uid != 0 || status.st_gid != 0) &&
      ::fchown(file, 0, 0) != 0) {
    return errno;
  }
  if ((status.st_mode & 07777) != kJournalMode && ::fchmod(file, kJournalMode) != 0) return errno;
  return noErr;
}

bool IsCreatable(int error) { return error != ELOOP && error != EISDIR && error != ENXIO; }

}  // namespace

std::string JournalFileName(std::string_view name) {
  std::string result(name);
  result.append(kJournalSuffix);
  return result;
}

namespace {

[[nodiscard]] OSStatus ReadAt(int file, unsigned char *bytes, size_t size, size_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(file, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    // The file is only written under the lock: a short read is a fault.
    if (got == 0) return EIO;
    done += static_cast<size_t>(got);
  }
  return noErr;
}

[[nodiscard]] OSStatus WriteAt(int file, const unsigned char *bytes, size_t size, size_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t wrote =
        ::pwrite(file, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return errno;
    if (wrote == 0) return ENOSPC;
    done += static_cast<size_t>(wrote);
  }
  return noErr;
}

// The id of the newest change record before the offset end, or 0.
uint64_t NewestBefore(const std::vector<Frame> &frames, size_t end) {
  uint64_t newest = 0;
  for (const Frame &frame : frames) {
    if (frame.kind == FrameKind::kChange && frame.offset < end) newest = frame.id;
  }
  return newest;
}

// The frames a save appends: the mark for the record marked (none for 0),
// then the change record of payload, stamped, under id (none for 0).
std::vector<unsigned char> FramesOf(uint64_t marked, uint64_t id, const journal::Stamp &stamp,
                                    const std::vector<unsigned char> &payload) {
  std::vector<unsigned char> frames;
  if (marked != 0) {
    journal::AppendFrame(FrameKind::kNotApplied, marked, nullptr, nullptr, 0, &frames);
  }
  if (id != 0) {
    journal::AppendFrame(FrameKind::kChange, id, &stamp, payload.data(), payload.size(), &frames);
  }
  return frames;
}

// Adds uid's recent records in the journal file open as file, size bytes
// long, read from a mapping of the frames' heads alone; *older_may_count
// as AddRecentBytes answers.
[[nodiscard]] OSStatus CountRecentIn(int file, size_t size, uint32_t uid, int64_t now,
                                     RecentBytes *recent, bool *older_may_count) {
  *older_may_count = true;
  if (size == 0) return noErr;
  const MappedFile mapping = MappedFile::Map(file, size);
  if (!mapping) return errno;
  const size_t from =
      journal::StartsWithFrame(mapping.data(), size) ? 0 : std::min(size, kJournalHeaderSize);
  *older_may_count = AddRecentBytes(mapping.data() + from, size - from, uid, now, recent);
  return noErr;
}

size_t CountRecords(const std::vector<Frame> &frames, size_t from_offset) {
  size_t records = 0;
  for (const Frame &frame : frames) {
    records += frame.kind == FrameKind::kChange && frame.offset >= from_offset;
  }
  return records;
}

}  // namespace

Journal::Opened Journal::OpenAndRead(int folder, const std::string &name, bool for_save,
                                     Reach reach, Journal *journal, OSStatus *error) {
  const int flags = (for_save ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY |
                    O_NONBLOCK;
  journal->folder_ = folder;
  journal->name_ = name;
  journal->file_.reset(::openat(folder, name.c_str(), flags, kJournalMode));
  if (!journal->file_) {
    *error = errno;
    if (*error == ENOENT && !for_save) return Opened::kAbsent;
    return IsCreatable(*error) ? Opened::kFailed : Opened::kUnusable;
  }
  struct stat status;
  if (::fstat(journal->file_.get(), &status) != 0) {
    *error = errno;
    return Opened::kFailed;
  }
  if (!IsJournalFile(status)) return Opened::kUnusable;
  if (for_save && (*error = Settle(journal->file_.get(), status)) != noErr) return Opened::kFailed;
  return journal->Read(static_cast<size_t>(status.st_size), reach, error);
}

Journal::Opened Journal::Read(size_t size, Reach reach, OSStatus *error) {
  file_size_ = size;
  unsigned char head[kJournalHeaderSize];
  const size_t head_size = std::min(size, kJournalHeaderSize);
  if ((*error = ReadAt(file_.get(), head, head_size, 0)) != noErr) return Opened::kFailed;
  if (journal::StartsWithFrame(head, head_size)) {
    layout_ = Layout::kHeadless;
    return ReadWhole(size, 0, error);
  }
  layout_ = Layout::kHeaded;
  const bool header_holds = journal::DecodeHeader(head, head_size, &header_);
  if (!header_holds) header_ = JournalHeader{};
  if (reach == Reach::kTail && header_holds && header_.end == size && header_.newest != 0 &&
      header_.applied == header_.newest) {
    // The last save landed and nothing followed it: no frame to read.
    parsed_.valid_size = size;
    base_ = size;
    records_ = header_.records;
    newest_id_ = header_.newest;
    return Opened::kUsable;
  }
  if (reach == Reach::kTail && header_holds && header_.end <= size) {
    if (ReadTail(size, error)) return Opened::kUsable;
    if (*error != noErr) return Opened::kFailed;
  }
  return ReadWhole(size, kJournalHeaderSize, error);
}

// The frames from where the header says the last save began; false (with
// *error noErr) when they do not agree with the header, for a whole read
// to sort out.
bool Journal::ReadTail(size_t size, OSStatus *error) {
  const size_t from = header_.checked_from;
  bytes_.resize(size - from);
  if ((*error = ReadAt(file_.get(), bytes_.data(), bytes_.size(), from)) != noErr) return false;
  parsed_ = journal::ParseFrames(bytes_.data(), bytes_.size(), from);
  const auto &frames = parsed_.frames;
  if (parsed_.shape == journal::JournalShape::kDamaged || parsed_.valid_size < header_.end) {
    return false;
  }
  // An empty journal, or frames from a change record (the newest the
  // header counts) that end where the header says.
  if (header_.end == from) {
    if (header_.records != 0 || header_.end != kJournalHeaderSize) return false;
  } else {
    const bool ends_at_end = std::any_of(frames.begin(), frames.end(), [&](const Frame &frame) {
      return frame.offset + frame.size() == header_.end;
    });
    if (header_.records == 0 || frames.front().kind != FrameKind::kChange || !ends_at_end ||
        NewestBefore(frames, header_.end) != header_.newest) {
      return false;
    }
  }
  base_ = from;
  whole_ = false;
  records_ = header_.records + CountRecords(frames, header_.end);
  newest_id_ = NewestBefore(frames, SIZE_MAX);
  return true;
}

Journal::Opened Journal::ReadWhole(size_t size, size_t frames_from, OSStatus *error) {
  bytes_.resize(size);
  if ((*error = ReadAt(file_.get(), bytes_.data(), size, 0)) != noErr) return Opened::kFailed;
  base_ = 0;
  whole_ = true;
  if (size <= frames_from) {
    // No frame yet; a header cut short is written anew by the first append.
    parsed_ = journal::ParsedFrames{};
    parsed_.valid_size = frames_from;
  } else {
    parsed_ = journal::ParseFrames(bytes_.data() + frames_from, size - frames_from, frames_from);
  }
  if (parsed_.shape == journal::JournalShape::kDamaged) return Opened::kUnusable;
  records_ = CountRecords(parsed_.frames, 0);
  newest_id_ = NewestBefore(parsed_.frames, SIZE_MAX);
  return Opened::kUsable;
}

OSStatus Journal::OpenForSave(int folder, const std::string &name, Reach reach, Journal *out) {
  return OpenNamedForSave(folder, JournalFileName(name), reach, out);
}

OSStatus Journal::OpenNamedForSave(int folder, const std::string &journal_name, Reach reach,
                                   Journal *out) {
  // A second try follows moving the first aside; the name is the save's
  // own under the lock, so the new file is its own too.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Journal journal;
    OSStatus error = noErr;
    Opened opened = OpenAndRead(folder, journal_name, true, reach, &journal, &error);
    if (opened == Opened::kFailed) return error;
    if (opened == Opened::kUsable) {
      // A journal begun anew (after an archive's rename that a crash kept
      // from its successor, or damage moved aside) goes on from the
      // archives' ids.
      if (journal.newest_id_ == 0) {
        uint64_t archived = 0;
        error = NewestArchivedId(folder, journal_name, &archived);
        if (error != noErr) return error;
        journal.newest_id_ = archived;
      }
      *out = std::move(journal);
      return noErr;
    }
    journal.file_.reset();
    error = MoveFileAside(folder, journal_name);
    if (error != noErr) return error;
  }
  return EEXIST;
}

OSStatus Journal::OpenForRead(int folder, const std::string &name, Journal *out) {
  Journal journal;
  OSStatus error = noErr;
  switch (OpenAndRead(folder, JournalFileName(name), false, Reach::kWhole, &journal, &error)) {
    case Opened::kFailed:
      return error;
    case Opened::kUnusable:
      return kPreferencesJournalDamagedErr;
    case Opened::kAbsent:
      journal.parsed_.valid_size = kJournalHeaderSize;
      break;
    case Opened::kUsable:
      break;
  }
  *out = std::move(journal);
  return noErr;
}

OSStatus Journal::OpenArchiveForRead(int folder, const std::string &file_name, Journal *out) {
  Journal journal;
  OSStatus error = noErr;
  switch (OpenAndRead(folder, file_name, false, Reach::kWhole, &journal, &error)) {
    case Opened::kFailed:
      return error;
    case Opened::kUnusable:
      return kPreferencesJournalDamagedErr;
    case Opened::kAbsent:
      return ENOENT;
    case Opened::kUsable:
      break;
  }
  *out = std::move(journal);
  return noErr;
}

CFDictionaryRef Journal::CopyRecord(const Frame &frame) const {
  return CopyDecodedRecord(bytes_.data() + (journal::PayloadAt(frame) - base_),
                           frame.payload_size);
}

bool Journal::IsMarked(size_t i) const {
  const auto &frames = parsed_.frames;
  return i + 1 < frames.size() && frames[i + 1].kind == FrameKind::kNotApplied;
}

const Frame *Journal::PendingFrame() const {
  const auto &frames = parsed_.frames;
  if (frames.empty() || frames.back().kind != FrameKind::kChange) return nullptr;
  return &frames.back();
}

bool Journal::IsKnownApplied(const Frame &frame) const {
  return header_.applied != 0 && frame.kind == FrameKind::kChange && frame.id == header_.applied;
}

uint64_t Journal::NextId() const { return newest_id_ + 1; }

// Records are stamped in the order they are written, so an older file can
// only hold records within the day when the newer one's oldest is within
// it: the count reads the live journal and, most of the time, no archive.
OSStatus Journal::CheckRate(uint32_t uid, int64_t now, size_t added,
                            const HistoryRate &rate) const {
  std::vector<JournalArchive> archives;
  OSStatus error = ListArchives(folder_, name_, &archives);
  if (error != noErr) return error;
  // Walking the records costs as much as the history is long, at every
  // save: where the whole history (the journal and its archives, whatever
  // their times) is under the smaller bound, no one can be past either,
  // and nothing is read.
  uint64_t could_count = file_size_;
  for (const JournalArchive &archive : archives) could_count += archive.size;
  if (could_count + added <= std::min(rate.per_hour, rate.per_day)) return noErr;
  RecentBytes recent;
  bool older_may_count = true;
  error = CountRecentIn(file_.get(), file_size_, uid, now, &recent, &older_may_count);
  if (error != noErr || !older_may_count) {
    return error != noErr ? error : CheckHistoryRate(recent, added, rate);
  }
  for (size_t k = archives.size(); error == noErr && older_may_count && k-- > 0;) {
    const UniqueFd archive(::openat(folder_, archives[k].file_name.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status;
    if (!archive || ::fstat(archive.get(), &status) != 0) return errno;
    // What is not the store's own file holds no record of anyone's.
    if (!IsJournalFile(status)) continue;
    error = CountRecentIn(archive.get(), static_cast<size_t>(status.st_size), uid, now, &recent,
                          &older_may_count);
  }
  return error != noErr ? error : CheckHistoryRate(recent, added, rate);
}

size_t Journal::FramesStart() const {
  return layout_ == Layout::kHeadless ? 0 : kJournalHeaderSize;
}

// Every frame, for a rewrite; damage found now is moved aside as at the
// opening, and the journal begins anew.
OSStatus Journal::ReopenWhole() {
  Journal whole;
  OSStatus error = OpenNamedForSave(folder_, name_, Reach::kWhole, &whole);
  if (error == noErr) *this = std::move(whole);
  return error;
}

OSStatus Journal::Append(bool mark_pending, const std::vector<unsigned char> &payload,
                         const journal::Stamp &stamp, const HistoryRoom &room) {
  const Frame *pending = PendingFrame();
  const uint64_t marked = mark_pending && pending != nullptr ? pending->id : 0;
  const size_t added_size = (marked != 0 ? journal::kFrameOverhead : 0) +
                            (payload.empty() ? 0 : journal::StampedFrameSize(payload.size()));
  if (added_size == 0) return noErr;
  // A record larger than the bound alone goes into an empty journal, alone.
  const bool past_bounds = !payload.empty() && records_ != 0 &&
                           (parsed_.valid_size + added_size > kJournalMaxBytes ||
                            records_ + 1 > kJournalMaxRecords);
  if (layout_ == Layout::kHeaded) {
    if (past_bounds) return Rotate(marked, payload, stamp, room);
    const uint64_t id = payload.empty() ? 0 : NextId();
    return AppendInPlace(FramesOf(marked, id, stamp, payload), marked, id);
  }
  if (!whole_) {
    OSStatus error = ReopenWhole();
    if (error != noErr) return error;
    pending = PendingFrame();
  }
  // What was pending may have gone with a damaged journal moved aside.
  const uint64_t still_marked = pending != nullptr && pending->id == marked ? marked : 0;
  const uint64_t id = payload.empty() ? 0 : NextId();
  const std::vector<unsigned char> added = FramesOf(still_marked, id, stamp, payload);
  if (added.empty()) return noErr;
  // A journal from before the header is written anew with one, whole.
  return Rewrite(std::min(FramesStart(), parsed_.valid_size), added, still_marked, id);
}

// Past the space bound, archives whose newest record has been kept long
// enough make room, oldest first; a younger one is never removed. When that
// is not enough, only a save that may pass the bound goes on: anyone
// else's would otherwise have to push out a record of someone else.
OSStatus Journal::MakeRoom(size_t added, const HistoryRoom &room) {
  std::vector<JournalArchive> archives;
  OSStatus error = ListArchives(folder_, name_, &archives);
  if (error != noErr) return error;
  const uint64_t space = room.space != 0 ? room.space : kDefaultHistorySpace;
  uint64_t total = parsed_.valid_size + added;
  for (const JournalArchive &archive : archives) total += archive.size;
  const time_t now = ::time(nullptr);
  for (const JournalArchive &archive : archives) {
    if (total <= space || now - archive.modified < kHistoryKeptSeconds) break;
    if (::unlinkat(folder_, archive.file_name.c_str(), 0) != 0) return errno;
    total -= archive.size;
  }
  return total <= space || room.may_pass ? noErr : kPreferencesHistoryFullErr;
}

// The journal goes whole into an archive named by its newest id, and a new
// journal holds the save's record, its ids going on from the archive's.
// Nothing is copied: the journal's last record is decided in it first (its
// mark, or the note that its save landed), so the archive is final, and
// the new journal is one frame long. A crash before the archive's rename
// leaves the journal as it was; after it and before the new journal's,
// the next save begins a journal whose ids go on from the archives.
OSStatus Journal::Rotate(uint64_t marked, const std::vector<unsigned char> &payload,
                         const journal::Stamp &stamp, const HistoryRoom &room) {
  const uint64_t id = NextId();
  std::vector<unsigned char> content(kJournalHeaderSize);
  const std::vector<unsigned char> frames = FramesOf(0, id, stamp, payload);
  OSStatus error =
      MakeRoom((marked != 0 ? journal::kFrameOverhead : 0) + content.size() + frames.size(), room);
  if (error != noErr) return error;
  const Frame *pending = PendingFrame();
  if (marked != 0) {
    error = AppendInPlace(FramesOf(marked, 0, stamp, {}), marked, 0);
  } else if (pending != nullptr && !IsKnownApplied(*pending)) {
    JournalHeader noted = header_;
    noted.applied = pending->id;
    error = WriteHeader(noted);
  }
  if (error == noErr && ::fdatasync(file_.get()) != 0) error = errno;
  if (error != noErr) return error;
  needs_flush_ = false;
  JournalHeader next;
  next.end = kJournalHeaderSize + frames.size();
  next.records = 1;
  next.newest = id;
  unsigned char header[kJournalHeaderSize];
  journal::EncodeHeader(next, header);
  std::copy(std::begin(header), std::end(header), content.begin());
  content.insert(content.end(), frames.begin(), frames.end());
  error = Publish(content, ArchiveFileName(name_, newest_id_));
  if (error != noErr) return error;
  header_ = next;
  records_ = 1;
  newest_id_ = id;
  appended_id_ = id;
  return noErr;
}

// Writes content as the journal, flushed, and renames it into place (after
// renaming the journal to old_as, when given, never over an existing
// file); the folder is flushed, so that the new journal is in place on
// disk before the store's rename is.
OSStatus Journal::Publish(const std::vector<unsigned char> &content, const std::string &old_as) {
  StagedFile staged;
  OSStatus error =
      StagedFile::Write(folder_, name_, content.data(), content.size(), &staged, kJournalMode);
  if (error == noErr) error = staged.Flush();
  if (error == noErr && !old_as.empty() &&
      ::renameat2(folder_, name_.c_str(), folder_, old_as.c_str(), RENAME_NOREPLACE) != 0) {
    error = errno;
  }
  if (error == noErr) error = staged.Publish();
  if (error == noErr) error = FlushFolder(folder_);
  if (error != noErr) return error;
  // For NoteApplied: the file now at the name, the save's own under the
  // lock, kept only when it is the very file just written.
  file_.reset(::openat(folder_, name_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY |
                                                   O_NONBLOCK));
  struct stat reopened;
  if (file_ && (::fstat(file_.get(), &reopened) != 0 ||
                reopened.st_dev != staged.status().st_dev ||
                reopened.st_ino != staged.status().st_ino)) {
    file_.reset();
  }
  return noErr;
}

OSStatus Journal::AppendInPlace(const std::vector<unsigned char> &added, uint64_t marked,
                                uint64_t record_id) {
  const size_t at = parsed_.valid_size;
  // The torn end of a killed append is cut before anything follows it.
  if (file_size_ > at && ::ftruncate(file_.get(), static_cast<off_t>(at)) != 0) return errno;
  OSStatus error = WriteAt(file_.get(), added.data(), added.size(), at);
  if (error != noErr) return error;
  JournalHeader next;
  next.end = at + added.size();
  next.checked_from = marked != 0 ? PendingFrame()->offset : at;
  next.records = records_ + (record_id != 0);
  next.newest = record_id != 0 ? record_id : newest_id_;
  next.applied = header_.applied;
  // After the frames: a header that reached the disk without them is found
  // out by the next save, which then reads the frames whole.
  error = WriteHeader(next);
  if (error != noErr) return error;
  appended_id_ = record_id;
  needs_flush_ = true;
  return noErr;
}

OSStatus Journal::WriteHeader(const JournalHeader &header) {
  unsigned char bytes[kJournalHeaderSize];
  journal::EncodeHeader(header, bytes);
  OSStatus error = WriteAt(file_.get(), bytes, sizeof bytes, 0);
  if (error == noErr) header_ = header;
  return error;
}

OSStatus Journal::WriteOut() {
  if (!needs_flush_) return noErr;
  constexpr unsigned kWriteAndWait =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  return ::sync_file_range(file_.get(), 0, 0, kWriteAndWait) == 0 ? noErr : errno;
}

OSStatus Journal::Flush() {
  if (!needs_flush_) return noErr;
  if (::fdatasync(file_.get()) != 0) return errno;
  needs_flush_ = false;
  return noErr;
}

void Journal::NoteApplied() noexcept {
  if (appended_id_ == 0 || !file_) return;
  JournalHeader noted = header_;
  noted.applied = appended_id_;
  (void)WriteHeader(noted);
}

OSStatus Journal::Rewrite(size_t keep_from, const std::vector<unsigned char> &added,
                          uint64_t marked, uint64_t record_id) {
  // Nothing kept when keep_from is the end (a journal read as empty has no
  // bytes to point into).
  const size_t kept_size = parsed_.valid_size - keep_from;
  const auto moved = [&](size_t offset) { return kJournalHeaderSize + (offset - keep_from); };
  JournalHeader next;
  next.end = kJournalHeaderSize + kept_size + added.size();
  next.checked_from = marked != 0 ? moved(PendingFrame()->offset) : kJournalHeaderSize + kept_size;
  next.records = CountRecords(parsed_.frames, keep_from) + (record_id != 0);
  next.newest = record_id != 0 ? record_id : newest_id_;
  next.applied = header_.applied;
  std::vector<unsigned char> content(kJournalHeaderSize);
  unsigned char header[kJournalHeaderSize];
  journal::EncodeHeader(next, header);
  std::copy(std::begin(header), std::end(header), content.begin());
  if (kept_size != 0) {
    const auto kept = bytes_.begin() + static_cast<std::ptrdiff_t>(keep_from - base_);
    content.insert(content.end(), kept, kept + static_cast<std::ptrdiff_t>(kept_size));
  }
  content.insert(content.end(), added.begin(), added.end());
  OSStatus error = Publish(content, std::string());
  if (error != noErr) return error;
  header_ = next;
  appended_id_ = record_id;
  return noErr;
}

}  // namespace tolvan::prefs
