// Saving and reading the machine-wide (any user, current host) domains kept
// under one system root. The public functions use the compiled-in root;
// tests pass roots of their own.
#ifndef TOLVAN_PLATFORM_PREFS_PREFERENCE_STORE_HPP
#define TOLVAN_PLATFORM_PREFS_PREFERENCE_STORE_HPP

#include <chrono>
#include <ctime>
#include <string_view>

#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/prefs/preference_history.hpp"
#include "platform/prefs/preference_lock.hpp"
#include "platform/prefs/staged_changes.hpp"

namespace tolvan::prefs {

// Under the domain's lock (waiting at most lock_wait for another saver):
// re-reads the saved file (moving a corrupt one aside and starting from an
// empty dictionary), applies the changes and replaces the file durably.
// noErr, or the status of the step that failed (EINVAL for an invalid
// application id or machine id, kPreferencesLockTimeoutErr when the lock
// stayed taken, memFullErr when memory runs out or a value is not a property
// list, EFBIG for a result over kMaxPreferenceFileSize, otherwise the errno
// of the failed call: EACCES, ENOSPC, EIO...); the old file is then left as
// it was. The wait is a parameter of the library, never of its callers'
// callers: the public functions always use kLockWait.
//
// A save that changed something first appends its record, for author, to
// the domain's journal and waits until it is on disk (preference_journal.hpp);
// without an author, the record names this process. The record is stamped
// with now (the wall clock's seconds since 1970; tests set their own), and
// an author who is not an administrator past their history rate by it is
// refused with kPreferencesHistoryRateErr, nothing written.
[[nodiscard]] OSStatus SaveDomain(std::string_view root, std::string_view app_id,
                                  const StagedChanges &changes,
                                  std::chrono::milliseconds lock_wait = kLockWait);
[[nodiscard]] OSStatus SaveDomainAs(std::string_view root, std::string_view app_id,
                                    const StagedChanges &changes, const ChangeAuthor &author,
                                    std::chrono::milliseconds lock_wait = kLockWait,
                                    std::time_t now = std::time(nullptr));

// The domain's records under its lock, oldest first, as CopyHistory
// (preference_history.hpp) gives them.
[[nodiscard]] OSStatus CopyJournal(std::string_view root, std::string_view app_id,
                                   CFArrayRef *records,
                                   std::chrono::milliseconds lock_wait = kLockWait);

// CopyHistoryPage (preference_history.hpp) in the domain under root.
[[nodiscard]] OSStatus CopyJournalPage(std::string_view root, std::string_view app_id,
                                       uint64_t before, size_t limit, CFStringRef key,
                                       CFArrayRef *records, bool *more,
                                       std::chrono::milliseconds lock_wait = kLockWait);

// RevertRecord (preference_history.hpp) in the domain under root.
[[nodiscard]] OSStatus RevertInDomain(std::string_view root, std::string_view app_id, uint64_t id,
                                      bool force, const ChangeAuthor &author,
                                      CFArrayRef *changed_keys,
                                      std::chrono::milliseconds lock_wait = kLockWait);

// CopyRevertPreview (preference_history.hpp) in the domain under root.
[[nodiscard]] OSStatus PreviewRevertInDomain(std::string_view root, std::string_view app_id,
                                             uint64_t id, CFDictionaryRef *record,
                                             CFArrayRef *changed_keys,
                                             std::chrono::milliseconds lock_wait = kLockWait);

// The saved pairs of the domain, read as the copy functions read them
// (through the index when it matches the file, SavedDomainSnapshot): an
// empty dictionary when there is no file yet or it is corrupt (left where
// it is: a reader may be unprivileged). noErr or the errno of the failure
// (an untrusted folder or file among them).
[[nodiscard]] OSStatus CopySavedDomain(std::string_view root, std::string_view app_id,
                                       CFRef<CFDictionaryRef> *saved);

}  // namespace tolvan::prefs

#endif
