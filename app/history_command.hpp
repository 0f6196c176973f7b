// `tolvan-prefs history [--xml] [KEY]`: the records of the journal of
// changes (of KEY), newest first, read through the helper tool.
#ifndef TOLVAN_APP_HISTORY_COMMAND_HPP
#define TOLVAN_APP_HISTORY_COMMAND_HPP

#include <string>

#include "app/arguments.hpp"
#include "app/exit_codes.hpp"
#include "platform/cf/cf_string.h"

namespace tolvan::app {

ExitCode RunHistory(const Invocation &invocation);

// The lines a record of the reply prints, each ending in a newline: one a
// change (only key's, unless key is null or the record comes without its
// values). False for a record without its list of changes.
bool RecordLines(CFTypeRef record, CFStringRef key, std::string *lines);

}  // namespace tolvan::app

#endif
