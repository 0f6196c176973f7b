/*
 * Finds, checks or installs a copy of a template helper tool that counts as valid only when it is
 * owned by root, has exactly the required mode, matches the template's size and modification
 * second, lies under folders no one else can write, and sits on a volume that honours set-user-ID
 * and ownership. The search walks fixed places in order (user, local, network and system domains
 * with the caller's folder type, then the user's temporary folder) and returns the first valid
 * copy. With none found, the install checks the user-domain folder's trust and volume, makes the
 * subfolder, and replaces any invalid copy there with the template. The other entry points expose
 * the check, the folder fault or a place's URL alone.
 */
#include "sec/helper_tool_location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/cf/cf_ref.hpp"
#include "platform/cf/cf_string.h"
#include "platform/files/file_name.hpp"
#include "platform/files/ownerless_volumes.hpp"
#include "plist/varn_shared.h"
#include "sec/folder_checks.h"
#include "unix/copy.h"
#include "unix/trusted_path.hpp"
#include "unix/unique_fd.hpp"

namespace {

using tolvan::CFRef;
using tolvan::TrustFault;
using tolvan::TrustResult;
using tolvan::UniqueFd;

// Every path buffer here has this size; CopyPath fails when a path does not fit it.
constexpr CFIndex kPathSize = kFSRefPathCapacity;

using Path = char[kPathSize];

// The name as the file manager takes it. Checked here as well, so that a bad
// tool name (which only ever becomes a URL component) is refused before the
// search or the install touches anything.
OSStatus NameUnits(CFStringRef name, HFSUniStr255 *units) {
  if (name == nullptr) return paramErr;
  const CFIndex length = CFStringGetLength(name);
  // Length is checked before the units are copied, so an empty or overlong name is paramErr and
  // nothing is written.
  if (length == 0 || length > CFIndex{tolvan::files::kMaxNameUnits}) return paramErr;
  units->length = static_cast<UInt16>(length);
  CFStringGetCharacters(name, CFRangeMake(0, length), units->unicode);
  tolvan::files::FileName checked;
  // The checked name is thrown away; only MakeFileName's status counts.
  return tolvan::files::MakeFileName(units->unicode, units->length, &checked);
}

OSStatus CheckNames(CFStringRef subfolderName, CFStringRef toolName) {
  HFSUniStr255 units{};
  // A null subfolder means the tool sits directly in the found folder; the tool name is always
  // required.
  if (subfolderName != nullptr) {
    const OSStatus status = NameUnits(subfolderName, &units);
    if (status != 0) return status;
  }
  return NameUnits(toolName, &units);
}

OSStatus CheckSearchArguments(CFURLRef templateTool, CFStringRef subfolderName,
                              CFStringRef toolName, const CFURLRef *toolURL) {
  if (templateTool == nullptr || toolURL == nullptr) return paramErr;
  return CheckNames(subfolderName, toolName);
}

OSStatus CopyPath(CFURLRef url, Path &path) {
  // VarnErrorBoolean turns a false from the conversion, for instance a path too long for the
  // buffer, into a status.
  return VarnErrorBoolean(
      CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8 *>(path), kPathSize));
}

// "/a/b/tool" gives "/a/b", "/tool" gives "/", and a path with no slash is kept whole; long paths
// are cut to fit with a terminator.
void CopyFolderPath(const char *path, Path &folder) {
  std::strncpy(folder, path, kPathSize - 1);
  folder[kPathSize - 1] = '\0';
  char *last_slash = std::strrchr(folder, '/');
  if (last_slash == folder) {
    folder[1] = '\0';
  } else if (last_slash != nullptr) {
    *last_slash = '\0';
  }
}

// The one folder rule of the search and the install, from "/" to the copy:
// whoever else can write to a folder on the way can swap the copy between
// the search and its start. A root-owned sticky folder is allowed: nobody
// else can rename or remove a copy in it, and a name taken there by another
// user is a folder of the wrong owner.
tolvan::TrustPolicy CopyFolderTrust() {
  // Each folder must belong to the effective user and be writable by neither group nor others.
  return {::geteuid(), S_IWGRP | S_IWOTH, tolvan::RootStickyFolders::kAllowed};
}

