// The preference index reader on arbitrary bytes, three ways: as an index
// as it is (the checks themselves are met), as an index whose checks are
// made right (so that mutations reach the slots, entries and values behind
// them), and as one encoded value. Whatever the bytes, nothing reads out of
// bounds; a lookup finds only a pair of the key it was given; and a value
// that decodes encodes back to exactly its bytes (there is one encoding of
// each value).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/index_checks.hpp"
#include "platform/cf/cf.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/prefs/indexed_values.hpp"
#include "platform/prefs/preference_index_layout.hpp"
#include "platform/prefs/preference_index_view.hpp"
#include "platform/prefs/preference_value_encoding.hpp"

namespace {

using namespace tolvan::prefs;
using namespace tolvan::prefs::index;

void ExpectEncodesBackTo(CFTypeRef value, const unsigned char *bytes, size_t size) {
  std::vector<unsigned char> again;
  if (AppendEncodedValue(value, &again) != noErr || again.size() != size ||
      std::memcmp(again.data(), bytes, size) != 0) {
    std::abort();
  }
}

void DecodeValue(const unsigned char *bytes, size_t size) {
  auto value = tolvan::CFRef<CFTypeRef>::Adopt(CopyDecodedValue(bytes, size));
  if (value) ExpectEncodesBackTo(value.get(), bytes, size);
}

void ReadIndex(const std::vector<unsigned char> &bytes) {
  IndexView view;
  if (!view.Open(bytes.data(), bytes.size())) return;
  (void)view.VisitPairs([&view](const IndexPair &pair) {
    IndexPair found;
    const IndexRead read = view.Find(pair.key, &found);
    if (read == IndexRead::kFound && found.key != pair.key) std::abort();
    DecodeValue(pair.value, pair.value_size);
    return true;
  });
  tolvan::CFRef<CFDictionaryRef> pairs;
  (void)CopyIndexedPairs(view, pairs.out());
  tolvan::CFRef<CFArrayRef> keys;
  (void)CopyIndexedKeys(view, keys.out());
  IndexPair pair;
  (void)view.Find("", &pair);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<unsigned char> bytes(data, data + size);
  ReadIndex(bytes);
  MakeChecksRight(bytes);
  ReadIndex(bytes);
  DecodeValue(data, size);
  return 0;
}
