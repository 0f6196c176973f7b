/*
 * Names and locates the helper tool. The names are CoreFoundation string constants built from the
 * macros, the template comes from the main bundle, and the URL and folder paths are given as
 * strings. Each gives an empty result on failure.
 */
#include "app/helper_tool_place.hpp"

#include "platform/base/readable_text.hpp"
#include "platform/bundle/bundle.h"
#include "platform/cf/cf_string.h"

namespace tolvan::app {

CFStringRef HelperToolName() { return CFSTR(TOLVAN_APP_HELPER_TOOL_NAME); }

CFStringRef HelperToolSubfolderName() { return CFSTR(TOLVAN_APP_HELPER_TOOL_SUBFOLDER); }

CFRef<CFURLRef> CopyHelperToolTemplateURL() {
  CFBundleRef bundle = CFBundleGetMainBundle();
  if (bundle == nullptr) return {};
  return CFRef<CFURLRef>::Adopt(CFBundleCopyAuxiliaryExecutableURL(bundle, HelperToolName()));
}

std::string ReadablePathOf(CFURLRef url) {
  UInt8 path[kFSRefPathCapacity];
  // true asks for an absolute path. A path too long for the buffer also gives "".
  if (url == nullptr || !CFURLGetFileSystemRepresentation(url, true, path, sizeof path)) return "";
  return ReadableText(reinterpret_cast<const char *>(path));
}

std::string ExistingFolderPath(SInt16 domain, OSType folderType) {
  FSRef folder;
  UInt8 path[kFSRefPathCapacity];
  if (FSFindFolder(domain, folderType, kDontCreateFolder, &folder) != noErr ||
      FSRefMakePath(&folder, path, sizeof path) != noErr) {
    return "";
  }
  // Unlike ReadablePathOf, the raw path is returned; WhyInstallFolderIsUnsuitable passes it
  // through ReadableText before showing it.
  return reinterpret_cast<const char *>(path);
}

}  // namespace tolvan::app
