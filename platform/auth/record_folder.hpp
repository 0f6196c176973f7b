// The root-only folders of the judgement's records, <root>/run/tolvan/<kind>
// (timestamps, launches): run and tolvan root's and writable by no one
// else, the kind's folder 0700 and closed to everyone but root.
#ifndef TOLVAN_PLATFORM_AUTH_RECORD_FOLDER_HPP
#define TOLVAN_PLATFORM_AUTH_RECORD_FOLDER_HPP

#include "unix/unique_fd.hpp"

namespace tolvan::auth {

// Opens the folder of one kind of record under the system root descriptor
// root. With create, missing folders are made on the way; otherwise a
// missing part means there are no records (an invalid result).
[[nodiscard]] UniqueFd OpenRecordFolder(int root, const char *kind, bool create) noexcept;

}  // namespace tolvan::auth

#endif
