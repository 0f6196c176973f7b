/*
 * Wraps the privilege module's two lowering calls as OSStatus functions that report success
 * whenever the call returns.
 */
#include "unix/euid.h"

#include "unix/privilege.h"

extern "C" OSStatus TolvanSecTemporarilySetNonPrivilegedEUID(void) {
  TolvanUNIXLowerEffectiveUserID();
  return noErr;
}

extern "C" OSStatus TolvanSecPermanentlySetNonPrivilegedEUID(void) {
  TolvanUNIXGiveUpPrivilegeForGood();
  return noErr;
}
