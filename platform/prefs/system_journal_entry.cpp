/*
 * Builds the journal entry for one recorded change as "FIELD=value" strings and hands them to
 * sd_journal_sendv, which is looked up in libsystemd at run time rather than linked.
 * SystemJournalFields makes the list, and SendToSystemJournal checks for journald's socket,
 * fetches the sender once and passes each string as one iovec. No step reports a failure to the
 * caller.
 */
#include "platform/prefs/system_journal_entry.hpp"

#include <dlfcn.h>
#include <sys/uio.h>
#include <unistd.h>

#include <mutex>

#include "platform/base/readable_text.hpp"

namespace tolvan::prefs {
namespace {

// Its presence is checked before anything is loaded, so a machine without journald never opens
// libsystemd.
constexpr char kJournaldSocket[] = "/run/systemd/journal/socket";

using SendV = int (*)(const struct iovec *, int);

// Loaded once and kept for the process's life.
SendV JournalSender() {
  // call_once makes concurrent first callers wait for a single load; a failed dlopen or dlsym
  // leaves send null for the rest of the process, and the handle is never closed, so a found
  // pointer stays valid.
  static std::once_flag once;
  static SendV send = nullptr;
  std::call_once(once, [] {
    void *handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) send = reinterpret_cast<SendV>(::dlsym(handle, "sd_journal_sendv"));
  });
  return send;
}

}  // namespace

std::vector<std::string> SystemJournalFields(uint64_t record_id, std::string_view domain,
                                             const ChangeAuthor &author,
                                             const std::vector<std::string> &keys,
                                             size_t key_count, uint64_t reverts) {
  // Converted once because the id appears in both MESSAGE and TOLVAN_RECORD.
  const std::string id = std::to_string(record_id);
  const std::string user = ReadableText(author.user);
  std::vector<std::string> fields = {
      "MESSAGE=preference change " + id + " of " + std::string(domain) + " by " + user + "(" +
          std::to_string(author.uid) + "), " + std::to_string(key_count) + " keys",
      "PRIORITY=5",
      "SYSLOG_IDENTIFIER=tolvan",
      "TOLVAN_RECORD=" + id,
      "TOLVAN_DOMAIN=" + ReadableText(domain),
      "TOLVAN_KEYS=" + std::to_string(key_count),
      "TOLVAN_UID=" + std::to_string(author.uid),
      "TOLVAN_USER=" + user,
      "TOLVAN_PID=" + std::to_string(author.pid),
      "TOLVAN_PROGRAM=" + ReadableText(author.program),
      "TOLVAN_AUTHORITY=" + ReadableText(author.authority),
  };
  // A reverts count of 0 marks a record that reverts nothing, so the field is left out.
  if (reverts != 0) fields.push_back("TOLVAN_REVERTS=" + std::to_string(reverts));
  // TOLVAN_KEYS always carries key_count in full, while TOLVAN_KEY fields stop at the cap: 300
  // keys give 256 TOLVAN_KEY fields and TOLVAN_KEYS=300.
  for (size_t i = 0; i < keys.size() && i < kMostJournalKeyFields; ++i) {
    fields.push_back("TOLVAN_KEY=" + ReadableText(keys[i]));
  }
  return fields;
}

void SendToSystemJournal(const std::vector<std::string> &fields) noexcept {
  if (::access(kJournaldSocket, F_OK) != 0) return;
  const SendV send = JournalSender();
  if (send == nullptr) return;
  try {
    std::vector<struct iovec> vector;
    // Each iovec points into a string of fields without copying it, so fields must stay unchanged
    // until send returns.
    vector.reserve(fields.size());
    for (const std::string &field : fields) {
      // iovec_base is a non-const pointer, hence the cast.
      vector.push_back({const_cast<char *>(field.data()), field.size()});
    }
    (void)send(vector.data(), static_cast<int>(vector.size()));
  } catch (...) {
    // Memory ran out: the entry is best effort.
  }
}

}  // namespace tolvan::prefs
