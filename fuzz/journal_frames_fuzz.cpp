// The journal's header and frame readers on arbitrary bytes, the frames as
// they are and with every frame's check made right (so that mutations reach
// the ordering rules and the records behind the checks). Whatever the
// bytes, nothing is read out of bounds; a header that decodes keeps its
// order; the frames found lie end to end from the start, within the bytes;
// a torn tail is only ever at the end; the heads a rate count reads agree
// with the frames; and a record that decodes has the shape the store
// writes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/cf/cf.h"
#include "platform/cf/cf_ref.hpp"
#include "platform/prefs/journal_frames.hpp"
#include "platform/prefs/journal_header.hpp"
#include "platform/prefs/journal_record.hpp"
#include "platform/prefs/preference_index_layout.hpp"

namespace {

using namespace tolvan::prefs;
using namespace tolvan::prefs::journal;

void Check(const unsigned char *bytes, size_t size) {
  const ParsedFrames parsed = ParseFrames(bytes, size);
  size_t offset = 0;
  for (const Frame &frame : parsed.frames) {
    if (frame.offset != offset || frame.size() > size - offset) std::abort();
    offset += frame.size();
    if (frame.kind != FrameKind::kChange) continue;
    auto record = tolvan::CFRef<CFDictionaryRef>::Adopt(
        CopyDecodedRecord(bytes + PayloadAt(frame), frame.payload_size));
    if (record && CFGetTypeID(record.get()) != CFDictionaryGetTypeID()) std::abort();
  }
  if (offset != parsed.valid_size || parsed.valid_size > size) std::abort();
  // The heads a rate count reads agree with every frame that checks out.
  const std::vector<FrameHead> heads = ReadFrameHeads(bytes, size);
  if (heads.size() < parsed.frames.size()) std::abort();
  for (size_t i = 0; i < parsed.frames.size(); ++i) {
    if (heads[i].kind != parsed.frames[i].kind || heads[i].size != parsed.frames[i].size() ||
        heads[i].stamped != (parsed.frames[i].stamp_size != 0)) {
      std::abort();
    }
  }
  if (parsed.shape == JournalShape::kWhole && parsed.valid_size != size) std::abort();
}

// The bytes with each frame's check set as a writer would, walking the
// announced lengths.
std::vector<unsigned char> WithChecksMadeRight(const unsigned char *bytes, size_t size) {
  std::vector<unsigned char> fixed(bytes, bytes + size);
  size_t offset = 0;
  while (size - offset >= kFrameOverhead) {
    unsigned char *frame = fixed.data() + offset;
    const size_t payload = tolvan::prefs::index::LoadU32(frame + 16);
    const size_t stamp_size = tolvan::prefs::index::LoadU32(frame + 20);
    if (stamp_size > kStampSize || payload > size - offset - kFrameOverhead - stamp_size) break;
    const unsigned char *stamp_at = frame + kFrameHeaderSize;
    const Stamp stamp{tolvan::prefs::index::LoadU32(stamp_at),
                      static_cast<int64_t>(tolvan::prefs::index::LoadU64(stamp_at + 8))};
    std::vector<unsigned char> rebuilt;
    AppendFrame(FrameKind(tolvan::prefs::index::LoadU32(frame + 4)),
                tolvan::prefs::index::LoadU64(frame + 8), stamp_size != 0 ? &stamp : nullptr,
                stamp_at + stamp_size, payload, &rebuilt);
    // AppendFrame writes its own magic and zero words: keep the fuzzer's.
    const size_t check_at = kFrameHeaderSize + stamp_size + payload;
    std::copy(rebuilt.begin() + static_cast<std::ptrdiff_t>(check_at), rebuilt.end(),
              frame + check_at);
    offset += kFrameOverhead + stamp_size + payload;
  }
  return fixed;
}

}  // namespace

// A header that decodes keeps its order, and reads back as it is written.
void CheckHeader(const unsigned char *bytes, size_t size) {
  JournalHeader header;
  if (!DecodeHeader(bytes, size, &header)) return;
  if (header.checked_from < kJournalHeaderSize || header.checked_from > header.end ||
      header.applied > header.newest) {
    std::abort();
  }
  unsigned char encoded[kJournalHeaderSize];
  EncodeHeader(header, encoded);
  JournalHeader again;
  if (!DecodeHeader(encoded, sizeof encoded, &again) || again.end != header.end ||
      again.checked_from != header.checked_from || again.records != header.records ||
      again.newest != header.newest || again.applied != header.applied) {
    std::abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  CheckHeader(data, size);
  Check(data, size);
  const std::vector<unsigned char> fixed = WithChecksMadeRight(data, size);
  Check(fixed.data(), fixed.size());
  return 0;
}
