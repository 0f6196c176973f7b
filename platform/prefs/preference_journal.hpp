// A domain's journal file, "<name>.journal" beside the domain's file:
// root's, mode 0600 (values may be private), frames as journal_frames.hpp
// lays them out. All work under the domain's lock, in its trusted folder.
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
#include "unix/unique_fd.hpp"

namespace tolvan::prefs {

std::string JournalFileName(std::string_view name);

// Past either bound, a save writes the journal anew with only the newest
// records that fit in kJournalKeptBytes and kJournalKeptRecords (at least
// the one it adds), so that the rewrite happens once in many saves.
inline constexpr size_t kJournalMaxBytes = 4 * 1024 * 1024;
inline constexpr size_t kJournalMaxRecords = 1000;
inline constexpr size_t kJournalKeptBytes = kJournalMaxBytes / 2;
inline constexpr size_t kJournalKeptRecords = kJournalMaxRecords / 2;
// No journal the store writes is larger: the bound, then one record.
inline constexpr size_t kMaxJournalFileSize =
    kJournalMaxBytes + journal::kMaxPayloadSize + journal::kFrameOverhead;

class Journal {
 public:
  // For a save: opens the journal of name in folder, creating it, and
  // reads it. Whatever stands at its name that is not a usable journal (a
  // link, not a regular file, a second link, a foreign owner, too large,
  // damaged frames, a last record that does not decode) is moved aside
  // like a corrupt file and a new journal begun: a journal never stops a
  // save. noErr or the errno of a failed call.
  [[nodiscard]] static OSStatus OpenForSave(int folder, const std::string &name, Journal *out);

  // For a read: the same checks, nothing created or moved.
  // kPreferencesJournalDamagedErr for what a save would move aside; an
  // absent journal reads as empty.
  [[nodiscard]] static OSStatus OpenForRead(int folder, const std::string &name, Journal *out);

  const std::vector<journal::Frame> &frames() const { return parsed_.frames; }

  // The record of a change frame, decoded (null when it does not decode
  // or memory runs out).
  CFDictionaryRef CopyRecord(const journal::Frame &frame) const;

  // Whether frame i is a change record followed by its "not applied" mark.
  bool IsMarked(size_t i) const;

  // The last change record when no mark follows it: the one a kill may
  // have kept from being applied. Null when there is none.
  const journal::Frame *PendingFrame() const;

  uint64_t NextId() const;

  // Appends, when mark_pending, the mark that the pending record was not
  // applied, then the change record of payload under NextId() unless the
  // payload is empty; Flush then waits until they are on disk. Past the
  // bounds, writes the journal anew instead, flushed and renamed into place
  // (nothing left to flush). noErr or the errno of the failed call; the
  // journal's valid part is then as it was, or has gained whole frames.
  [[nodiscard]] OSStatus Append(bool mark_pending, const std::vector<unsigned char> &payload);
  // Writes the appended frames out and waits for them (sync_file_range),
  // so that a flush of another file can carry them; Flush then waits until
  // they are on disk for sure (fdatasync). noErr or the errno of the call;
  // both do nothing when nothing was appended.
  [[nodiscard]] OSStatus WriteOut();
  [[nodiscard]] OSStatus Flush();

 private:
  [[nodiscard]] OSStatus Rewrite(size_t keep_from, const std::vector<unsigned char> &added);
  size_t OffsetToKeepFrom(size_t added_size) const;

  int folder_ = -1;
  std::string name_;
  UniqueFd file_;
  std::vector<unsigned char> bytes_;
  journal::ParsedFrames parsed_;
  bool needs_flush_ = false;
};

}  // namespace tolvan::prefs

#endif
