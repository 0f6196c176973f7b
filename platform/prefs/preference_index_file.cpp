#include "platform/prefs/preference_index_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <utility>

#include "platform/prefs/preference_index_layout.hpp"
#include "platform/prefs/store_trust.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::prefs {

std::string IndexFileName(std::string_view name) {
  std::string result(name);
  result.append(".index");
  return result;
}

MappedFile MapIndexFile(int folder, const std::string &name) {
  UniqueFd file(::openat(folder, IndexFileName(name).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return {};
  struct stat status;
  if (::fstat(file.get(), &status) != 0 || !IsTrustedStoreFile(status)) return {};
  if (status.st_size < static_cast<off_t>(index::kHeaderSize) ||
      status.st_size > static_cast<off_t>(index::kMaxIndexSize)) {
    return {};
  }
  return MappedFile::Map(file.get(), static_cast<size_t>(status.st_size));
}

int MarkIndexReplaced(int folder, const std::string &name) {
  const std::string index_name = IndexFileName(name);
  // Looked at before it is opened for writing: a FIFO or a device at the
  // name is never opened, and no reader maps one.
  struct stat status;
  if (::fstatat(folder, index_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : errno;
  }
  if (!IsTrustedStoreFile(status) || status.st_size < static_cast<off_t>(index::kHeaderSize)) {
    return 0;
  }
  UniqueFd file(::openat(folder, index_name.c_str(),
                         O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return errno;
  struct stat opened;
  if (::fstat(file.get(), &opened) != 0) return errno;
  // Only root or the store's user could have swapped it since, under the
  // lock; a file with a second link is never written through.
  if (!IsTrustedStoreFile(opened)) return 0;
  unsigned char mark[4];
  index::StoreU32(mark, index::kReplacedMark);
  const ssize_t written = ::pwrite(file.get(), mark, sizeof mark, index::kReplacedAt);
  if (written < 0) return errno;
  return written == sizeof mark ? 0 : EIO;
}

bool OpenMatchingIndex(int folder, const std::string &name, const struct stat &file,
                       MappedFile *mapping, IndexView *view) {
  MappedFile mapped = MapIndexFile(folder, name);
  IndexView opened;
  if (!mapped || !opened.Open(mapped.data(), mapped.size()) ||
      !(opened.store() == index::IdentityOf(file))) {
    return false;
  }
  *mapping = std::move(mapped);
  *view = opened;
  return true;
}

}  // namespace tolvan::prefs