UniqueFd OpenTrustedCopyFolder(const char *folderPath, TrustResult *result) {
  // kFail: a missing folder on the way is a fault, not something created.
  return tolvan::OpenTrustedPath(AT_FDCWD, folderPath, tolvan::TrustedKind::kFolder,
                                 CopyFolderTrust(), tolvan::MissingFolders::kFail, result);
}

bool VolumeHonoursSetUID(const struct statfs &volume) {
  // Both must hold: no nosuid flag, and a volume that keeps owners.
  return (volume.f_flags & ST_NOSUID) == 0 && !tolvan::files::VolumeKeepsNoOwnership(volume);
}

// A copy that is right in itself is still no use in a folder where others
// can swap it, or on a volume where the set-user-ID bit or a root owner
// does not hold.
TolvanHelperToolCopyVerdict FolderVerdict(const char *toolPath) {
  Path folder_path;
  CopyFolderPath(toolPath, folder_path);
  TrustResult trust;
  const UniqueFd folder = OpenTrustedCopyFolder(folder_path, &trust);
  if (!folder) return kTolvanHelperToolCopyUnsafeFolder;
  struct statfs volume {};
  // fstatfs on the opened descriptor checks the volume of the folder actually opened, not of a
  // path resolved again.
  if (::fstatfs(folder.get(), &volume) != 0 || !VolumeHonoursSetUID(volume)) {
    return kTolvanHelperToolCopyNoSetUID;
  }
  return kTolvanHelperToolCopyValid;
}

// Faults not listed, such as one that is not a folder, fall to the default.
TolvanHelperToolFolderRule RuleBroken(TrustFault fault) {
  switch (fault) {
    case TrustFault::kTrusted: return kTolvanHelperToolFolderTrusted;
    case TrustFault::kMissing: return kTolvanHelperToolFolderMissing;
    case TrustFault::kOwner: return kTolvanHelperToolFolderOwner;
    case TrustFault::kWritableByGroup: return kTolvanHelperToolFolderWritableByGroup;
    case TrustFault::kWritableByOthers: return kTolvanHelperToolFolderWritableByOthers;
    default: return kTolvanHelperToolFolderNotAFolder;
  }
}

OSStatus CheckCopyFolders(const char *toolPath, TolvanHelperToolFolderFault *fault) {
  Path folder_path;
  CopyFolderPath(toolPath, folder_path);
  TrustResult trust;
  const UniqueFd folder = OpenTrustedCopyFolder(folder_path, &trust);
  // These two are failures to check at all, returned as their error rather than as a rule broken.
  if (trust.fault == TrustFault::kFailed || trust.fault == TrustFault::kBadPath) {
    return trust.error;
  }
  *fault = TolvanHelperToolFolderFault{};
  fault->rule = RuleBroken(trust.fault);
  fault->owner = trust.owner;
  if (!folder) {
    // Nothing walked yet is the fault of "/" itself.
    const size_t length = trust.fault_length == 0 ? 1 : trust.fault_length;
    std::memcpy(fault->folder, folder_path, length);
    fault->folder[length] = '\0';
  }
  return 0;
}

// lstat: a link's own folder says nothing about who may replace its target.
TolvanHelperToolCopyVerdict CopyVerdict(const struct stat &templateInfo, const char *toolPath) {
  struct stat tool {};
  // Any lstat failure counts as missing, not as an error.
  if (::lstat(toolPath, &tool) != 0) return kTolvanHelperToolCopyMissing;
  if (tool.st_uid != 0) return kTolvanHelperToolCopyNotOwnedByRoot;
  // st_mode is compared whole, file type bits included, so a link or folder under the name fails
  // here.
  if (tool.st_mode != mode_t{kTolvanHelperToolCopyMode}) return kTolvanHelperToolCopyWrongMode;
  if (tool.st_size != templateInfo.st_size) return kTolvanHelperToolCopyWrongSize;
  // Whole seconds only: the install copies the template's times, and a
  // volume may keep less than the template's sub-second part.
  if (tool.st_mtim.tv_sec != templateInfo.st_mtim.tv_sec) return kTolvanHelperToolCopyWrongTime;
  // The first failing check decides the verdict; folder and volume come last, only for a copy that
  // is right in itself.
  return FolderVerdict(toolPath);
}

