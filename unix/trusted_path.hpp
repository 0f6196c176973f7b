// Opening files and folders whose content is trusted as far as their owners
// are: the policy file, PAM's configuration and the judgement's records, the
// preference store, the folders that hold a set-user-ID copy of the helper
// tool.
//
// A path is walked one component at a time, each opened relative to the
// folder before it with O_NOFOLLOW (and O_DIRECTORY on the way), and each
// open descriptor - never the path - is checked against a policy: who may
// own it, which mode bits must be clear, whether a root-owned sticky folder
// may stand on the way. What was checked is what is used; nothing can be
// swapped between the two, and no component can be a symbolic link.
#ifndef TOLVAN_UNIX_TRUSTED_PATH_HPP
#define TOLVAN_UNIX_TRUSTED_PATH_HPP

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "unix/unique_fd.hpp"

namespace tolvan {

enum class TrustedKind { kFolder, kFile };

// Where a folder that is root's, sticky and writable by others (as /tmp
// is) may stand: nobody but an entry's owner can rename or remove the entry
// in it, but anybody can take a name that is not yet there.
enum class RootStickyFolders {
  kRefused,
  // Above the last folder of a folder walk, whose entries the caller makes.
  kOnTheWay,
  // Anywhere: the caller only looks up an entry whose owner it checks.
  kAllowed,
};

struct TrustPolicy {
  // Besides root, the one user who may own an entry; 0 leaves root alone.
  uid_t other_owner = 0;
  // Mode bits that must be clear on every entry.
  mode_t forbidden_modes = S_IWGRP | S_IWOTH;
  RootStickyFolders root_sticky_folders = RootStickyFolders::kRefused;
};

// Root-owned and writable by root alone: what the authorization judgement
// relies on.
inline constexpr TrustPolicy kRootOnly{};
// Root's own records: nobody else may even read them.
inline constexpr TrustPolicy kRootPrivate{0, S_IRWXG | S_IRWXO, RootStickyFolders::kRefused};

// The first rule an entry broke.
enum class TrustFault {
  kTrusted,
  kMissing,    // no entry of that name
  kLink,       // a symbolic link in place of the entry
  kWrongKind,  // not a folder on the way; not a regular file or folder at the end
  kOwner,      // owned by someone the policy does not name
  kWritableByGroup,
  kWritableByOthers,
  kOpenToOthers,  // other forbidden mode bits (readable by others, for one)
  kSecondName,    // a file with a second hard link, which may sit anywhere
  kBadPath,       // empty, relative where absolute is needed, "..", or too long
  kFailed,        // a call failed for another reason: see error
};

struct TrustResult {
  TrustFault fault = TrustFault::kTrusted;
  // ENOENT, ELOOP, ENOTDIR, EPERM (owner, mode, links), EINVAL, or the
  // errno of the failed call.
  int error = 0;
  // The owner of the entry at fault, for kOwner.
  uid_t owner = 0;
  // How much of the walked path leads to the entry at fault, its own name
  // included (0: the folder the walk started from).
  size_t fault_length = 0;
};

// The fault of the entry described by info, checked as kind; on_the_way
// when more of the path follows it.
[[nodiscard]] TrustFault CheckTrusted(const struct stat &info, TrustedKind kind,
                                      const TrustPolicy &policy, bool on_the_way) noexcept;

// Opens name in folder as kind. flags are added to O_NOFOLLOW | O_CLOEXEC |
// O_NOCTTY (and O_DIRECTORY | O_RDONLY for a folder); O_CREAT makes a file
// with mode 0600. Invalid on failure, with *result saying why.
[[nodiscard]] UniqueFd OpenTrustedEntry(int folder, const char *name, TrustedKind kind, int flags,
                                        const TrustPolicy &policy, TrustResult *result) noexcept;

enum class MissingFolders { kFail, kCreate };

// Walks path from folder (a descriptor the caller trusts), or from "/"
// (itself checked) when path is absolute: every folder on the way, then the
// last entry as last_kind, opened read-only. kCreate makes missing folders
// with mode 0755, owned by root when the process runs as root.
[[nodiscard]] UniqueFd OpenTrustedPath(int folder, std::string_view path, TrustedKind last_kind,
                                       const TrustPolicy &policy, MissingFolders missing,
                                       TrustResult *result) noexcept;

// Opens the folder name in folder, first making it with exactly mode (and
// root's ownership when the process runs as root) when it is missing.
[[nodiscard]] UniqueFd OpenOrMakeTrustedFolder(int folder, const char *name, mode_t mode,
                                               const TrustPolicy &policy,
                                               TrustResult *result) noexcept;

// The compile-time system root, opened by its path and checked itself
// under kRootOnly; the folders above it are not walked (the build chose the
// path, and "/" itself is the root of an installed system).
[[nodiscard]] UniqueFd OpenSystemRoot(TrustResult *result) noexcept;

}  // namespace tolvan

#endif
