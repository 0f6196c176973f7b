// The canonical form of a request dictionary: how the request reading
// child hands the privileged process the request it parsed. Small and
// strict so that its one decoder is the only reader of the caller's bytes
// in that process, and so that equal requests have equal bytes:
//
//   "TVR1"  length of the rest (4)  pair count (4)
//   per pair, keys in ascending byte order, each once:
//     key length (4)  key (UTF-8)  value length (4)  value
//
// Numbers are little-endian; a value is in the store's own value encoding
// (platform/prefs/preference_value_encoding.hpp), which bounds its nesting
// as the XML reader does. Each length is checked against what is left.
#ifndef TOLVAN_SEC_REQUEST_ENCODING_HPP
#define TOLVAN_SEC_REQUEST_ENCODING_HPP

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/tolvan_status.h"
#include "platform/cf/cf_dictionary.h"
#include "sec/dictionary_channel.h"

namespace tolvan {

// Never larger than the XML it came from but for a document in UTF-16,
// whose characters may take half again as many bytes in UTF-8.
inline constexpr size_t kMostEncodedRequestBytes = size_t{2} * kDictionaryFrameMaxLength;

// Appends the canonical form of request. noErr; -50 for a request it
// cannot hold (a key that is not a string, a value no property list holds)
// or one larger than kMostEncodedRequestBytes; -108.
[[nodiscard]] OSStatus EncodeRequest(CFDictionaryRef request, std::string *out) noexcept;

// The request that bytes hold, owned by the caller: exactly one canonical
// form, nothing before or after. -50 for anything else, -108.
[[nodiscard]] OSStatus DecodeRequest(std::string_view bytes, CFDictionaryRef *request) noexcept;

}  // namespace tolvan

#endif
