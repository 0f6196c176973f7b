#include "unix/trusted_path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/base/system_root.hpp"

namespace tolvan {
namespace {

constexpr mode_t kMadeFolderMode = 0755;
constexpr mode_t kCreatedFileMode = 0600;

bool IsRightKind(const struct stat &info, TrustedKind kind) {
  return kind == TrustedKind::kFolder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
}

bool IsRootStickyFolder(const struct stat &info) {
  return S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
}

TrustFault ModeFault(mode_t bits) {
  if ((bits & S_IWOTH) != 0) return TrustFault::kWritableByOthers;
  if ((bits & S_IWGRP) != 0) return TrustFault::kWritableByGroup;
  return TrustFault::kOpenToOthers;
}

int ErrorOf(TrustFault fault) {
  switch (fault) {
    case TrustFault::kTrusted: return 0;
    case TrustFault::kMissing: return ENOENT;
    case TrustFault::kLink: return ELOOP;
    case TrustFault::kWrongKind: return ENOTDIR;
    case TrustFault::kBadPath: return EINVAL;
    default: return EPERM;
  }
}

UniqueFd Fail(TrustResult *result, TrustFault fault, int error = 0) {
  result->fault = fault;
  result->error = fault == TrustFault::kFailed ? error : ErrorOf(fault);
  return UniqueFd();
}

// What a failed openat of an entry with O_NOFOLLOW means: ELOOP is a link
// in its place; ENOTDIR with O_DIRECTORY is an entry of another kind, or a
// link to a folder, which the check of the entry itself tells apart.
UniqueFd FailedOpen(int folder, const char *name, TrustResult *result) {
  const int error = errno;
  if (error == ENOENT) return Fail(result, TrustFault::kMissing);
  if (error == ELOOP) return Fail(result, TrustFault::kLink);
  if (error != ENOTDIR) return Fail(result, TrustFault::kFailed, error);
  struct stat info;
  const bool link =
      ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
  return Fail(result, link ? TrustFault::kLink : TrustFault::kWrongKind);
}

UniqueFd Checked(UniqueFd fd, TrustedKind kind, const TrustPolicy &policy, bool on_the_way,
                 TrustResult *result) {
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return Fail(result, TrustFault::kFailed, errno);
  const TrustFault fault = CheckTrusted(info, kind, policy, on_the_way);
  if (fault == TrustFault::kTrusted) return fd;
  result->owner = info.st_uid;
  return Fail(result, fault);
}

int OpenFlags(TrustedKind kind, int flags) {
  const int base = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  return kind == TrustedKind::kFolder ? base | O_DIRECTORY | O_RDONLY | flags : base | flags;
}

UniqueFd OpenEntry(int folder, const char *name, TrustedKind kind, int flags,
                   const TrustPolicy &policy, bool on_the_way, TrustResult *result) {
  UniqueFd fd(::openat(folder, name, OpenFlags(kind, flags), kCreatedFileMode));
  if (!fd) return FailedOpen(folder, name, result);
  return Checked(std::move(fd), kind, policy, on_the_way, result);
}

// A folder this process made gets its mode whatever the umask was, and
// root's group when root made it.
int SettleNewFolder(int folder, mode_t mode) {
  if (::geteuid() == 0 && ::fchown(folder, 0, 0) != 0) return errno;
  return ::fchmod(folder, mode) == 0 ? 0 : errno;
}

UniqueFd OpenOrMakeFolder(int folder, const char *name, mode_t mode, const TrustPolicy &policy,
                          bool on_the_way, TrustResult *result) {
  // Opened first: the folders are there on all but the first save, and a
  // make that fails still locks the parent against every other change.
  UniqueFd fd(::openat(folder, name, OpenFlags(TrustedKind::kFolder, 0)));
  bool made = false;
  if (!fd && errno == ENOENT) {
    made = ::mkdirat(folder, name, mode) == 0;
    // EEXIST: another process made it first; it is checked like any other
    // folder.
    if (!made && errno != EEXIST) return Fail(result, TrustFault::kFailed, errno);
    fd.reset(::openat(folder, name, OpenFlags(TrustedKind::kFolder, 0)));
  }
  if (!fd) return FailedOpen(folder, name, result);
  if (made) {
    const int error = SettleNewFolder(fd.get(), mode);
    if (error != 0) return Fail(result, TrustFault::kFailed, error);
  }
  return Checked(std::move(fd), TrustedKind::kFolder, policy, on_the_way, result);
}

// The components of a path, empty and "." ones skipped.
class Components {
 public:
  explicit Components(std::string_view path) : path_(path) { Advance(); }
  bool done() const { return next_.empty(); }
  std::string_view current() const { return next_; }
  // The length of the path up to the end of the current component.
  size_t end() const { return end_; }
  void Advance() {
    next_ = {};
    while (position_ < path_.size() && next_.empty()) {
      size_t stop = path_.find('/', position_);
      if (stop == std::string_view::npos) stop = path_.size();
      std::string_view component = path_.substr(position_, stop - position_);
      position_ = stop + 1;
      end_ = stop;
      if (component != ".") next_ = component;
    }
  }

