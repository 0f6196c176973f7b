/*
 * Puts check results into messages. TrustFaultInWords and EntryFaultInWords describe a TrustResult
 * from OpenSystemRoot or OpenTrustedPath, and FolderFaultInWords describes the helper tool folder
 * check. WhyInstallFolderIsUnsuitable and WhyPolicyIsUnreadable run those checks themselves and
 * return the first reason found, or "" when none holds.
 */
#include "app/folder_rules.hpp"

#include <cerrno>
#include <cstring>

#include "app/helper_tool_place.hpp"
#include "platform/auth/judgement/authorization_policy.hpp"
#include "platform/base/readable_text.hpp"
#include "platform/base/system_root.hpp"
#include "sec/folder_checks.h"
#include "unix/trusted_path.hpp"

namespace tolvan::app {
namespace {

// kFailed leaves the switch and gets the same words as a value the switch does not list.
std::string TrustFaultInWords(TrustFault fault) {
  switch (fault) {
    case TrustFault::kTrusted: return "";
    case TrustFault::kMissing: return "is missing";
    case TrustFault::kLink: return "is a symbolic link";
    case TrustFault::kWrongKind: return "is not of the expected kind";
    case TrustFault::kOwner: return "is not root's";
    case TrustFault::kWritableByGroup: return "is writable by its group";
    case TrustFault::kWritableByOthers: return "is writable by others";
    case TrustFault::kOpenToOthers: return "is open to others";
    case TrustFault::kSecondName: return "has a second name (a hard link)";
    case TrustFault::kBadPath: return "is not a plain path";
    // EntryFaultInWords gives kFailed its own message with errno's text, so these words are
    // reached only through other callers.
    case TrustFault::kFailed: break;
  }
  return "cannot be opened";
}

// "<path> <rule>", with the error where the kernel refused the open: a
// folder on the way that this user may not enter looks like a missing
// policy otherwise.
std::string EntryFaultInWords(const std::string &path, const TrustResult &trust) {
  if (trust.fault == TrustFault::kFailed) {
    return ReadableText(path) + " cannot be opened by this user: " + std::strerror(trust.error) +
           (trust.error == EACCES ? " (a folder on its way is closed to it)" : "");
  }
  // The owner's user id is appended only for kOwner.
  return ReadableText(path) + " " + TrustFaultInWords(trust.fault) +
         (trust.fault == TrustFault::kOwner ? " (user id " + std::to_string(trust.owner) + ")"
                                            : std::string());
}

}  // namespace

// A rule the switch does not list gives "unknown".
std::string FolderFaultInWords(const TolvanHelperToolFolderFault &fault) {
  const std::string folder = ReadableText(fault.folder);
  switch (fault.rule) {
    case kTolvanHelperToolFolderTrusted: return "";
    case kTolvanHelperToolFolderMissing: return "folder " + folder + " is missing";
    case kTolvanHelperToolFolderNotAFolder: return folder + " is a link or not a folder";
    case kTolvanHelperToolFolderOwner:
      return "folder " + folder + " belongs to user id " + std::to_string(fault.owner) +
             ", neither root nor this user";
    case kTolvanHelperToolFolderWritableByGroup:
      return "folder " + folder + " is writable by its group";
    case kTolvanHelperToolFolderWritableByOthers:
      return "folder " + folder + " is writable by others";
  }
  return "unknown";
}

std::string WhyInstallFolderIsUnsuitable() {
  // With no user folder nothing is checked, and no reason is given.
  const std::string folder = ExistingFolderPath(kUserDomain, kHelperToolFolderType);
  if (folder.empty()) return "";
  // The macros join the literals into one path, <folder>/Tolvan/tolvan-helper.
  const std::string copy =
      folder + "/" TOLVAN_APP_HELPER_TOOL_SUBFOLDER "/" TOLVAN_APP_HELPER_TOOL_NAME;
  CFRef<CFURLRef> url = CFRef<CFURLRef>::Adopt(CFURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const UInt8 *>(copy.c_str()),
      static_cast<CFIndex>(copy.size()), false));
  TolvanHelperToolFolderFault fault;
  // A missing copy is not a reason. A failed check call falls through to the volume checks.
  if (url && TolvanSecCheckHelperToolFolders(url.get(), &fault) == noErr &&
      fault.rule != kTolvanHelperToolFolderTrusted && fault.rule != kTolvanHelperToolFolderMissing) {
    return FolderFaultInWords(fault) +
           " (every folder up to the copy must be root's or this user's, writable by no one else)";
  }
  FSRef ref;
  // The folder is looked up again to get the FSRef that the volume checks take; if that fails, no
  // reason is given.
  if (FSFindFolder(kUserDomain, kHelperToolFolderType, kDontCreateFolder, &ref) != noErr) return "";
  Boolean ignores = false;
  // The lack of owners is checked before nosuid, and only the first that holds is reported.
  if (TolvanSecIsFolderIgnoringOwnership(&ref, &ignores) == noErr && ignores) {
    return "folder " + ReadableText(folder) + " is on a volume that keeps no owners (vfat, say)";
  }
  if (TolvanSecIsFolderIgnoringSetUID(&ref, &ignores) == noErr && ignores) {
    return "folder " + ReadableText(folder) + " is on a volume mounted nosuid";
  }
  return "";
}

std::string WhyPolicyIsUnreadable() {
  TrustResult trust;
  const UniqueFd root = OpenSystemRoot(&trust);
  const std::string root_path = SystemPath("");
  // Without the root descriptor the policy cannot be opened, so the root's own fault is the
  // reason.
  if (!root) return "the system root " + EntryFaultInWords(root_path, trust);
  constexpr char kPolicy[] = "etc/tolvan/authorization";
  const UniqueFd file = OpenTrustedPath(root.get(), kPolicy, TrustedKind::kFile, kRootOnly,
                                        MissingFolders::kFail, &trust);
  // A missing policy is not reported here; the load below decides about it.
  if (!file && trust.fault != TrustFault::kMissing) {
    // fault_length is the length of the prefix of kPolicy up to the entry at fault, e.g. 10 gives
    // "etc/tolvan", so the message names that folder and not the file.
    const std::string at_fault = root_path + std::string(kPolicy, trust.fault_length);
    return EntryFaultInWords(at_fault, trust) +
           " (every folder up to the policy must be root's and writable by root alone)";
  }
  auth::AuthorizationPolicy policy;
  // The policy is loaded through the root descriptor, the same way the entries were checked above.
  if (auth::LoadAuthorizationPolicy(root.get(), &policy) != errAuthorizationSuccess) {
    return ReadableText(root_path) + kPolicy +
           " does not parse, or names an agent outside root's folders (man "
           "tolvan-authorization)";
  }
  return "";
}

}  // namespace tolvan::app
