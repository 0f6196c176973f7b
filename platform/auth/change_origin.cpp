/*
 * Fills in the ChangeOrigin that the helper's change record reports: the acting user's uid and
 * account name and, for a valid reference, its requester's program and pid and the authority that
 * granted the admin right.
 */
#include <unistd.h>

#include "platform/auth/own/account_lookup.hpp"
#include "platform/auth/reference_contents.hpp"
#include "platform/auth/change_record.hpp"
#include "unix/privilege.hpp"

namespace tolvan::auth {

ChangeOrigin DescribeChangeOrigin(AuthorizationRef reference) {
  ChangeOrigin origin;
  origin.uid = ActingUser();
  Account account;
  if (LookUpAccount(origin.uid, &account)) origin.user = account.name;
  if (IsReference(reference)) {
    origin.program = reference->requester.program;
    origin.pid = reference->requester.pid;
  }
  const char *grantedBy = IsReference(reference) ? reference->adminRightGrantedBy : nullptr;
  // No reference, or a right not granted through it, gives unknown; an empty name stands for root.
  if (grantedBy == nullptr) {
    origin.authority = "unknown";
  } else {
    origin.authority = *grantedBy != '\0' ? grantedBy : "root";
  }
  return origin;
}

}  // namespace tolvan::auth
