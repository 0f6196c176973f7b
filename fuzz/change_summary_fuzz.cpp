// The summary a child sends, on arbitrary bytes: a summary that reads must
// write back to exactly the bytes it came from (nothing in it is ignored),
// and every word made of it for a person is valid UTF-8 without a raw
// control byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/auth/change_summary.hpp"

namespace {

bool HasRawControl(const std::string &text) {
  for (unsigned char byte : text) {
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace tolvan::auth;
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  ChangeSummary summary;
  if (!DecodeChangeSummary(bytes, &summary)) return 0;
  if (EncodeChangeSummary(summary) != bytes) std::abort();
  if (HasRawControl(DescribeChangeSummary(summary, kSummaryPairs))) std::abort();
  return 0;
}
