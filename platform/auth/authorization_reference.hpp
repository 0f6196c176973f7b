// What a reference holds: the identity of the process it belongs to, as its
// external form carries it, and whether the admin right was granted on it
// with kAuthorizationFlagExtendRights. A granted right stays with the
// reference for the life of this process (its external form does not carry
// it): a later ask for it is answered without judging again.
#ifndef TOLVAN_PLATFORM_AUTH_AUTHORIZATION_REFERENCE_HPP
#define TOLVAN_PLATFORM_AUTH_AUTHORIZATION_REFERENCE_HPP

#include <cstdint>

#include "platform/auth/authorization.h"
#include "platform/auth/external_form.hpp"

struct AuthorizationOpaqueRef {
  // Catches a stale or foreign pointer in the common cases; it is no defence
  // against a caller that lies, which needs none: a reference grants nothing.
  uint64_t tag;
  tolvan::auth::FormContents form;
  bool adminRightGranted;
};

namespace tolvan::auth {

constexpr uint64_t kReferenceTag = 0x546f6c76616e4172;  // "TolvanAr"

inline bool IsReference(AuthorizationRef authorization) noexcept {
  return authorization != nullptr && authorization->tag == kReferenceTag;
}

}  // namespace tolvan::auth

#endif
