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
 * kHistoryKey: in a request to the helper tool, true (every record of the
 *   journal of changes) or a string (the records that changed that key);
 *   the request holds nothing else. It is judged like a write, since the
 *   records show values. The reply holds under the same key an array of
 *   the records, newest first, as many as fit one frame. Beside it, at
 *   most: kHistoryBeforeKey (a number: only records whose id is below it)
 *   and kHistoryLimitKey (a number, 1 to 1000: at most that many). A
 *   record too large for a frame alone comes without its values (sizes and
 *   digests instead, "omitted" true). When older records may remain, the
 *   reply says under kHistoryNextBeforeKey the kHistoryBeforeKey that asks
 *   for them.
 * kRevertRecordKey: in a request to the helper tool, a number, the id of
 *   the record to revert, with kRevertForceKey (a Boolean) at most beside
 *   it: one save writes back the values before that record. Unless forced,
 *   a record whose keys changed again since is refused (5382) and the
 *   reply lists those keys under kChangedKeysKey.
 *
 * The keys are CFSTR constants: never released, the same object on every
 * use. The plain C strings are there for code that needs the bytes. */
#ifndef TOLVAN_SEC_RESERVED_KEYS_H
#define TOLVAN_SEC_RESERVED_KEYS_H

#include "platform/cf/cf_string.h"

#define kTolvanSecDescriptorArrayKeyString "org.tolvan.sec.FDs"
#define kTolvanSecErrorNumberKeyString "org.tolvan.sec.ErrorNumber"
#define kTolvanSecKeysToRemoveKeyString "org.tolvan.sec.KeysToRemove"
#define kTolvanSecHistoryKeyString "org.tolvan.sec.History"
#define kTolvanSecHistoryLeftOutKeyString "org.tolvan.sec.HistoryLeftOut"
#define kTolvanSecHistoryBeforeKeyString "org.tolvan.sec.HistoryBefore"
#define kTolvanSecHistoryLimitKeyString "org.tolvan.sec.HistoryLimit"
#define kTolvanSecHistoryNextBeforeKeyString "org.tolvan.sec.HistoryNextBefore"
#define kTolvanSecRevertRecordKeyString "org.tolvan.sec.RevertRecord"
#define kTolvanSecRevertForceKeyString "org.tolvan.sec.RevertForce"
#define kTolvanSecChangedKeysKeyString "org.tolvan.sec.ChangedKeys"

#define kDescriptorArrayKey CFSTR(kTolvanSecDescriptorArrayKeyString)
#define kErrorNumberKey CFSTR(kTolvanSecErrorNumberKeyString)
#define kKeysToRemoveKey CFSTR(kTolvanSecKeysToRemoveKeyString)
#define kHistoryKey CFSTR(kTolvanSecHistoryKeyString)
#define kHistoryLeftOutKey CFSTR(kTolvanSecHistoryLeftOutKeyString)
#define kHistoryBeforeKey CFSTR(kTolvanSecHistoryBeforeKeyString)
#define kHistoryLimitKey CFSTR(kTolvanSecHistoryLimitKeyString)
#define kHistoryNextBeforeKey CFSTR(kTolvanSecHistoryNextBeforeKeyString)
#define kRevertRecordKey CFSTR(kTolvanSecRevertRecordKeyString)
#define kRevertForceKey CFSTR(kTolvanSecRevertForceKeyString)
#define kChangedKeysKey CFSTR(kTolvanSecChangedKeysKeyString)

#define kMostKeysToRemove 10000

#endif
