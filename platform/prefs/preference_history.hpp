// The history of a machine-wide domain: every save that changed something
// leaves a record in the domain's journal (docs/preferences.md, "The
// journal"), which root can read back and revert.
#ifndef TOLVAN_PLATFORM_PREFS_PREFERENCE_HISTORY_HPP
#define TOLVAN_PLATFORM_PREFS_PREFERENCE_HISTORY_HPP

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_array.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/cf/cf_string.h"

namespace tolvan::prefs {

// How much one user who is not an administrator may add to a domain's
// history: the bytes of their records (frames, stamps and payloads) written
// within the last hour and within the last day, each a rolling window.
inline constexpr uint64_t kDefaultHistoryRatePerHour = uint64_t{4} << 20;
inline constexpr uint64_t kDefaultHistoryRatePerDay = uint64_t{16} << 20;
struct HistoryRate {
  uint64_t per_hour = kDefaultHistoryRatePerHour;
  uint64_t per_day = kDefaultHistoryRatePerDay;
};

// Whom a save is made for, as its record names them.
struct ChangeAuthor {
  uid_t uid = 0;
  std::string user;
  std::string program;
  pid_t pid = 0;
  // "root" (no judgement needed), "own" or "polkit" (who granted the
  // right), or "none" for a save made by a program as it is, outside the
  // helper tool.
  std::string authority;
  // Whether the author is an administrator (root, or a member of the
  // policy's admin group): only then may a save carry the history past its
  // space bound. Anyone else's save is refused there, so that no one who
  // is not trusted with the records can push another's out.
  bool administrator = false;
  // The history's space bound on this machine (the policy's
  // history-space), in bytes.
  uint64_t history_space = 0;
  // What the author may add to the history per hour and per day unless an
  // administrator (the policy's history-rate-hour and history-rate-day), so
  // that no one such user can fill the space bound for everyone else.
  HistoryRate history_rate;
};

// The history's space bound when the policy names none: the journal and
// its archives together, per domain.
inline constexpr uint64_t kDefaultHistorySpace = uint64_t{64} << 20;
// Past the space bound, a save may remove an archive whose newest record is
// at least this old; a younger one is never removed by a save.
inline constexpr int64_t kHistoryKeptSeconds = int64_t{90} * 24 * 3600;

// This process as the author: its real user, its program, "none", an
// administrator (it writes the machine-wide store with its own rights,
// which only root has), the default space bound.
ChangeAuthor ThisProcessAsAuthor();

// The keys of a record as CopyHistory gives it (a dictionary): the record's
// id (integer), time (date), uid and pid (integers), user, program and
// authority (strings), applied (Boolean: false for a save that was killed
// before its file was in place), changes (an array of dictionaries: key,
// and before and after where the key had a value), and reverts (integer,
// only in the record of a revert: the id reverted).
inline constexpr char kRecordIdKey[] = "id";
inline constexpr char kRecordTimeKey[] = "time";
inline constexpr char kRecordUidKey[] = "uid";
inline constexpr char kRecordUserKey[] = "user";
inline constexpr char kRecordProgramKey[] = "program";
inline constexpr char kRecordPidKey[] = "pid";
inline constexpr char kRecordAuthorityKey[] = "authority";
inline constexpr char kRecordAppliedKey[] = "applied";
inline constexpr char kRecordChangesKey[] = "changes";
inline constexpr char kRecordRevertsKey[] = "reverts";
inline constexpr char kChangeKeyKey[] = "key";
inline constexpr char kChangeBeforeKey[] = "before";
inline constexpr char kChangeAfterKey[] = "after";
// A record shown without its values (CreateHistorySummary): "omitted"
// (Boolean true), "size" (integer, the bytes of its values' encodings), "changes-total"
// (integer) beside the first changes, each with "before-size",
// "before-digest", "after-size" and "after-digest" (the bytes of the value's
// encoding and their SHA-256 in hexadecimal) instead of the values.
inline constexpr char kRecordOmittedKey[] = "omitted";
inline constexpr char kRecordSizeKey[] = "size";
inline constexpr char kRecordChangesTotalKey[] = "changes-total";
inline constexpr char kChangeBeforeSizeKey[] = "before-size";
inline constexpr char kChangeBeforeDigestKey[] = "before-digest";
inline constexpr char kChangeAfterSizeKey[] = "after-size";
inline constexpr char kChangeAfterDigestKey[] = "after-digest";

// CFPreferencesSynchronize for a named author (tolvan::prefs::Synchronize
// names this process).
[[nodiscard]] OSStatus SynchronizeAs(CFStringRef applicationID, CFStringRef userName,
                                     CFStringRef hostName, const ChangeAuthor &author);

// The records of the machine-wide domain of applicationID, oldest first,
// read under the domain's lock. noErr (an empty array when there is no
// journal), paramErr for an invalid application id, kPreferencesJournalDamagedErr
// for a journal that does not parse (a save moves it aside), or the errno
// of the failure (EACCES without root).
[[nodiscard]] OSStatus CopyHistory(CFStringRef applicationID, CFArrayRef *records);

// One page of the history, newest first: at most limit records (1 to
// kMostHistoryPage) with an id below before (0: from the newest), only
// those that change key when key is not null, and no more once their
// payloads pass kHistoryPagePayload (the first record always comes).
// *more says whether older matching records may remain. The journal's
// archives are read as the journal is. Errors as CopyHistory.
inline constexpr size_t kMostHistoryPage = 1000;
inline constexpr size_t kHistoryPagePayload = size_t{8} << 20;
[[nodiscard]] OSStatus CopyHistoryPage(CFStringRef applicationID, uint64_t before, size_t limit,
                                       CFStringRef key, CFArrayRef *records, bool *more);

// A history entry (as CopyHistory gives it) without its values: the same
// head (names in the readable form of platform/base/readable_text), the
// values' size, and for at most kSummaryChanges changes their key
// (readable, cut at kSummaryKeyBytes) and each value's size and digest.
// What a reply shows of a record too large for it, or of one whose text
// it cannot carry. Null when memory runs out.
inline constexpr size_t kSummaryChanges = 64;
inline constexpr size_t kSummaryKeyBytes = 256;
[[nodiscard]] CFDictionaryRef CreateHistorySummary(CFDictionaryRef entry);

// In one save, under the domain's lock: writes back the values before
// record id (removing the keys that had none), journaled as a record of
// its own that names id. Unless force, refuses with
// kPreferencesChangedSinceErr when any of the record's keys no longer
// holds the value the record left (*changed_keys then lists them; also
// for a record that was not applied), and kPreferencesNoSuchRecordErr when
// the journal has no record id.
[[nodiscard]] OSStatus RevertRecord(CFStringRef applicationID, uint64_t id, bool force,
                                    const ChangeAuthor &author, CFArrayRef *changed_keys);

// What RevertRecord(id) would write back, read under the domain's lock
// without changing anything: the record (as CopyHistory gives it) and the
// keys that no longer hold the value it left. kPreferencesNoSuchRecordErr
// when the journal has no record id; errors as CopyHistory.
[[nodiscard]] OSStatus CopyRevertPreview(CFStringRef applicationID, uint64_t id,
                                         CFDictionaryRef *record, CFArrayRef *changed_keys);

}  // namespace tolvan::prefs

#endif
