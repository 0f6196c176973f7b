// Work that needs root and the system root at once: the judgement's records
// and the launch records. The one place that pairs the two, so that the way
// root is taken can change here alone.
#ifndef TOLVAN_PLATFORM_AUTH_SYSTEM_ROOT_AS_ROOT_HPP
#define TOLVAN_PLATFORM_AUTH_SYSTEM_ROOT_AS_ROOT_HPP

#include "platform/auth/root_privilege.hpp"
#include "unix/trusted_path.hpp"

namespace tolvan::auth {

// Runs work(root descriptor) as root with the system root open. False when
// root is not at hand, the root cannot be opened, or work did not finish.
template <typename Work>
[[nodiscard]] bool AsRootAtSystemRoot(Work &&work) noexcept {
  bool opened = false;
  const bool ran = AsRoot([&] {
    TrustResult result;
    UniqueFd root = OpenSystemRoot(&result);
    opened = static_cast<bool>(root);
    if (opened) work(root.get());
  });
  return ran && opened;
}

}  // namespace tolvan::auth

#endif
