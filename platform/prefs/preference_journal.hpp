// A domain's journal file, "<name>.journal" beside the domain's file:
// root's, mode 0600 (values may be private): a header (journal_header.hpp),
// then frames as journal_frames.hpp lays them out. All work under the
// domain's lock, in its trusted folder.
#ifndef TOLVAN_PLATFORM_PREFS_PREFERENCE_JOURNAL_HPP
#define TOLVAN_PLATFORM_PREFS_PREFERENCE_JOURNAL_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/prefs/journal_frames.hpp"
#include "platform/prefs/journal_header.hpp"
#include "platform/prefs/preference_history.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::prefs {

std::string JournalFileName(std::string_view name);

// Past either bound, a save moves the journal whole into an archive
// (journal_archives.hpp) and begins a new one with its own record.
inline constexpr size_t kJournalMaxBytes = 4 * 1024 * 1024;
inline constexpr size_t kJournalMaxRecords = 1000;

// What a save may do with the history's space: the bound (journal and
// archives together), and whether it may pass it (an administrator's).
struct HistoryRoom {
  uint64_t space = 0;
  bool may_pass = false;
};
// No journal the store writes is larger: the header, the bound, then one
// record.
inline constexpr size_t kMaxJournalFileSize = journal::kJournalHeaderSize + kJournalMaxBytes +
                                              journal::kMaxPayloadSize + journal::kFrameOverhead;

class Journal {
 public:
  // How much of the journal a save reads. A save that only appends needs
  // the header and the frames since the last save's (kTail): its cost does
  // not grow with the journal. One that looks records up reads every frame
  // (kWhole), as does any save that finds the header missing or not
  // agreeing with the frames, or must write the journal anew.
  enum class Reach { kTail, kWhole };

  // For a save: opens the journal of name in folder, creating it, and
  // reads it as far as reach. Whatever stands at its name that is not a
  // usable journal (a link, not a regular file, a second link, a foreign
  // owner, too large, damaged frames among those read) is moved aside like
  // a corrupt file and a new journal begun: a journal never stops a save.
  // noErr or the errno of a failed call.
  [[nodiscard]] static OSStatus OpenForSave(int folder, const std::string &name, Reach reach,
                                            Journal *out);

  // For a read: every frame, the same checks, nothing created or moved.
  // kPreferencesJournalDamagedErr for what a save would move aside; an
  // absent journal reads as empty.
  [[nodiscard]] static OSStatus OpenForRead(int folder, const std::string &name, Journal *out);
  // An archive (its file name) read the same way; absent is ENOENT.
  [[nodiscard]] static OSStatus OpenArchiveForRead(int folder, const std::string &file_name,
                                                   Journal *out);

  // The frames read: all of them when read whole; from a tail read, those
  // from the last save's on.
  const std::vector<journal::Frame> &frames() const { return parsed_.frames; }

  // The record of a change frame, decoded (null when it does not decode
  // or memory runs out).
  CFDictionaryRef CopyRecord(const journal::Frame &frame) const;

  // Whether frame i is a change record followed by its "not applied" mark.
  bool IsMarked(size_t i) const;

  // The last change record when no mark follows it: the one a kill may
  // have kept from being applied. Null when there is none.
  const journal::Frame *PendingFrame() const;

  // Whether the save of frame's record is known to have landed: the header
  // says so, as NoteApplied left it. When not known, the record is to be
  // compared with the store.
  bool IsKnownApplied(const journal::Frame &frame) const;

  uint64_t NextId() const;

  // Whether uid may add a record of added bytes (its frame's) at now
  // within rate: uid's records of the last hour and day are counted from
  // the stamps of this journal's frames and, while the day reaches further
  // back, of its archives', newest first (history_rate.hpp). noErr,
  // kPreferencesHistoryRateErr, or the errno of a failed call.
  [[nodiscard]] OSStatus CheckRate(uint32_t uid, int64_t now, size_t added,
                                   const HistoryRate &rate) const;

  // The id of the change record this save appended (0: none).
  uint64_t AppendedId() const { return appended_id_; }

  // Appends, when mark_pending, the mark that the pending record was not
  // applied, then the change record of payload, with stamp, under NextId()
  // unless the payload is empty, and the header after them; Flush then waits until
  // they are on disk. Past the bounds, the journal goes whole into an
  // archive and a new one holds the record (Rotate); a journal from before
  // the header is written anew, flushed and renamed into place (nothing
  // left to flush). noErr, kPreferencesHistoryFullErr when the archive
  // would pass room's space and room does not allow it (nothing written
  // but the mark), or the errno of the failed call; the journal's valid
  // part is then as it was, or has gained whole frames.
  [[nodiscard]] OSStatus Append(bool mark_pending, const std::vector<unsigned char> &payload,
                                const journal::Stamp &stamp, const HistoryRoom &room);
  // Writes the appended frames out and waits for them (sync_file_range),
  // so that a flush of another file can carry them; Flush then waits until
  // they are on disk for sure (fdatasync). noErr or the errno of the call;
  // both do nothing when nothing was appended.
  [[nodiscard]] OSStatus WriteOut();
  [[nodiscard]] OSStatus Flush();

  // Once the store's rename is on disk: records in the header that the
  // appended record was applied, so that the next save need not decode it
  // and compare it with the store. Not flushed, and a failure is not the
  // save's: a note lost to a crash only costs that comparison.
  void NoteApplied() noexcept;

 private:
  enum class Layout { kHeaded, kHeadless };
  enum class Opened { kUsable, kAbsent, kUnusable, kFailed };

  [[nodiscard]] static OSStatus OpenNamedForSave(int folder, const std::string &journal_name,
                                                 Reach reach, Journal *out);
  static Opened OpenAndRead(int folder, const std::string &name, bool for_save, Reach reach,
                            Journal *journal, OSStatus *error);
  Opened Read(size_t size, Reach reach, OSStatus *error);
  bool ReadTail(size_t size, OSStatus *error);
  Opened ReadWhole(size_t size, size_t frames_from, OSStatus *error);
  [[nodiscard]] OSStatus ReopenWhole();
  [[nodiscard]] OSStatus AppendInPlace(const std::vector<unsigned char> &added, uint64_t marked,
                                       uint64_t record_id);
  [[nodiscard]] OSStatus Rotate(uint64_t marked, const std::vector<unsigned char> &payload,
                                const journal::Stamp &stamp, const HistoryRoom &room);
  [[nodiscard]] OSStatus MakeRoom(size_t added, const HistoryRoom &room);
  [[nodiscard]] OSStatus Publish(const std::vector<unsigned char> &content,
                                 const std::string &old_as);
  [[nodiscard]] OSStatus Rewrite(size_t keep_from, const std::vector<unsigned char> &added,
                                 uint64_t marked, uint64_t record_id);
  size_t FramesStart() const;
  [[nodiscard]] OSStatus WriteHeader(const journal::JournalHeader &header);

  int folder_ = -1;
  std::string name_;
  UniqueFd file_;
  size_t file_size_ = 0;
  Layout layout_ = Layout::kHeaded;
  // The file's bytes from base_ on, as read.
  std::vector<unsigned char> bytes_;
  size_t base_ = 0;
  journal::ParsedFrames parsed_;
  bool whole_ = false;
  size_t records_ = 0;
  uint64_t newest_id_ = 0;
  // What the file's header says, or the defaults (nothing known applied)
  // when it did not check out.
  journal::JournalHeader header_;
  uint64_t appended_id_ = 0;
  bool needs_flush_ = false;
};

}  // namespace tolvan::prefs

#endif