 private:
  std::string_view path_;
  std::string_view next_;
  size_t position_ = 0;
  size_t end_ = 0;
};

UniqueFd OpenStart(int folder, std::string_view path, const TrustPolicy &policy,
                   TrustResult *result) {
  if (path.empty() || path.front() != '/') {
    UniqueFd start(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    return start ? std::move(start) : Fail(result, TrustFault::kFailed, errno);
  }
  UniqueFd root(::open("/", OpenFlags(TrustedKind::kFolder, 0)));
  if (!root) return Fail(result, TrustFault::kFailed, errno);
  const bool more = !Components(path).done();
  return Checked(std::move(root), TrustedKind::kFolder, policy, more, result);
}

}  // namespace

TrustFault CheckTrusted(const struct stat &info, TrustedKind kind, const TrustPolicy &policy,
                        bool on_the_way) noexcept {
  if (!IsRightKind(info, kind)) return TrustFault::kWrongKind;
  if (info.st_uid != 0 && info.st_uid != policy.other_owner) return TrustFault::kOwner;
  const mode_t forbidden = info.st_mode & policy.forbidden_modes;
  const bool sticky_allowed =
      policy.root_sticky_folders == RootStickyFolders::kAllowed ||
      (policy.root_sticky_folders == RootStickyFolders::kOnTheWay && on_the_way);
  const bool sticky_excepted = sticky_allowed && IsRootStickyFolder(info);
  if (forbidden != 0 && !sticky_excepted) return ModeFault(forbidden);
  // A second name for a file could sit in a folder someone else controls.
  // No name at all is no such risk: the file was opened through the path
  // and has since been replaced or removed (a reader racing a save that
  // renames a new file over the old one).
  if (kind == TrustedKind::kFile && info.st_nlink > 1) return TrustFault::kSecondName;
  return TrustFault::kTrusted;
}

UniqueFd OpenTrustedEntry(int folder, const char *name, TrustedKind kind, int flags,
                          const TrustPolicy &policy, TrustResult *result) noexcept {
  *result = TrustResult();
  return OpenEntry(folder, name, kind, flags, policy, false, result);
}

UniqueFd OpenTrustedPath(int folder, std::string_view path, TrustedKind last_kind,
                         const TrustPolicy &policy, MissingFolders missing,
                         TrustResult *result) noexcept {
  *result = TrustResult();
  UniqueFd current = OpenStart(folder, path, policy, result);
  if (!current) return current;
  Components components(path);
  if (components.done() && last_kind == TrustedKind::kFile)
    return Fail(result, TrustFault::kBadPath);
  while (!components.done()) {
    const std::string_view component = components.current();
    result->fault_length = components.end();
    if (component == ".." || component.size() > NAME_MAX) return Fail(result, TrustFault::kBadPath);
    char name[NAME_MAX + 1];
    std::memcpy(name, component.data(), component.size());
    name[component.size()] = '\0';
    components.Advance();
    const bool on_the_way = !components.done();
    const TrustedKind kind = on_the_way ? TrustedKind::kFolder : last_kind;
    // A FIFO planted in place of the file must not hang the open before
    // the check refuses it.
    const int flags = kind == TrustedKind::kFile ? O_NONBLOCK : 0;
    UniqueFd next =
        missing == MissingFolders::kCreate && kind == TrustedKind::kFolder
            ? OpenOrMakeFolder(current.get(), name, kMadeFolderMode, policy, on_the_way, result)
            : OpenEntry(current.get(), name, kind, flags, policy, on_the_way, result);
    if (!next) return next;
    current = std::move(next);
  }
  result->fault_length = 0;
  return current;
}

UniqueFd OpenOrMakeTrustedFolder(int folder, const char *name, mode_t mode,
                                 const TrustPolicy &policy, TrustResult *result) noexcept {
  *result = TrustResult();
  return OpenOrMakeFolder(folder, name, mode, policy, false, result);
}

// The path leading to the root is the build's choice; the root itself must
// be root's.
UniqueFd OpenSystemRoot(TrustResult *result) noexcept {
  *result = TrustResult();
  UniqueFd root(::open(SystemRoot(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root)
    return Fail(result, errno == ENOENT ? TrustFault::kMissing : TrustFault::kFailed, errno);
  return Checked(std::move(root), TrustedKind::kFolder, kRootOnly, false, result);
}

}  // namespace tolvan