OSStatus CheckHelperTool(CFURLRef templateURL, CFURLRef toolURL,
                         TolvanHelperToolCopyVerdict *verdict) {
  Path template_path;
  OSStatus status = CopyPath(templateURL, template_path);
  if (status != 0) return status;
  struct stat template_info {};
  // The template is stat'ed through links; if it cannot be, that is an error and no verdict is
  // written.
  if (::stat(template_path, &template_info) != 0) return errno;
  Path tool_path;
  status = CopyPath(toolURL, tool_path);
  if (status != 0) return status;
  *verdict = CopyVerdict(template_info, tool_path);
  return 0;
}

OSStatus CopyURLAppending(CFURLRef base, CFStringRef component, Boolean isDirectory,
                          CFRef<CFURLRef> *url) {
  // The new URL is adopted; a null one turns into VarnError's status.
  url->reset(CFURLCreateCopyAppendingPathComponent(nullptr, base, component, isDirectory));
  return VarnError(url->get());
}

OSStatus CopyToolURLInFolder(const FSRef &folder, CFStringRef toolName, CFURLRef *toolURL) {
  const CFRef<CFURLRef> folder_url = CFRef<CFURLRef>::Adopt(CFURLCreateFromFSRef(nullptr, &folder));
  OSStatus status = VarnError(folder_url.get());
  CFRef<CFURLRef> tool_url;
  if (status == 0) status = CopyURLAppending(folder_url.get(), toolName, false, &tool_url);
  // Ownership passes to the caller only on success, and the caller must release it.
  if (status == 0) *toolURL = tool_url.release();
  return status;
}

OSStatus FindSubfolder(const FSRef &folder, CFStringRef subfolderName, Boolean createFolder,
                       FSRef *subfolder) {
  HFSUniStr255 name{};
  OSStatus status = NameUnits(subfolderName, &name);
  if (status != 0) return status;
  // Any lookup failure, not only a missing folder, leads to the create when createFolder is set.
  status = FSMakeFSRefUnicode(&folder, name.length, name.unicode, kTextEncodingUnknown, subfolder);
  if (status == 0 || !createFolder) return status;
  return FSCreateDirectoryUnicode(&folder, name.length, name.unicode, kFSCatInfoNone, nullptr,
                                  subfolder, nullptr, nullptr);
}

OSStatus CopyHelperToolURL(SInt16 domain, OSType folderType, CFStringRef subfolderName,
                           CFStringRef toolName, Boolean createFolder, CFURLRef *toolURL) {
  FSRef folder{};
  // createFolder also lets FSFindFolder create the standard folder.
  OSStatus status = FSFindFolder(domain, folderType, createFolder, &folder);
  if (status != 0) return status;
  if (subfolderName != nullptr) {
    FSRef subfolder{};
    status = FindSubfolder(folder, subfolderName, createFolder, &subfolder);
    if (status != 0) return status;
    folder = subfolder;
  }
  return CopyToolURLInFolder(folder, toolName, toolURL);
}

bool FindValidCopyIn(CFURLRef templateTool, SInt16 domain, OSType folderType,
                     CFStringRef subfolderName, CFStringRef toolName, CFURLRef *toolURL) {
  CFRef<CFURLRef> candidate;
  // A place whose folder cannot be found is skipped without a reason.
  if (CopyHelperToolURL(domain, folderType, subfolderName, toolName, false, candidate.out()) != 0) {
    return false;
  }
  TolvanHelperToolCopyVerdict verdict = kTolvanHelperToolCopyMissing;
  // An error during the check and any verdict short of valid both skip this place.
  if (CheckHelperTool(templateTool, candidate.get(), &verdict) != 0 ||
      verdict != kTolvanHelperToolCopyValid) {
    return false;
  }
  *toolURL = candidate.release();
  return true;
}

