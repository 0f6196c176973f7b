/* The lowerings of a set-user-ID root program, as C calls: the faces that
 * unix/euid.h gives the helper tool. There is no C call that takes root:
 * root is only taken through a RootScope naming its operation
 * (unix/privilege.hpp, unix/root_operations.hpp). The two are one module,
 * and no other file of the library or the programs changes a user or
 * group ID.
 *
 * Every lowering is checked afterwards with getresuid/getresgid. A process
 * that asked to lower and is still privileged does not run on: it ends at
 * once with abort(), whatever the call's caller would have done with an
 * error. */
#ifndef TOLVAN_UNIX_PRIVILEGE_H
#define TOLVAN_UNIX_PRIVILEGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Effective user ID back to the one the process acts for (the real one,
 * or the caller a service took on); the saved ID stays, so root can be
 * taken again. */
void TolvanUNIXLowerEffectiveUserID(void);

/* Real, effective and saved user and group IDs all set to the ones the
 * process acts for: root cannot be taken again. */
void TolvanUNIXGiveUpPrivilegeForGood(void);

#ifdef __cplusplus
}
#endif

#endif
