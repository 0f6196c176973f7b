#include "platform/prefs/preference_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/prefs/journal_record.hpp"
#include "platform/prefs/preference_file_writer.hpp"
#include "unix/full_transfer.h"

namespace tolvan::prefs {
namespace {

using journal::Frame;
using journal::FrameKind;

constexpr mode_t kJournalMode = 0600;
constexpr std::string_view kJournalSuffix = ".journal";

enum class Opened { kUsable, kAbsent, kUnusable, kFailed };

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

// Opens and reads the journal into bytes and parsed; *error for kFailed.
Opened OpenAndRead(int folder, const std::string &journal_name, bool for_save, UniqueFd *file,
                   std::vector<unsigned char> *bytes, journal::ParsedFrames *parsed,
                   OSStatus *error) {
  const int flags = (for_save ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY |
                    O_NONBLOCK;
  UniqueFd opened(::openat(folder, journal_name.c_str(), flags, kJournalMode));
  if (!opened) {
    *error = errno;
    if (*error == ENOENT && !for_save) return Opened::kAbsent;
    return IsCreatable(*error) ? Opened::kFailed : Opened::kUnusable;
  }
  struct stat status;
  if (::fstat(opened.get(), &status) != 0) {
    *error = errno;
    return Opened::kFailed;
  }
  if (!IsJournalFile(status)) return Opened::kUnusable;
  if (for_save && (*error = Settle(opened.get(), status)) != noErr) return Opened::kFailed;
  bytes->resize(static_cast<size_t>(status.st_size));
  OSStatus read_error = TolvanUNIXRead(opened.get(), bytes->data(), bytes->size(), nullptr);
  if (read_error != 0) {
    // The file is only appended to under the lock: a short read is a fault.
    *error = read_error == EPIPE ? EIO : read_error;
    return Opened::kFailed;
  }
  *parsed = journal::ParseFrames(bytes->data(), bytes->size());
  if (parsed->shape == journal::JournalShape::kDamaged) return Opened::kUnusable;
  *file = std::move(opened);
  return Opened::kUsable;
}

}  // namespace

OSStatus Journal::OpenForSave(int folder, const std::string &name, Journal *out) {
  Journal journal;
  journal.folder_ = folder;
  journal.name_ = JournalFileName(name);
  // A second try follows moving the first aside; the name is the save's
  // own under the lock, so the new file is its own too.
  for (int attempt = 0; attempt < 2; ++attempt) {
    OSStatus error = noErr;
    Opened opened = OpenAndRead(folder, journal.name_, true, &journal.file_, &journal.bytes_,
                                &journal.parsed_, &error);
    if (opened == Opened::kFailed) return error;
    if (opened == Opened::kUsable) {
      const Frame *pending = journal.PendingFrame();
      if (pending == nullptr || CFRef<CFDictionaryRef>::Adopt(journal.CopyRecord(*pending))) {
        *out = std::move(journal);
        return noErr;
      }
      journal.file_.reset();
    }
    error = MoveFileAside(folder, journal.name_);
    if (error != noErr) return error;
  }
  return EEXIST;
}

OSStatus Journal::OpenForRead(int folder, const std::string &name, Journal *out) {
  Journal journal;
  journal.folder_ = folder;
  journal.name_ = JournalFileName(name);
  OSStatus error = noErr;
  switch (OpenAndRead(folder, journal.name_, false, &journal.file_, &journal.bytes_,
                      &journal.parsed_, &error)) {
    case Opened::kFailed:
      return error;
    case Opened::kUnusable:
      return kPreferencesJournalDamagedErr;
    case Opened::kAbsent:
    case Opened::kUsable:
      break;
  }
  *out = std::move(journal);
  return noErr;
}

CFDictionaryRef Journal::CopyRecord(const Frame &frame) const {
  return CopyDecodedRecord(bytes_.data() + journal::PayloadAt(frame), frame.payload_size);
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

uint64_t Journal::NextId() const {
  for (auto it = parsed_.frames.rbegin(); it != parsed_.frames.rend(); ++it) {
    if (it->kind == FrameKind::kChange) return it->id + 1;
  }
  return 1;
}

// The start of the newest frames that fit the kept bounds with added_size
// more bytes and one more record: always at a change record, so that no
// mark is kept without its record.
size_t Journal::OffsetToKeepFrom(size_t added_size) const {
  const auto &frames = parsed_.frames;
  size_t keep_from = parsed_.valid_size;
  size_t records = 1;
  for (size_t i = frames.size(); i-- > 0;) {
    if (frames[i].kind != FrameKind::kChange) continue;
    if (parsed_.valid_size - frames[i].offset + added_size > kJournalKeptBytes ||
        ++records > kJournalKeptRecords) {
      break;
    }
    keep_from = frames[i].offset;
  }
  return keep_from;
}

OSStatus Journal::Append(bool mark_pending, const std::vector<unsigned char> &payload) {
  std::vector<unsigned char> added;
  const Frame *pending = PendingFrame();
  if (mark_pending && pending != nullptr) {
    journal::AppendFrame(FrameKind::kNotApplied, pending->id, nullptr, 0, &added);
  }
  size_t records = payload.empty() ? 0 : 1;
  for (const Frame &frame : parsed_.frames) records += frame.kind == FrameKind::kChange;
  std::vector<unsigned char> record;
  if (!payload.empty()) {
    journal::AppendFrame(FrameKind::kChange, NextId(), payload.data(), payload.size(), &record);
  }
  if (parsed_.valid_size + added.size() + record.size() > kJournalMaxBytes ||
      records > kJournalMaxRecords) {
    size_t keep_from = OffsetToKeepFrom(added.size() + record.size());
    // A mark goes only with the record it marks.
    if (pending == nullptr || keep_from > pending->offset) added.clear();
    added.insert(added.end(), record.begin(), record.end());
    return Rewrite(keep_from, added);
  }
  added.insert(added.end(), record.begin(), record.end());
  if (added.empty()) return noErr;
  // The torn end of a killed append is cut before anything follows it.
  if (bytes_.size() > parsed_.valid_size &&
      ::ftruncate(file_.get(), static_cast<off_t>(parsed_.valid_size)) != 0) {
    return errno;
  }
  size_t done = 0;
  while (done < added.size()) {
    const ssize_t wrote = ::pwrite(file_.get(), added.data() + done, added.size() - done,
                                   static_cast<off_t>(parsed_.valid_size + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return errno;
    if (wrote == 0) return ENOSPC;
    done += static_cast<size_t>(wrote);
  }
  needs_flush_ = true;
  return noErr;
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

OSStatus Journal::Rewrite(size_t keep_from, const std::vector<unsigned char> &added) {
  std::vector<unsigned char> kept(bytes_.begin() + static_cast<std::ptrdiff_t>(keep_from),
                                  bytes_.begin() + static_cast<std::ptrdiff_t>(parsed_.valid_size));
  kept.insert(kept.end(), added.begin(), added.end());
  StagedFile staged;
  OSStatus error = StagedFile::Write(folder_, name_, kept.data(), kept.size(), &staged, kJournalMode);
  if (error == noErr) error = staged.Flush();
  if (error == noErr) error = staged.Publish();
  // The new journal must be in place on disk before the store's rename is.
  return error == noErr ? FlushFolder(folder_) : error;
}

}  // namespace tolvan::prefs
