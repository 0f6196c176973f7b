// The summary child's work on arbitrary request bytes: whatever the parse
// lets through, the summary it writes reads back as one summary, within its
// bounds, with the digest of the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/auth/change_summary.hpp"
#include "platform/base/sha256.hpp"
#include "sec/request_summary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tolvan::HeapBuffer payload = tolvan::HeapBuffer::Allocate(size);
  if (!payload) return 0;
  if (size > 0) std::memcpy(payload.data(), data, size);
  std::string wire;
  if (tolvan::SummarizeRequestPayload(payload, &wire) != noErr) return 0;
  tolvan::auth::ChangeSummary summary;
  if (!tolvan::auth::DecodeChangeSummary(wire, &summary)) std::abort();
  if (summary.digest != tolvan::Sha256(data, size)) std::abort();
  return 0;
}