constexpr SInt16 kFolderDomains[] = {kUserDomain, kLocalDomain, kNetworkDomain, kSystemDomain, 0};
// The trailing 0 is a terminator and not counted, giving four domains; the static_assert ties four
// plus the temporary folder to the published place count of five.
constexpr CFIndex kDomainPlaces = sizeof kFolderDomains / sizeof kFolderDomains[0] - 1;
static_assert(kDomainPlaces + 1 == kTolvanHelperToolSearchPlaceCount);

// Place i of the search: the domains with the caller's folder type, then the
// user's temporary folder.
void SearchPlace(CFIndex place, OSType folderType, SInt16 *domain, OSType *placeFolderType) {
  // Place 2 gives kNetworkDomain with the caller's type; place 4 gives kUserDomain with the
  // temporary folder type.
  const bool is_domain = place < kDomainPlaces;
  *domain = is_domain ? kFolderDomains[place] : SInt16{kUserDomain};
  *placeFolderType = is_domain ? folderType : OSType{kTemporaryFolderType};
}

bool FindValidCopy(CFURLRef templateTool, OSType folderType, CFStringRef subfolderName,
                   CFStringRef toolName, CFURLRef *toolURL) {
  // Place order is precedence: a valid copy in the user domain wins over one in the system domain.
  for (CFIndex place = 0; place < kTolvanHelperToolSearchPlaceCount; ++place) {
    SInt16 domain = 0;
    OSType placeFolderType = 0;
    SearchPlace(place, folderType, &domain, &placeFolderType);
    if (FindValidCopyIn(templateTool, domain, placeFolderType, subfolderName, toolName, toolURL)) {
      return true;
    }
  }
  return false;
}

OSStatus Unsuitable(const TrustResult &trust) {
  // kFailed passes its errno through; every other fault becomes kFolderUnsuitableErr.
  return trust.fault == TrustFault::kFailed ? trust.error : kFolderUnsuitableErr;
}

OSStatus RefuseUnsafeSubfolder(int folder, CFStringRef subfolderName) {
  // Room for three UTF-8 bytes per name unit plus the terminator; a failed conversion is paramErr.
  char name[tolvan::files::kMaxNameUnits * 3 + 1];
  if (!CFStringGetCString(subfolderName, name, sizeof name, kCFStringEncodingUTF8)) return paramErr;
  TrustResult trust;
  // Opened relative to the already trusted folder's descriptor, so the way to it is not resolved
  // again.
  const UniqueFd subfolder = tolvan::OpenTrustedEntry(folder, name, tolvan::TrustedKind::kFolder,
                                                      0, CopyFolderTrust(), &trust);
  // A missing subfolder is accepted, since the install creates it; any other fault refuses.
  return subfolder || trust.fault == TrustFault::kMissing ? 0 : Unsuitable(trust);
}

// Before anything is created: the folders to the user's folder and an
// existing subfolder must keep the search's folder rule, on a volume that
// keeps owners.
OSStatus RefuseUnsafeInstallFolders(const FSRef &folder, CFStringRef subfolderName) {
  Path path;
  OSStatus status = FSRefMakePath(&folder, reinterpret_cast<UInt8 *>(path), kPathSize);
  if (status != 0) return status;
  TrustResult trust;
  const UniqueFd opened = OpenTrustedCopyFolder(path, &trust);
  if (!opened) return Unsuitable(trust);
  struct statfs volume {};
  if (::fstatfs(opened.get(), &volume) != 0) return errno;
  // Refused before the subfolder or the copy is made.
  if (tolvan::files::VolumeKeepsNoOwnership(volume)) return kFolderUnsuitableErr;
  return subfolderName == nullptr ? 0 : RefuseUnsafeSubfolder(opened.get(), subfolderName);
}

