// Who the store trusts. The store is machine-wide and written as root: a
// folder or file is trusted when it belongs to root or to the effective
// user (who could write it anyway) and nobody else can write it. A folder
// higher up the path may also be a root-owned sticky folder (such as /tmp):
// others cannot rename or remove the store's folder inside it.
#ifndef TOLVAN_PLATFORM_PREFS_STORE_TRUST_HPP
#define TOLVAN_PLATFORM_PREFS_STORE_TRUST_HPP

#include <sys/stat.h>

#include <string_view>

#include "unix/trusted_path.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::prefs {

// Opens the folder at an absolute path, every folder on the way trusted;
// kCreate makes the missing ones with mode 0755 (owned by root when running
// as root). 0, or: ELOOP / ENOTDIR for a component that is a link or not a
// folder, EPERM for a folder that is not trusted, EINVAL for a relative
// path or a ".." component, ENOENT for a missing folder with kFail, or the
// errno of the failed call.
[[nodiscard]] int OpenStoreFolder(std::string_view path, MissingFolders missing, UniqueFd *folder);

// A regular file with one link that the store trusts: what it writes.
[[nodiscard]] bool IsTrustedStoreFile(const struct stat &status);

}  // namespace tolvan::prefs

#endif
