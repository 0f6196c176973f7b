#include "app/status_command.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/helper_tool_place.hpp"
#include "app/output.hpp"
#include "platform/auth/account_lookup.hpp"
#include "platform/auth/authorization_policy.hpp"
#include "sec/folder_checks.h"
#include "sec/helper_tool_location.h"
#include "unix/trusted_path.hpp"

namespace tolvan::app {
namespace {

// The library's search places, in its order.
constexpr const char *kPlaceNames[kTolvanHelperToolSearchPlaceCount] = {
    "user domain", "local domain", "network domain", "system domain", "temporary folder"};

const char *VerdictInWords(TolvanHelperToolCopyVerdict verdict) {
  switch (verdict) {
    case kTolvanHelperToolCopyValid: return "valid";
    case kTolvanHelperToolCopyMissing: return "no copy";
    case kTolvanHelperToolCopyNotOwnedByRoot:
      return "not owned by root (installed, not yet repaired?)";
    case kTolvanHelperToolCopyWrongMode: return "mode is not exactly 04555";
    case kTolvanHelperToolCopyWrongSize: return "size differs from the shipped tool";
    case kTolvanHelperToolCopyWrongTime: return "modification time differs from the shipped tool";
    case kTolvanHelperToolCopyUnsafeFolder:
      return "others may rename or replace files in a folder on its way";
    case kTolvanHelperToolCopyNoSetUID:
      return "its volume is mounted nosuid or keeps no owners";
  }
  return "unknown";
}

std::string FolderFaultInWords(const TolvanHelperToolFolderFault &fault) {
  const std::string folder = fault.folder;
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

// A missing copy may be a missing folder; a refused folder is named with the
// rule it breaks.
std::string VerdictWithFolders(CFURLRef url, TolvanHelperToolCopyVerdict verdict) {
  if (verdict != kTolvanHelperToolCopyMissing && verdict != kTolvanHelperToolCopyUnsafeFolder) {
    return VerdictInWords(verdict);
  }
  TolvanHelperToolFolderFault fault;
  if (TolvanSecCheckHelperToolFolders(url, &fault) != noErr ||
      fault.rule == kTolvanHelperToolFolderTrusted) {
    return VerdictInWords(verdict);
  }
  if (verdict == kTolvanHelperToolCopyMissing) {
    return fault.rule == kTolvanHelperToolFolderMissing ? FolderFaultInWords(fault)
                                                        : VerdictInWords(verdict);
  }
  return "refused: " + FolderFaultInWords(fault) +
         " (every folder up to the copy must be root's or this user's, writable by no one else)";
}

// "<path>: <verdict>" for the copy in one place of the search.
std::string DescribePlace(CFURLRef templateTool, CFIndex place) {
  CFRef<CFURLRef> url;
  OSStatus status = TolvanSecCopyHelperToolSearchPlaceURL(
      place, kHelperToolFolderType, HelperToolSubfolderName(), HelperToolName(), url.out());
  if (status == fnfErr) return "no such folder";
  if (status != noErr) return StatusInWords(status);
  TolvanHelperToolCopyVerdict verdict = kTolvanHelperToolCopyMissing;
  status = TolvanSecCheckHelperToolCopy(templateTool, url.get(), &verdict);
  return PathOf(url.get()) + ": " +
         (status == noErr ? VerdictWithFolders(url.get(), verdict) : StatusInWords(status));
}

// Who can have a fresh copy repaired: only a member of the administrators'
// group the machine's policy names.
std::string WhoRepairs() {
  TrustResult trust;
  const UniqueFd root = OpenSystemRoot(&trust);
  auth::AuthorizationPolicy policy;
  if (!root || auth::LoadAuthorizationPolicy(root.get(), &policy) != errAuthorizationSuccess) {
    return ", which repairs itself if an administrator authenticates; whether this user is one "
           "cannot be told (the authorization policy cannot be read).";
  }
  auth::Account account;
  if (!auth::LookUpAccount(getuid(), &account)) {
    return ", but this user cannot write: user id " + std::to_string(getuid()) +
           " has no account.";
  }
  if (!auth::IsGroupMember(account, policy.adminGroup)) {
    return ", but this user cannot write: " + account.name +
           " is not a member of the administrators' group " + policy.adminGroup + ".";
  }
  return ", which repairs itself: an administrator is asked for their password once.";
}

// Whether the user's folder can take a set-user-ID copy, as far as can be
// told without creating anything there.
std::string DescribeInstallFolder() {
  FSRef folder;
  if (FSFindFolder(kUserDomain, kHelperToolFolderType, kDontCreateFolder, &folder) != noErr) {
    return "";
  }
  Boolean ignoresSetUID = false;
  if (TolvanSecIsFolderIgnoringSetUID(&folder, &ignoresSetUID) == noErr && ignoresSetUID) {
    return " But its folder is mounted nosuid, so the write will fail.";
  }
  return "";
}

std::string DescribeNextWrite(bool valid_copy) {
  if (valid_copy) return "runs that copy; no repair is needed.";
  CFRef<CFURLRef> install;
  const OSStatus status = TolvanSecCopyHelperToolInstallURL(
      kHelperToolFolderType, HelperToolSubfolderName(), HelperToolName(), install.out());
  if (status != noErr && status != fnfErr) {
    return "cannot tell where it would install a copy: " + StatusInWords(status);
  }
  // Without the user's folder yet, the write creates it.
  const std::string where = install ? "at " + PathOf(install.get())
                                    : "in the user's application-support folder (created)";
  if (geteuid() == 0) {
    return "installs a copy " + where +
           " and runs it as root, without repair (as root it is installed afresh each time).";
  }
  return "installs a copy " + where + WhoRepairs() + DescribeInstallFolder();
}

}  // namespace

ExitCode RunStatus(const Invocation &) {
  CFRef<CFURLRef> templateTool = CopyHelperToolTemplateURL();
  if (!templateTool) {
    Complain("the helper tool " TOLVAN_APP_HELPER_TOOL_NAME " is missing beside this program");
    return kExitFailure;
  }
  std::printf("shipped tool: %s\nsearched, in order:\n", PathOf(templateTool.get()).c_str());
  for (CFIndex place = 0; place < kTolvanHelperToolSearchPlaceCount; ++place) {
    std::printf("  %-16s  %s\n", kPlaceNames[place],
                DescribePlace(templateTool.get(), place).c_str());
  }
  CFRef<CFURLRef> valid;
  const OSStatus status =
      TolvanSecCopyValidHelperToolURL(templateTool.get(), kHelperToolFolderType,
                                      HelperToolSubfolderName(), HelperToolName(), valid.out());
  if (status != noErr && status != fnfErr) {
    ComplainStatus("cannot search for the helper tool", status);
    return kExitFailure;
  }
  std::printf("in use: %s\nnext write: %s\n", valid ? PathOf(valid.get()).c_str() : "none",
              DescribeNextWrite(bool(valid)).c_str());
  if (std::fflush(stdout) != 0) {
    Complain("cannot write to standard output");
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace tolvan::app
