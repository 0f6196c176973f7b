/* The reserved keys of a message dictionary, identical in the tool and in
 * the application. They sit at the top level of a request or reply. The
 * first two are the channel's; the third is the helper tool's command's.
 *
 * kDescriptorArrayKey: an array of numbers (int), one per open descriptor
 *   that travels with the dictionary. Whoever holds a dictionary with such an
 *   array owns the descriptors it lists and closes them with
 *   TolvanSecCloseDescriptorArray before releasing the dictionary.
 * kErrorNumberKey: a number, the command's status as a signed 32-bit
 *   integer; read it with TolvanSecGetErrorFromResponse.
 * kKeysToRemoveKey: in a request to the helper tool, an array of strings,
 *   the preference keys to remove, at most kMostKeysToRemove of them (an
 *   empty array removes nothing). They are removed in the same save that
 *   writes the request's other pairs, under the same right. Anything else
 *   under this key (another type, an element that is not a string, more
 *   keys, a key the same request also writes) makes the whole request
 *   malformed (-50): nothing is asked and nothing written. The key itself
 *   is never stored.
 *
 * The keys are CFSTR constants: never released, the same object on every
 * use. The plain C strings are there for code that needs the bytes. */
#ifndef TOLVAN_SEC_RESERVED_KEYS_H
#define TOLVAN_SEC_RESERVED_KEYS_H

#include "platform/cf/cf_string.h"

#define kTolvanSecDescriptorArrayKeyString "org.tolvan.sec.FDs"
#define kTolvanSecErrorNumberKeyString "org.tolvan.sec.ErrorNumber"
#define kTolvanSecKeysToRemoveKeyString "org.tolvan.sec.KeysToRemove"

#define kDescriptorArrayKey CFSTR(kTolvanSecDescriptorArrayKeyString)
#define kErrorNumberKey CFSTR(kTolvanSecErrorNumberKeyString)
#define kKeysToRemoveKey CFSTR(kTolvanSecKeysToRemoveKeyString)

#define kMostKeysToRemove 10000

#endif