OSStatus CheckFolderCanHoldTool(const FSRef &folder) {
  Boolean ignores = false;
  // This probe writes and deletes a file in the folder, which is why InstallCopy runs it only
  // after the folder's trust was checked.
  OSStatus status = TolvanSecIsFolderIgnoringOwnership(&folder, &ignores);
  if (status != 0) return status;
  if (ignores) return kFolderUnsuitableErr;
  status = TolvanSecIsFolderIgnoringSetUID(&folder, &ignores);
  if (status != 0) return status;
  return ignores ? kFolderUnsuitableErr : 0;
}

// lstat, so that a link in the way is removed rather than followed. Linux
// refuses unlink of a folder with EISDIR where other systems say EPERM;
// both mean "try rmdir".
int RemoveObjectInTheWay(const char *path) {
  struct stat info {};
  // Nothing at the path is success.
  if (::lstat(path, &info) != 0) return 0;
  if (::unlink(path) == 0) return 0;
  if (errno != EPERM && errno != EISDIR) return errno;
  // rmdir only removes an empty folder; a full one returns its errno.
  return ::rmdir(path) == 0 ? 0 : errno;
}

OSStatus ReplaceWithTemplate(CFURLRef templateTool, CFURLRef newTool) {
  Path template_path;
  Path tool_path;
  OSStatus status = CopyPath(templateTool, template_path);
  if (status == 0) status = CopyPath(newTool, tool_path);
  // Whatever is in the way is removed first, so the copy lands at a free name.
  if (status == 0) status = RemoveObjectInTheWay(tool_path);
  if (status == 0) status = TolvanUNIXCopyFile(template_path, tool_path);
  return status;
}

OSStatus InstallCopy(CFURLRef templateTool, OSType folderType, CFStringRef subfolderName,
                     CFStringRef toolName, CFURLRef *toolURL) {
  FSRef folder{};
  // The install always goes to the user domain, whatever domain a found copy would have come from.
  OSStatus status = FSFindFolder(kUserDomain, folderType, kCreateFolder, &folder);
  if (status == 0) status = RefuseUnsafeInstallFolders(folder, subfolderName);
  if (status == 0) status = CheckFolderCanHoldTool(folder);
  if (status != 0) return status;
  CFRef<CFURLRef> new_tool;
  // true creates the subfolder when it is missing.
  status =
      CopyHelperToolURL(kUserDomain, folderType, subfolderName, toolName, true, new_tool.out());
  if (status != 0) return status;
  TolvanHelperToolCopyVerdict verdict = kTolvanHelperToolCopyMissing;
  status = CheckHelperTool(templateTool, new_tool.get(), &verdict);
  // A copy already valid is kept as it is; any other verdict replaces it with the template.
  if (status == 0 && verdict != kTolvanHelperToolCopyValid) {
    status = ReplaceWithTemplate(templateTool, new_tool.get());
  }
  // toolURL is written only when every step succeeded.
  if (status == 0) *toolURL = new_tool.release();
  return status;
}

}  // namespace

OSStatus TolvanSecCopyHelperToolURLAndCheck(CFURLRef templateTool, OSType folderType,
                                            CFStringRef subfolderName, CFStringRef toolName,
                                            CFURLRef *toolURL) {
  // Names and arguments are checked before any folder is searched or created.
  const OSStatus status = CheckSearchArguments(templateTool, subfolderName, toolName, toolURL);
  if (status != 0) return status;
  // Installation happens only when no search place has a valid copy.
  if (FindValidCopy(templateTool, folderType, subfolderName, toolName, toolURL)) return 0;
  return InstallCopy(templateTool, folderType, subfolderName, toolName, toolURL);
}

