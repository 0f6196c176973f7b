// The archives of a domain's journal. When the journal passes its bound, a
// save renames it whole to "<journal>.archive~<newest id, 20 digits>" and
// begins a new journal whose ids go on from it: no record is dropped to
// make room. '~' never occurs in an application id, so no other domain's
// file can take such a name, and the digits sort as the ids do.
#ifndef TOLVAN_PLATFORM_PREFS_JOURNAL_ARCHIVES_HPP
#define TOLVAN_PLATFORM_PREFS_JOURNAL_ARCHIVES_HPP

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/tolvan_status.h"

namespace tolvan::prefs {

std::string ArchiveFileName(std::string_view journal_name, uint64_t newest);

struct JournalArchive {
  std::string file_name;
  uint64_t newest = 0;
  uint64_t size = 0;
  // When its newest record was written: the archive is never written after.
  time_t modified = 0;
};

// The archives beside journal_name, oldest first. Only names of the exact
// form count; what is not a regular file of one link is left out (the
// folder is root's: nothing else puts files there). noErr or the errno of
// opening the folder's listing.
[[nodiscard]] OSStatus ListArchives(int folder, std::string_view journal_name,
                                    std::vector<JournalArchive> *archives);

// The newest id any archive holds (0 for none): a journal begun anew goes
// on from it, so that ids stay unique across the files.
// noErr or the errno of the listing.
[[nodiscard]] OSStatus NewestArchivedId(int folder, std::string_view journal_name,
                                        uint64_t *newest);

}  // namespace tolvan::prefs

#endif
