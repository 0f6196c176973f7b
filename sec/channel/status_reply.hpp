// The status a reply carries under kErrorNumberKey (sec/reserved_keys.h),
// for the dispatch step and for a request that has no command to run.
#ifndef TOLVAN_SEC_STATUS_REPLY_HPP
#define TOLVAN_SEC_STATUS_REPLY_HPP

#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_dictionary.h"
#include "platform/cf/cf_ref.hpp"

namespace tolvan {

// Replaces *reply (the command's response, possibly empty) by the reply
// that carries status under kErrorNumberKey. On failure *reply is left as
// it was, so its descriptors are still closed by the caller.
[[nodiscard]] OSStatus AddErrorNumber(CFRef<CFDictionaryRef> *reply, OSStatus command_status);

// Writes a reply that carries status alone to output.
[[nodiscard]] OSStatus WriteStatusReply(int output, OSStatus status);

}  // namespace tolvan

#endif
