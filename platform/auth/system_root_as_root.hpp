// Work that needs root and the system root at once: the judgement's records
// and the launch records. The one place that pairs the two.
#ifndef TOLVAN_PLATFORM_AUTH_SYSTEM_ROOT_AS_ROOT_HPP
#define TOLVAN_PLATFORM_AUTH_SYSTEM_ROOT_AS_ROOT_HPP

#include "unix/privilege.hpp"
#include "unix/trusted_path.hpp"
#include "unix/unique_fd.hpp"

namespace tolvan::auth {

// Runs work(root descriptor) as root, for operation, with the system root
// open. False when root is not at hand or the root cannot be opened.
template <typename Work>
[[nodiscard]] bool AsRootAtSystemRoot(RootOperation operation, Work &&work) {
  RootScope asRoot(operation);
  if (!asRoot) return false;
  TrustResult trust;
  UniqueFd root = OpenSystemRoot(&trust);
  if (!root) return false;
  work(root.get());
  return true;
}

}  // namespace tolvan::auth

#endif
