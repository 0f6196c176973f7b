/*
 * Joins the build's root with a relative path, trimming slashes at the join: root "/" and "/etc"
 * give "/etc".
 */
#include "platform/base/system_root.hpp"

namespace tolvan {

const char *SystemRoot() noexcept { return TOLVAN_SYSTEM_ROOT; }

std::string SystemPath(const char *relativePath) {
  std::string path = SystemRoot();
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (*relativePath == '/') ++relativePath;
  path += '/';
  path += relativePath;
  return path;
}

}  // namespace tolvan
