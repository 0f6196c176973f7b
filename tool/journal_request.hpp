// The helper tool's requests on the journal of changes: a history read and
// the revert of a record (tool/preference_request.hpp).
#ifndef TOLVAN_TOOL_JOURNAL_REQUEST_HPP
#define TOLVAN_TOOL_JOURNAL_REQUEST_HPP

#include <cstdint>

#include "platform/auth/authorization.h"
#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_array.h"
#include "platform/cf/cf_dictionary.h"
#include "tool/preference_request.hpp"

namespace tolvan::tool {

// Serves a history read or a revert once the administrator right was
// granted on authorization; root only for the read or the save, given up
// for good after. The status of the read or the revert (5381 no such
// record, 5382 changed since, 5383 damaged journal, an errno). *response
// carries the records or the changed keys.
[[nodiscard]] OSStatus PerformJournalRequest(AuthorizationRef authorization,
                                             const PreferenceRequest &request,
                                             CFDictionaryRef *response) noexcept;

// What a revert of record would write back, for the question asked before
// it: the record and the keys changed since, read as root under the
// store's lock (root is given back, not up: the right is still to be
// asked for). *values_shown says whether the caller may read the record's
// values (root, or a member of the policy's admin group). 5381 when there
// is no such record; the read's status.
[[nodiscard]] OSStatus PreviewRevertAsRoot(uint64_t record, CFDictionaryRef *entry,
                                           CFArrayRef *changed_keys,
                                           bool *values_shown) noexcept;

}  // namespace tolvan::tool

#endif
