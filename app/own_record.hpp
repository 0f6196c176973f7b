// The journal record of a change this process just made: the tool's reply
// to a write carries no record id, so it is read back from the history,
// where the record names the process that asked.
#ifndef TOLVAN_APP_OWN_RECORD_HPP
#define TOLVAN_APP_OWN_RECORD_HPP

#include <cstdint>

#include "app/request_sender.hpp"
#include "platform/cf/cf_number.h"
#include "platform/cf/cf_string.h"

namespace tolvan::app {

// Asks the tool for the records that changed key and finds the newest one
// this process made at or after since (records only name a second). 0 in
// *id when there is none: the save changed nothing. The request is judged
// like a write; the outcome says what failed.
RequestOutcome FindOwnRecord(CFStringRef key, CFAbsoluteTime since, int64_t *id);

}  // namespace tolvan::app

#endif
