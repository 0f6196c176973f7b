// Each recorded change also goes off the machine's disk of the store: to
// the system journal, with structured fields (never values), so that
// `journalctl TOLVAN_KEY=Greeting` finds every change of that key and a
// collector can take the entries elsewhere. Where journald does not run
// nothing is sent here; the helper tool's syslog record of the change
// (platform/auth/change_record.hpp) stays either way.
#ifndef TOLVAN_PLATFORM_PREFS_SYSTEM_JOURNAL_ENTRY_HPP
#define TOLVAN_PLATFORM_PREFS_SYSTEM_JOURNAL_ENTRY_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/prefs/preference_history.hpp"

namespace tolvan::prefs {

// At most this many TOLVAN_KEY fields; TOLVAN_KEYS says how many keys the
// record changed.
inline constexpr size_t kMostJournalKeyFields = 256;

// "FIELD=value" each: MESSAGE, PRIORITY (5), SYSLOG_IDENTIFIER (tolvan),
// TOLVAN_RECORD (the id), TOLVAN_DOMAIN, TOLVAN_KEY (one field a key),
// TOLVAN_KEYS, TOLVAN_UID, TOLVAN_PID, TOLVAN_PROGRAM, TOLVAN_AUTHORITY,
// TOLVAN_REVERTS (a revert's). Names and keys in the readable form of
// platform/base/readable_text, so no field holds a line break.
std::vector<std::string> SystemJournalFields(uint64_t record_id, std::string_view domain,
                                             const ChangeAuthor &author,
                                             const std::vector<std::string> &keys,
                                             size_t key_count, uint64_t reverts);

// Sends the fields through libsystemd's sd_journal_sendv (loaded on first
// use) when journald's socket is there; best effort, never the save's
// failure.
void SendToSystemJournal(const std::vector<std::string> &fields) noexcept;

}  // namespace tolvan::prefs

#endif
