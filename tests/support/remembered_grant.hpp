// The grant the own authority remembers for this process's session (its
// timestamp), voided as kAuthorizationFlagDestroyRights voids it, so that
// what is asked next is judged afresh. Free of the test framework: the
// probes that the tests launch use it too.
#ifndef TOLVAN_TESTS_SUPPORT_REMEMBERED_GRANT_HPP
#define TOLVAN_TESTS_SUPPORT_REMEMBERED_GRANT_HPP

#include "platform/auth/authorization.h"

namespace tolvan::test {

inline OSStatus ForgetRememberedGrant() {
  AuthorizationRef any = nullptr;
  const OSStatus status = AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &any);
  return status == errAuthorizationSuccess ? AuthorizationFree(any, kAuthorizationFlagDestroyRights)
                                           : status;
}

}  // namespace tolvan::test

#endif
