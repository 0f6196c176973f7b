/*
 * Names and finds the archives of one journal in a folder given by descriptor. ArchiveFileName and
 * ArchivedId are inverses over names made of the journal's name, the infix and twenty digits;
 * ListArchives keeps the listed entries that parse to a nonzero id and are single-link regular
 * files, sorted by id, and NewestArchivedId takes the last.
 */
#include "platform/prefs/journal_archives.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace tolvan::prefs {
namespace {

constexpr std::string_view kArchiveInfix = ".archive~";
constexpr size_t kIdDigits = 20;

// The id of an archive name of journal_name, or 0 when candidate is not one.
uint64_t ArchivedId(std::string_view candidate, std::string_view journal_name) {
  // For a journal named "prefs.j" (7 bytes) only names of 7 + 9 + 20 = 36 bytes pass, which also
  // keeps both substrings in range.
  if (candidate.size() != journal_name.size() + kArchiveInfix.size() + kIdDigits ||
      candidate.substr(0, journal_name.size()) != journal_name ||
      candidate.substr(journal_name.size(), kArchiveInfix.size()) != kArchiveInfix) {
    return 0;
  }
  uint64_t id = 0;
  for (char c : candidate.substr(journal_name.size() + kArchiveInfix.size())) {
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Rejects a value past UINT64_MAX: "99999999999999999999" fits the width but would wrap, so it
    // answers 0.
    if (id > (UINT64_MAX - digit) / 10) return 0;
    id = id * 10 + digit;
  }
  // Twenty zeros parse to 0, the same answer as no archive, so such a name is never listed.
  return id;
}

}  // namespace

std::string ArchiveFileName(std::string_view journal_name, uint64_t newest) {
  char digits[kIdDigits + 1];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(newest));
  std::string name(journal_name);
  name.append(kArchiveInfix);
  name.append(digits, kIdDigits);
  return name;
}

OSStatus ListArchives(int folder, std::string_view journal_name,
                      std::vector<JournalArchive> *archives) {
  archives->clear();
  // readdir needs a descriptor of its own, positioned at the start.
  const int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return errno;
  DIR *listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const OSStatus error = errno;
    ::close(listing_fd);
    return error;
  }
  while (struct dirent *entry = ::readdir(listing)) {
    const uint64_t id = ArchivedId(entry->d_name, journal_name);
    struct stat status;
    // A symbolic link is examined itself, not followed, and fails S_ISREG; an entry that vanished
    // before fstatat is skipped.
    if (id == 0 || ::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || status.st_nlink != 1) {
      continue;
    }
    archives->push_back({entry->d_name, id, static_cast<uint64_t>(status.st_size),
                         status.st_mtim.tv_sec});
  }
  ::closedir(listing);
  // readdir promises no order, hence the sort.
  std::sort(archives->begin(), archives->end(),
            [](const JournalArchive &a, const JournalArchive &b) { return a.newest < b.newest; });
  return noErr;
}

OSStatus NewestArchivedId(int folder, std::string_view journal_name, uint64_t *newest) {
  std::vector<JournalArchive> archives;
  OSStatus error = ListArchives(folder, journal_name, &archives);
  *newest = error == noErr && !archives.empty() ? archives.back().newest : 0;
  return error;
}

}  // namespace tolvan::prefs
