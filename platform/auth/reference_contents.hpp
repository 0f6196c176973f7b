// What a reference holds: the form it travels as, the process that asks
// through it as the kernel named it (the process that made it, or the peer
// of the socket its form arrived on), and whether the admin right was granted on it
// with kAuthorizationFlagExtendRights. A granted right stays with the
// reference for the life of this process (its external form does not carry
// it): a later ask for it is answered without judging again.
//
// Kept apart from the calls that make and free references, so that the
// rights call and the records in the system log read one without depending
// on those calls.
#ifndef TOLVAN_PLATFORM_AUTH_REFERENCE_CONTENTS_HPP
#define TOLVAN_PLATFORM_AUTH_REFERENCE_CONTENTS_HPP

#include <cstdint>

#include "platform/auth/authorization.h"
#include "platform/auth/external_form.hpp"
#include "platform/auth/requester.hpp"

struct AuthorizationOpaqueRef {
  // Catches a stale or foreign pointer in the common cases; it is no defence
  // against a caller that lies, which needs none: a reference grants nothing.
  uint64_t tag;
  tolvan::auth::FormContents form;
  tolvan::auth::Requester requester;
  bool adminRightGranted;
  // The authority that granted it ("own", "polkit", "" for root, whom no
  // one judges); null when the grant came with a launch record.
  const char *adminRightGrantedBy;
};

namespace tolvan::auth {

constexpr uint64_t kReferenceTag = 0x546f6c76616e4172;  // "TolvanAr"

inline bool IsReference(AuthorizationRef authorization) noexcept {
  return authorization != nullptr && authorization->tag == kReferenceTag;
}

}  // namespace tolvan::auth

#endif
