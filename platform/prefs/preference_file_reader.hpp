// Reading one domain's saved file from a trusted folder.
#ifndef TOLVAN_PLATFORM_PREFS_PREFERENCE_FILE_READER_HPP
#define TOLVAN_PLATFORM_PREFS_PREFERENCE_FILE_READER_HPP

#include <sys/stat.h>

#include <cstddef>

#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/cf/cf_ref.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::prefs {

// No file the store writes is larger: a save that would produce a larger
// one fails, so a larger file was not written by the store and is corrupt.
inline constexpr size_t kMaxPreferenceFileSize = 16 * 1024 * 1024;

enum class FileState {
  kAbsent,   // no file of that name
  kValid,    // *dictionary holds its content
  kCorrupt,  // a trusted file that is too large, does not parse or is not a dictionary
  kFailed,   // not trusted (a link, not a regular file, a foreign owner), or a read failed
};

// Opens name in folder without following a link and checks the file on
// its descriptor (IsTrustedStoreFile) and its size. kValid: *file is open
// and *status is its fstat. *error receives the errno of a kFailed result
// (EPERM for an untrusted file).
[[nodiscard]] FileState OpenPreferenceFile(int folder, const char *name, UniqueFd *file,
                                           struct stat *status, OSStatus *error);

// Reads and parses a file OpenPreferenceFile opened. *error receives the
// status of a kFailed result (EIO, or memFullErr when memory ran out).
[[nodiscard]] FileState ParsePreferenceFile(int file, const struct stat &status,
                                            CFRef<CFDictionaryRef> *dictionary, OSStatus *error);

}  // namespace tolvan::prefs

#endif
