// The request's way from the caller's bytes to the privileged process, on
// arbitrary bytes: whatever the parse lets through encodes to a canonical
// form that decodes to a request of that same form; and whatever the decoder accepts
// (the bytes as a canonical form, as a lying child would send them) is the
// one form of its request, byte for byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/cf/cf_ref.hpp"
#include "sec/channel/dictionary_frame.hpp"
#include "sec/tool_side/request_encoding.hpp"

namespace {

void RoundTripParsed(const uint8_t *data, size_t size) {
  tolvan::HeapBuffer payload = tolvan::HeapBuffer::Allocate(size);
  if (!payload) return;
  if (size > 0) std::memcpy(payload.data(), data, size);
  tolvan::CFRef<CFDictionaryRef> parsed;
  if (tolvan::ParseFramePayload(payload, parsed.out()) != noErr) return;
  std::string canonical;
  if (tolvan::EncodeRequest(parsed.get(), &canonical) != noErr) return;
  if (canonical.size() > tolvan::kMostEncodedRequestBytes) std::abort();
  tolvan::CFRef<CFDictionaryRef> decoded;
  if (tolvan::DecodeRequest(canonical, decoded.out()) != noErr) std::abort();
  if (CFDictionaryGetCount(decoded.get()) != CFDictionaryGetCount(parsed.get())) std::abort();
  std::string again;
  if (tolvan::EncodeRequest(decoded.get(), &again) != noErr || again != canonical) std::abort();
}

void DecodeAsSent(const uint8_t *data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  tolvan::CFRef<CFDictionaryRef> decoded;
  if (tolvan::DecodeRequest(bytes, decoded.out()) != noErr) return;
  std::string again;
  if (tolvan::EncodeRequest(decoded.get(), &again) != noErr || again != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  RoundTripParsed(data, size);
  DecodeAsSent(data, size);
  return 0;
}
