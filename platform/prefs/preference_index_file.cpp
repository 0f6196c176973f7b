#include "platform/prefs/preference_index_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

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
