/*
 * Reads and writes the frames of a journal. ParseFrames walks from the start, keeping each frame
 * that passes ReadFrame (ReadHead's rules plus the hash) and FollowsInOrder, and at the first that
 * fails asks IsTornTail whether the rest is a cut-off append or damage. AppendFrame writes the
 * layout ReadHead expects, hash last; ReadFrameHeads walks heads alone, with no hash or order
 * check.
 */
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

// The head of the frame at bytes (size left), its stamp read, or false
// when it is not a frame's or the frame would pass the end. Nothing is
// checked but the head's own rules.
bool ReadHead(const unsigned char *bytes, size_t size, Frame *frame, Stamp *stamp) {
  // Requiring the whole overhead first keeps every load from the header inside the bytes.
  if (size < kFrameOverhead || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return false;
  const uint32_t kind = LoadU32(bytes + 4);
  if (kind != uint32_t(FrameKind::kChange) && kind != uint32_t(FrameKind::kNotApplied)) {
    return false;
  }
  const size_t payload = LoadU32(bytes + 16);
  const size_t stamp_size = LoadU32(bytes + 20);
  // In this order, payload is bounded and stamp_size is 0 or kStampSize before the two are added,
  // so the sum cannot wrap, and size - kFrameOverhead cannot underflow after the first check.
  if (payload > kMaxPayloadSize) return false;
  if (kind == uint32_t(FrameKind::kNotApplied) && (payload != 0 || stamp_size != 0)) return false;
  if (stamp_size != 0 && stamp_size != kStampSize) return false;
  // Example: with 40 bytes left, a stamp of 16 and no payload need 16 bytes past the overhead's
  // 32, but only 8 remain, so it fails.
  if (stamp_size + payload > size - kFrameOverhead) return false;
  frame->kind = FrameKind(kind);
  frame->id = LoadU64(bytes + 8);
  frame->stamp_size = stamp_size;
  frame->payload_size = payload;
  if (stamp_size != 0) {
    const unsigned char *at = bytes + kFrameHeaderSize;
    // The word after the uid must be the zero AppendFrame writes.
    if (LoadU32(at + 4) != 0) return false;
    stamp->uid = LoadU32(at);
    // Stored unsigned and read back as signed, so times before 1970 survive the round trip.
    stamp->time = static_cast<int64_t>(LoadU64(at + 8));
  }
  return true;
}

// The frame at bytes (size left), or false.
bool ReadFrame(const unsigned char *bytes, size_t size, Frame *frame) {
  Stamp stamp;
  if (!ReadHead(bytes, size, frame, &stamp)) return false;
  const size_t checked = kFrameHeaderSize + frame->stamp_size + frame->payload_size;
  return HashBytes(bytes, checked, kFrameSeed) == LoadU64(bytes + checked);
}

// Whether frame may follow the frames read so far.
bool FollowsInOrder(const std::vector<Frame> &frames, const Frame &frame) {
  // A change must carry a higher id than the last change, marks skipped; as last starts at 0, an
  // id of 0 is never accepted. Example: 3, mark 3, 5 passes; 3 then 3 fails.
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
  // A mark is accepted only right after the change it names, so a leading mark or two marks in a
  // row fail.
  return !frames.empty() && frames.back().kind == FrameKind::kChange &&
         frames.back().id == frame.id;
}

// A bad frame at offset: the last, cut short by a kill, or damage.
bool IsTornTail(const unsigned char *bytes, size_t size) {
  if (size < kFrameOverhead || AllZero(bytes, size)) return true;
  // Bytes without the magic are not the start of a cut-off frame: damage.
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return false;
  const size_t payload = LoadU32(bytes + 16);
  const size_t stamp_size = LoadU32(bytes + 20);
  // Torn when the declared frame reaches or passes the end: with 100 bytes left, a head claiming
  // 32 + 16 + 60 = 108 is taken as an append cut short.
  return payload <= kMaxPayloadSize && stamp_size <= kStampSize &&
         kFrameOverhead + stamp_size + payload >= size;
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
  // On failure this is where the bad frame starts; otherwise base + size.
  parsed.valid_size = base + offset;
  return parsed;
}

bool StartsWithFrame(const unsigned char *bytes, size_t size) {
  return size >= sizeof kMagic && std::memcmp(bytes, kMagic, sizeof kMagic) == 0;
}

void AppendFrame(FrameKind kind, uint64_t id, const Stamp *stamp, const unsigned char *payload,
                 size_t payload_size, std::vector<unsigned char> *out) {
  const size_t at = out->size();
  const size_t stamp_size = stamp != nullptr ? kStampSize : 0;
  // frame is taken after resize, which may move the buffer; the new bytes start zeroed.
  out->resize(at + kFrameOverhead + stamp_size + payload_size);
  unsigned char *frame = out->data() + at;
  std::memcpy(frame, kMagic, sizeof kMagic);
  StoreU32(frame + 4, uint32_t(kind));
  StoreU64(frame + 8, id);
  StoreU32(frame + 16, static_cast<uint32_t>(payload_size));
  StoreU32(frame + 20, static_cast<uint32_t>(stamp_size));
  if (stamp != nullptr) {
    unsigned char *stamp_at = frame + kFrameHeaderSize;
    StoreU32(stamp_at, stamp->uid);
    StoreU32(stamp_at + 4, 0);
    StoreU64(stamp_at + 8, static_cast<uint64_t>(stamp->time));
  }
  if (payload_size != 0) {
    std::memcpy(frame + kFrameHeaderSize + stamp_size, payload, payload_size);
  }
  const size_t checked = kFrameHeaderSize + stamp_size + payload_size;
  StoreU64(frame + checked, HashBytes(frame, checked, kFrameSeed));
}

std::vector<FrameHead> ReadFrameHeads(const unsigned char *bytes, size_t size) {
  std::vector<FrameHead> heads;
  for (size_t offset = 0; offset < size;) {
    Frame frame{};
    Stamp stamp;
    // Stops at the first bad head; payloads are not hashed, so a frame damaged only in its payload
    // is still counted.
    if (!ReadHead(bytes + offset, size - offset, &frame, &stamp)) break;
    // An unstamped head keeps the zero uid and time of a fresh Stamp.
    heads.push_back({frame.kind, frame.size(), frame.stamp_size != 0, stamp});
    offset += frame.size();
  }
  return heads;
}

}  // namespace tolvan::prefs::journal
