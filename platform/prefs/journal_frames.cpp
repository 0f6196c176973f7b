#include "platform/prefs/journal_frames.hpp"

#include <algorithm>
#include <cstring>

#include "platform/prefs/preference_index_layout.hpp"

namespace tolvan::prefs::journal {
namespace {

using index::HashBytes;
using index::LoadU32;
using index::LoadU64;
using index::StoreU32;
using index::StoreU64;

constexpr unsigned char kMagic[4] = {'T', 'l', 'J', 'r'};
constexpr uint64_t kFrameSeed = 0x3a8f61c0d27e9b54;

bool AllZero(const unsigned char *bytes, size_t size) {
  return std::all_of(bytes, bytes + size, [](unsigned char byte) { return byte == 0; });
}

// The frame at bytes (size left), or false.
bool ReadFrame(const unsigned char *bytes, size_t size, Frame *frame) {
  if (size < kFrameOverhead || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return false;
  const uint32_t kind = LoadU32(bytes + 4);
  if (kind != uint32_t(FrameKind::kChange) && kind != uint32_t(FrameKind::kNotApplied)) {
    return false;
  }
  const size_t payload = LoadU32(bytes + 16);
  if (LoadU32(bytes + 20) != 0 || payload > kMaxPayloadSize) return false;
  if (payload > size - kFrameOverhead) return false;
  if (kind == uint32_t(FrameKind::kNotApplied) && payload != 0) return false;
  const size_t checked = kFrameHeaderSize + payload;
  if (HashBytes(bytes, checked, kFrameSeed) != LoadU64(bytes + checked)) return false;
  frame->kind = FrameKind(kind);
  frame->id = LoadU64(bytes + 8);
  frame->payload_size = payload;
  return true;
}

// Whether frame may follow the frames read so far.
bool FollowsInOrder(const std::vector<Frame> &frames, const Frame &frame) {
  if (frame.kind == FrameKind::kChange) {
    uint64_t last = 0;
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      if (it->kind == FrameKind::kChange) {
        last = it->id;
        break;
      }
    }
    return frame.id > last;
  }
  return !frames.empty() && frames.back().kind == FrameKind::kChange &&
         frames.back().id == frame.id;
}

// A bad frame at offset: the last, cut short by a kill, or damage.
bool IsTornTail(const unsigned char *bytes, size_t size) {
  if (size < kFrameOverhead || AllZero(bytes, size)) return true;
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return false;
  const size_t payload = LoadU32(bytes + 16);
  return payload <= kMaxPayloadSize && kFrameOverhead + payload >= size;
}

}  // namespace

ParsedFrames ParseFrames(const unsigned char *bytes, size_t size, size_t base) {
  ParsedFrames parsed;
  size_t offset = 0;
  while (offset < size) {
    Frame frame{};
    frame.offset = base + offset;
    if (!ReadFrame(bytes + offset, size - offset, &frame) ||
        !FollowsInOrder(parsed.frames, frame)) {
      parsed.shape = IsTornTail(bytes + offset, size - offset) ? JournalShape::kTornTail
                                                               : JournalShape::kDamaged;
      break;
    }
    parsed.frames.push_back(frame);
    offset += frame.size();
  }
  parsed.valid_size = base + offset;
  return parsed;
}

bool StartsWithFrame(const unsigned char *bytes, size_t size) {
  return size >= sizeof kMagic && std::memcmp(bytes, kMagic, sizeof kMagic) == 0;
}

void AppendFrame(FrameKind kind, uint64_t id, const unsigned char *payload, size_t payload_size,
                 std::vector<unsigned char> *out) {
  const size_t at = out->size();
  out->resize(at + kFrameOverhead + payload_size);
  unsigned char *frame = out->data() + at;
  std::memcpy(frame, kMagic, sizeof kMagic);
  StoreU32(frame + 4, uint32_t(kind));
  StoreU64(frame + 8, id);
  StoreU32(frame + 16, static_cast<uint32_t>(payload_size));
  StoreU32(frame + 20, 0);
  if (payload_size != 0) std::memcpy(frame + kFrameHeaderSize, payload, payload_size);
  const size_t checked = kFrameHeaderSize + payload_size;
  StoreU64(frame + checked, HashBytes(frame, checked, kFrameSeed));
}

}  // namespace tolvan::prefs::journal
