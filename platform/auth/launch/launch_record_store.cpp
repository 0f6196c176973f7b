#include "platform/auth/launch/launch_record_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/auth/bounded_read.hpp"
#include "platform/auth/process_identity.hpp"
#include "platform/auth/record_folder.hpp"
#include "unix/trusted_path.hpp"
#include "unix/full_transfer.h"
#include "unix/unique_fd.hpp"

namespace tolvan::auth {
namespace {

constexpr char kFolderName[] = "launches";
// Entries looked at by one launch: plenty to clear what programs that never
// took their record leave behind (one each), and a bound on the work however
// full the folder is. Entries removed are not met again, so a backlog drains
// over the next launches.
constexpr size_t kEntriesExaminedPerLaunch = 128;

struct RecordNames {
  char record[16];
  char temporary[24];
};

RecordNames NamesFor(pid_t pid) {
  RecordNames names;
  std::snprintf(names.record, sizeof names.record, "%d", static_cast<int>(pid));
  std::snprintf(names.temporary, sizeof names.temporary, "%d.new", static_cast<int>(pid));
  return names;
}

bool WriteTemporary(int folder, const char *name, const LaunchRecord &record) {
  // Left over from a trampoline of the same pid that was killed midway.
  (void)::unlinkat(folder, name, 0);
  UniqueFd fd(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  unsigned char bytes[kLaunchRecordSize];
  EncodeLaunchRecord(record, bytes);
  // The group would otherwise be the caller's effective group.
  bool written = ::fchown(fd.get(), 0, 0) == 0 &&
                 TolvanUNIXWrite(fd.get(), bytes, sizeof bytes, nullptr) == 0;
  return ::close(fd.release()) == 0 && written;
}

// The trusted file's one record, read to its end.
bool ReadRecord(int fd, LaunchRecord *out) {
  unsigned char bytes[kLaunchRecordSize];
  size_t length = 0;
  return ReadToEndBounded(fd, reinterpret_cast<char *>(bytes), sizeof bytes, &length) &&
         DecodeLaunchRecord(bytes, length, out);
}

// Whether the process a record names may still take it. Only a /proc entry
// that is missing, or that shows another start time (the pid was reused),
// says it cannot; anything unclear keeps the record.
bool NamedProcessMayLive(const LaunchRecord &record) {
  UniqueFd process = OpenProcessFolder(record.pid);
  if (!process) return errno != ENOENT;
  ProcStat stat;
  return !ReadProcStat(process.get(), &stat) || stat.startTime == record.startTime;
}

bool IsRecordName(const char *name) {
  if (*name < '1' || *name > '9') return false;
  while (*++name != '\0') {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// Removes name when it is a root-owned record file (opened without
// following links, one link, private mode) of a process that is gone. The
// name must still be the file that was read when it is removed.
void RemoveIfStale(int folder, const char *name) {
  TrustResult result;
  UniqueFd fd = OpenTrustedEntry(folder, name, TrustedKind::kFile, O_RDONLY | O_NONBLOCK,
                                 kRootPrivate, &result);
  LaunchRecord record;
  if (!fd || !ReadRecord(fd.get(), &record) || NamedProcessMayLive(record)) return;
  struct stat opened, named;
  if (::fstat(fd.get(), &opened) == 0 &&
      ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && opened.st_dev == named.st_dev &&
      opened.st_ino == named.st_ino) {
    (void)::unlinkat(folder, name, 0);
  }
}

struct DirectoryCloser {
  void operator()(DIR *directory) const noexcept { ::closedir(directory); }
};

void RemoveStaleRecords(int folder) {
  // readdir needs a descriptor of its own, positioned at the start.
  UniqueFd listingFd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listingFd) return;
  std::unique_ptr<DIR, DirectoryCloser> listing(::fdopendir(listingFd.get()));
  if (!listing) return;
  (void)listingFd.release();
  size_t examined = 0;
  while (examined < kEntriesExaminedPerLaunch) {
    const struct dirent *entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    ++examined;
    if (IsRecordName(entry->d_name)) RemoveIfStale(folder, entry->d_name);
  }
}

}  // namespace

bool StoreLaunchRecord(int root, const LaunchRecord &record) noexcept {
  UniqueFd folder = OpenRecordFolder(root, kFolderName, true);
  if (!folder) return false;
  const RecordNames names = NamesFor(record.pid);
  // /run is a memory file system: without fsync, a crash loses the record
  // together with the process it names.
  if (WriteTemporary(folder.get(), names.temporary, record) &&
      ::renameat(folder.get(), names.temporary, folder.get(), names.record) == 0) {
    RemoveStaleRecords(folder.get());
    return true;
  }
  (void)::unlinkat(folder.get(), names.temporary, 0);
  return false;
}

void DiscardLaunchRecord(int root, pid_t pid) noexcept {
  UniqueFd folder = OpenRecordFolder(root, kFolderName, false);
  if (folder) (void)::unlinkat(folder.get(), NamesFor(pid).record, 0);
}

bool TakeLaunchRecord(int root, pid_t pid, LaunchRecord *out) noexcept {
  UniqueFd folder = OpenRecordFolder(root, kFolderName, false);
  if (!folder) return false;
  const RecordNames names = NamesFor(pid);
  TrustResult result;
  UniqueFd fd = OpenTrustedEntry(folder.get(), names.record, TrustedKind::kFile, O_RDONLY,
                                 kRootPrivate, &result);
  if (!fd) return false;
  LaunchRecord record;
  const bool read = ReadRecord(fd.get(), &record);
  // Used up even when it does not decode; of two concurrent takers only the
  // one whose unlink succeeds may use it.
  if (::unlinkat(folder.get(), names.record, 0) != 0 || !read) return false;
  *out = record;
  return true;
}

}  // namespace tolvan::auth