OSStatus TolvanSecCopyHelperToolURLAndCheckBundled(CFBundleRef bundle, CFStringRef templateToolName,
                                                   OSType folderType, CFStringRef subfolderName,
                                                   CFStringRef toolName, CFURLRef *toolURL) {
  if (bundle == nullptr || templateToolName == nullptr) return paramErr;
  // The template is the bundle's auxiliary executable of that name; none found gives VarnError's
  // status.
  const CFRef<CFURLRef> template_url =
      CFRef<CFURLRef>::Adopt(CFBundleCopyAuxiliaryExecutableURL(bundle, templateToolName));
  const OSStatus status = VarnError(template_url.get());
  if (status != 0) return status;
  return TolvanSecCopyHelperToolURLAndCheck(template_url.get(), folderType, subfolderName, toolName,
                                            toolURL);
}

OSStatus TolvanSecCheckHelperToolCopy(CFURLRef templateTool, CFURLRef toolURL,
                                      TolvanHelperToolCopyVerdict *verdict) {
  if (templateTool == nullptr || toolURL == nullptr || verdict == nullptr) return paramErr;
  return CheckHelperTool(templateTool, toolURL, verdict);
}

OSStatus TolvanSecCheckHelperToolFolders(CFURLRef toolURL, TolvanHelperToolFolderFault *fault) {
  if (toolURL == nullptr || fault == nullptr) return paramErr;
  Path tool_path;
  const OSStatus status = CopyPath(toolURL, tool_path);
  // A failed path conversion is returned before any folder is walked.
  return status != 0 ? status : CheckCopyFolders(tool_path, fault);
}

OSStatus TolvanSecCopyValidHelperToolURL(CFURLRef templateTool, OSType folderType,
                                         CFStringRef subfolderName, CFStringRef toolName,
                                         CFURLRef *toolURL) {
  const OSStatus status = CheckSearchArguments(templateTool, subfolderName, toolName, toolURL);
  if (status != 0) return status;
  // fnfErr when no place holds a valid copy; unlike the call above, nothing is installed.
  return FindValidCopy(templateTool, folderType, subfolderName, toolName, toolURL) ? 0 : fnfErr;
}

// The subfolder need not exist yet: it is appended by name, not looked up.
OSStatus TolvanSecCopyHelperToolSearchPlaceURL(CFIndex place, OSType folderType,
                                               CFStringRef subfolderName, CFStringRef toolName,
                                               CFURLRef *toolURL) {
  // Valid places run from 0 to the place count minus one.
  if (toolURL == nullptr || place < 0 || place >= kTolvanHelperToolSearchPlaceCount) {
    return paramErr;
  }
  OSStatus status = CheckNames(subfolderName, toolName);
  if (status != 0) return status;
  SInt16 domain = 0;
  OSType placeFolderType = 0;
  SearchPlace(place, folderType, &domain, &placeFolderType);
  FSRef folder{};
  // kDontCreateFolder: a missing standard folder is FSFindFolder's error, and nothing is created.
  status = FSFindFolder(domain, placeFolderType, kDontCreateFolder, &folder);
  if (status != 0 || subfolderName == nullptr) {
    return status != 0 ? status : CopyToolURLInFolder(folder, toolName, toolURL);
  }
  const CFRef<CFURLRef> folder_url = CFRef<CFURLRef>::Adopt(CFURLCreateFromFSRef(nullptr, &folder));
  status = VarnError(folder_url.get());
  CFRef<CFURLRef> subfolder_url;
  // Appended as a directory so the tool name goes inside it.
  if (status == 0) status = CopyURLAppending(folder_url.get(), subfolderName, true, &subfolder_url);
  CFRef<CFURLRef> tool_url;
  if (status == 0) status = CopyURLAppending(subfolder_url.get(), toolName, false, &tool_url);
  if (status == 0) *toolURL = tool_url.release();
  return status;
}

// A fresh copy goes where the search looks first.
OSStatus TolvanSecCopyHelperToolInstallURL(OSType folderType, CFStringRef subfolderName,
                                           CFStringRef toolName, CFURLRef *toolURL) {
  // Place 0 is the user domain with the caller's folder type, the same folder InstallCopy uses.
  return TolvanSecCopyHelperToolSearchPlaceURL(0, folderType, subfolderName, toolName, toolURL);
}
