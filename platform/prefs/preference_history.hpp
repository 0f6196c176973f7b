// The history of a machine-wide domain: every save that changed something
// leaves a record in the domain's journal (docs/preferences.md, "The
// journal"), which root can read back and revert.
#ifndef TOLVAN_PLATFORM_PREFS_PREFERENCE_HISTORY_HPP
#define TOLVAN_PLATFORM_PREFS_PREFERENCE_HISTORY_HPP

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_array.h"
#include "platform/cf/cf_string.h"

namespace tolvan::prefs {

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
};

// This process as the author: its real user, its program, "none".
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

// In one save, under the domain's lock: writes back the values before
// record id (removing the keys that had none), journaled as a record of
// its own that names id. Unless force, refuses with
// kPreferencesChangedSinceErr when any of the record's keys no longer
// holds the value the record left (*changed_keys then lists them; also
// for a record that was not applied), and kPreferencesNoSuchRecordErr when
// the journal has no record id.
[[nodiscard]] OSStatus RevertRecord(CFStringRef applicationID, uint64_t id, bool force,
                                    const ChangeAuthor &author, CFArrayRef *changed_keys);

}  // namespace tolvan::prefs

#endif
