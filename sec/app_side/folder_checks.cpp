/*
 * Answers two questions about a folder before a set-user-ID tool goes into it: whether its volume
 * is mounted without set-user-ID (from statfs on the folder's path), and whether it keeps file
 * ownership. The ownership answer comes from a probe file: CreateTemporaryFile makes it under a
 * fresh name, ProbeOwnership reads its group and, only when that group is the unknown one,
 * ReadGroupAfterChangeToStaff sets the group to staff and rereads it. The probe file is deleted
 * whatever the probe returned.
 */
#include "sec/folder_checks.h"

#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/cf/cf_ref.hpp"
#include "platform/cf/cf_string.h"
#include "plist/varn_shared.h"

namespace {

constexpr UInt32 kPathSize = kFSRefPathCapacity;
constexpr UInt32 kPermissionsUnknownGroupID = kFSUnknownGroupID;
constexpr UInt32 kPermissionsStaffGroupID = 20;
// After this many names that all exist, the last dupFNErr is what the caller gets.
constexpr int kMaxNameAttempts = 999;

// A new name from the clock each time, so that two checks of one folder at
// once, or a leftover file, only cost another attempt.
OSStatus CreateTemporaryFile(const FSRef *folder, FSRef *file) {
  // Seeded with dupFNErr so the loop runs at least once; success or any other error ends it.
  OSStatus status = dupFNErr;
  for (int attempt = 0; attempt < kMaxNameAttempts && status == dupFNErr; ++attempt) {
    const AbsoluteTime now = UpTime();
    const tolvan::CFRef<CFStringRef> name =
        tolvan::CFRef<CFStringRef>::Adopt(CFStringCreateWithFormat(
            nullptr, nullptr, CFSTR("TolvanSecIsFolderIgnoringOwnership Temp %lx%lx"),
            static_cast<unsigned long>(now.hi), static_cast<unsigned long>(now.lo)));
    // A nonzero status from VarnError for the new name ends the search at once with that status.
    status = VarnError(name.get());
    if (status != 0) return status;
    HFSUniStr255 units{};
    units.length = static_cast<UInt16>(CFStringGetLength(name.get()));
    CFStringGetCharacters(name.get(), CFRangeMake(0, units.length), units.unicode);
    status = FSCreateFileUnicode(folder, units.length, units.unicode, kFSCatInfoNone, nullptr, file,
                                 nullptr);
  }
  return status;
}

OSStatus ReadGroupAfterChangeToStaff(const FSRef *file, FSCatalogInfo *info, UInt32 *group) {
  // Index 1 of permissions is the group, as ProbeOwnership compares it; the change is made through
  // the catalog and again through chown.
  info->permissions[1] = kPermissionsStaffGroupID;
  OSStatus status = FSSetCatalogInfo(file, kFSCatInfoPermissions, info);
  if (status != 0) return status;
  UInt8 path[kPathSize];
  status = FSRefMakePath(file, path, kPathSize);
  if (status != 0) return status;
  // The owner is passed back as read, so only the group changes.
  if (::chown(reinterpret_cast<const char *>(path), info->permissions[0],
              kPermissionsStaffGroupID) != 0) {
    return errno;
  }
  // Read afresh rather than trusting info, so the answer is what the volume actually kept.
  FSCatalogInfo reread{};
  status = FSGetCatalogInfo(file, kFSCatInfoPermissions, &reread, nullptr, nullptr, nullptr);
  if (status == 0) *group = reread.permissions[1];
  return status;
}

// A volume that keeps no ownership shows every file in the unknown group and
// drops a change of it; one that keeps ownership shows the real group.
OSStatus ProbeOwnership(const FSRef *file, Boolean *ignoresOwnership) {
  FSCatalogInfo info{};
  OSStatus status = FSGetCatalogInfo(file, kFSCatInfoPermissions, &info, nullptr, nullptr, nullptr);
  if (status != 0) return status;
  // Any real group already proves ownership is kept, and nothing is changed.
  if (info.permissions[1] != kPermissionsUnknownGroupID) {
    *ignoresOwnership = false;
    return 0;
  }
  UInt32 group = 0;
  status = ReadGroupAfterChangeToStaff(file, &info, &group);
  // A reread group of 20 means the change held, so ignoresOwnership is false; the unknown group
  // again means it was dropped, so true.
  if (status == 0) *ignoresOwnership = group != kPermissionsStaffGroupID;
  return status;
}

}  // namespace

OSStatus TolvanSecIsFolderIgnoringSetUID(const FSRef *folder, Boolean *ignoresSetUID) {
  UInt8 path[kPathSize];
  const OSStatus status = FSRefMakePath(folder, path, kPathSize);
  if (status != 0) return status;
  struct statfs volume {};
  if (::statfs(reinterpret_cast<const char *>(path), &volume) != 0) return errno;
  *ignoresSetUID = (volume.f_flags & ST_NOSUID) != 0;
  return 0;
}

OSStatus TolvanSecIsFolderIgnoringOwnership(const FSRef *folder, Boolean *ignoresOwnership) {
  FSRef file{};
  OSStatus status = CreateTemporaryFile(folder, &file);
  if (status != 0) return status;
  status = ProbeOwnership(&file, ignoresOwnership);
  (void)FSDeleteObject(&file);
  return status;
}
