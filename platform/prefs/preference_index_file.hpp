// The index file beside a domain's file: its name, and mapping it for a
// reader. Writing it is part of a save (preference_store.cpp).
#ifndef TOLVAN_PLATFORM_PREFS_PREFERENCE_INDEX_FILE_HPP
#define TOLVAN_PLATFORM_PREFS_PREFERENCE_INDEX_FILE_HPP

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/prefs/preference_index_view.hpp"
#include "unix/mapped_file.hpp"

namespace tolvan::prefs {

// "<name>.index" for the domain file name. It never ends in ".plist", so
// no application id names a domain file that is another domain's index.
std::string IndexFileName(std::string_view name);

// The index file of name in folder, mapped read-only: opened without
// following a link, a file the store trusts (IsTrustedStoreFile), no larger
// than index::kMaxIndexSize. Invalid when there is none such, or the open
// or the map failed: the reader then parses the domain's file, so none of
// these is an error.
//
// The store replaces the index by renaming a new file over it, never by
// writing into it, so the mapping stays whole for as long as it is held.
// Only root, who owns the file, could truncate it in place under a reader.
MappedFile MapIndexFile(int folder, const std::string &name);

// Marks the index of name in folder replaced (index::kReplacedMark), in
// place: what a save does under the store's lock before it renames the new
// index over it, so that every reader that maps it sees the change. A name
// that holds no file a reader would map (none, a link, not a regular file,
// not trusted, too short) needs no mark. 0, or the errno of the failed
// open or write, which must fail the save.
[[nodiscard]] int MarkIndexReplaced(int folder, const std::string &name);

// The index of name in folder mapped into *mapping and opened in *view,
// when it is whole and records the file whose fstat is file (a file the
// caller holds open, so that no other file can have its inode). False
// otherwise, with both left empty: the caller parses the file.
[[nodiscard]] bool OpenMatchingIndex(int folder, const std::string &name, const struct stat &file,
                                     MappedFile *mapping, IndexView *view);

}  // namespace tolvan::prefs

#endif
