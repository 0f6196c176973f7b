// The XML property list that `tolvan-prefs apply` sends as one request: a
// dictionary with "set" (a dictionary of the pairs to store) and "remove"
// (an array of the keys to remove), either of them optional, nothing else.
// Configuration tools state a whole change at once and want it judged,
// saved and journaled once.
#ifndef TOLVAN_APP_APPLY_DOCUMENT_HPP
#define TOLVAN_APP_APPLY_DOCUMENT_HPP

#include <string>

#include "platform/cf/cf_dictionary.h"
#include "platform/cf/cf_ref.hpp"

namespace tolvan::app {

// The request of the document (the pairs, and the keys to remove under the
// reserved key); empty with the reason in *error when the document is not
// such a dictionary, names a key it cannot write, removes a key it also
// sets, or does not fit one request. A document that changes nothing gives
// an empty dictionary.
CFRef<CFDictionaryRef> ParseApplyDocument(const std::string &document, std::string *error);

// The first key the request stores or removes (null for an empty one): the
// journal's records are looked up by it.
CFStringRef FirstKeyOfRequest(CFDictionaryRef request);

}  // namespace tolvan::app

#endif
