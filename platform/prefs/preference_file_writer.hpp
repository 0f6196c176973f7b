// Replacing a domain's files so that a crash at any moment leaves either
// the old or the new file, and moving a corrupt file out of the way.
//
// All work inside a trusted folder and expect the caller to hold the
// domain's lock: the stale temporary files they clear can then only be left
// over from savers that died.
#ifndef TOLVAN_PLATFORM_PREFS_PREFERENCE_FILE_WRITER_HPP
#define TOLVAN_PLATFORM_PREFS_PREFERENCE_FILE_WRITER_HPP

#include <sys/stat.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/base/tolvan_status.h"
#include "unix/unique_fd.hpp"

namespace tolvan::prefs {

inline constexpr mode_t kStoreFileMode = 0644;

// The names that sit next to a domain's file: "<name>.tmp~<16 hex digits>"
// while a save writes, "<name>.corrupt~<16 hex digits>" for a file moved
// aside. '~' never occurs in an application id, so they cannot be taken for
// another domain's file.
std::string TemporaryFileName(std::string_view name, std::string_view suffix);
std::string AsideFileName(std::string_view name, std::string_view suffix);
bool IsTemporaryFileName(std::string_view candidate, std::string_view name);

// A new file written in full beside the name it is meant for, but not yet
// under that name: a save stages each of its files, flushes them, and only
// then publishes them. Dropped unpublished, the file is removed.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();
  StagedFile(StagedFile &&other) noexcept;
  StagedFile &operator=(StagedFile &&other) noexcept;
  StagedFile(const StagedFile &) = delete;
  StagedFile &operator=(const StagedFile &) = delete;

  // Writes size bytes to a new temporary file of name in folder (mode
  // 0644 unless told otherwise, root's when running as root) and starts writing it out to disk
  // without waiting. noErr or the errno of the failed step, and then
  // nothing is left behind. folder must stay open until the file is
  // published or dropped.
  [[nodiscard]] static OSStatus Write(int folder, std::string_view name, const void *bytes,
                                      size_t size, StagedFile *staged,
                                      mode_t mode = kStoreFileMode);

  // The file as written (fstat after the last write): what an index
  // records of the domain's file. Flushing and renaming change none of the
  // fields it records.
  const struct stat &status() const { return status_; }

  // Waits until the file is on disk (fsync) and closes it. noErr or the
  // errno of fsync or close.
  [[nodiscard]] OSStatus Flush();

  // Closes the file without waiting for the disk. noErr or the errno of
  // close.
  [[nodiscard]] OSStatus Close();

  // Renames the (closed) file over its name. noErr, or the errno of the
  // rename (the name is then left as it was, and the file is removed when
  // dropped).
  [[nodiscard]] OSStatus Publish();

 private:
  void Discard() noexcept;

  int folder_ = -1;
  UniqueFd file_;
  std::string name_;
  std::string temporary_;
  struct stat status_ {};
};

// Flushes folder, so that the renames done in it survive a crash. noErr or
// the errno of fsync.
[[nodiscard]] OSStatus FlushFolder(int folder);

// Renames name to a new aside name, never replacing an existing file. noErr
// or the errno of the rename (EINVAL where the file system cannot rename
// without replacing).
[[nodiscard]] OSStatus MoveFileAside(int folder, const std::string &name);

// Removes the temporary files of the names left by savers that were
// killed. Best effort: a failure here does not affect the save.
void RemoveStaleTemporaryFiles(int folder, std::initializer_list<std::string_view> names);

}  // namespace tolvan::prefs

#endif
