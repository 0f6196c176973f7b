// The keys tolvan-prefs writes. The store takes any string, but an empty
// key is nearly always an empty shell variable, and the reserved keys of a
// request mean something to the channel or the helper tool, not to the
// store.
#ifndef TOLVAN_APP_PREFERENCE_KEY_HPP
#define TOLVAN_APP_PREFERENCE_KEY_HPP

#include <string>

#include "platform/cf/cf_string.h"

namespace tolvan::app {

// "" when key may be written; else why not, in words.
std::string WhyKeyCannotBeWritten(CFStringRef key);

}  // namespace tolvan::app

#endif
