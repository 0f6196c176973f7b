// The framing of a domain's journal: records one after another, each
// checked on its own, so that a record cut short by a kill during the
// append is told apart from damage.
//
// A frame, little-endian, unaligned:
//   0  4  magic "TlJr"
//   4  4  kind: 1 a change record, 2 "the record before was not applied"
//   8  8  id: the change record's (a mark repeats the id it marks)
//  16  4  payload length n
//  20  4  stamp length s: 0, or kStampSize for a change record's stamp
//  24  s  stamp: the author's uid (4), zero (4), the time (8, signed
//         seconds since 1970)
//  24+s n payload (a change record: one encoded value; a mark: none)
//  24+s+n 8 check: HashBytes of bytes 0 to 24+s+n with kFrameSeed
//
// The stamp lets the history be counted by author and time from the
// frames' heads alone (journal_rate.hpp), without reading a payload.
// Records written before stamps have none.
#ifndef TOLVAN_PLATFORM_PREFS_JOURNAL_FRAMES_HPP
#define TOLVAN_PLATFORM_PREFS_JOURNAL_FRAMES_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/prefs/preference_file_reader.hpp"

namespace tolvan::prefs::journal {

enum class FrameKind : uint32_t { kChange = 1, kNotApplied = 2 };

inline constexpr size_t kFrameHeaderSize = 24;
inline constexpr size_t kFrameCheckSize = 8;
inline constexpr size_t kFrameOverhead = kFrameHeaderSize + kFrameCheckSize;
inline constexpr size_t kStampSize = 16;
// One record holds at most every key of two stores of the largest size
// (before and after), with room for its names.
inline constexpr size_t kMaxPayloadSize = 2 * kMaxPreferenceFileSize + (1u << 20);

// Who wrote a change record, and when.
struct Stamp {
  uint32_t uid = 0;
  int64_t time = 0;  // seconds since 1970
};

struct Frame {
  FrameKind kind;
  uint64_t id;
  size_t offset;  // of the frame
  size_t stamp_size;
  size_t payload_size;
  size_t size() const { return kFrameOverhead + stamp_size + payload_size; }
};

enum class JournalShape {
  kWhole,      // every byte belongs to a frame that checks out
  kTornTail,   // the frames up to valid_size check out; the rest is a cut-off append
  kDamaged,    // a frame that does not check out is followed by more
};

struct ParsedFrames {
  std::vector<Frame> frames;
  size_t valid_size = 0;
  JournalShape shape = JournalShape::kWhole;
};

// Splits bytes into frames. Beyond each frame's check, change ids must
// rise and a mark must follow the change record it names, unmarked. A bad
// frame that reaches the end of the bytes (or a tail of zeros, which a
// crash can leave after an append) is a torn tail; anything else bad is
// damage. Any bytes are safe to pass. base is where the bytes lie in the
// file: the frames' offsets and valid_size count from the file's start.
ParsedFrames ParseFrames(const unsigned char *bytes, size_t size, size_t base = 0);

// Appends one frame, with stamp when it is not null (a change record's).
// The payload is at most kMaxPayloadSize bytes.
void AppendFrame(FrameKind kind, uint64_t id, const Stamp *stamp, const unsigned char *payload,
                 size_t payload_size, std::vector<unsigned char> *out);

// The size of a change record's frame with its stamp.
inline size_t StampedFrameSize(size_t payload_size) {
  return kFrameOverhead + kStampSize + payload_size;
}

// Where a frame's payload starts in the file.
inline size_t PayloadAt(const Frame &frame) {
  return frame.offset + kFrameHeaderSize + frame.stamp_size;
}

// What a count of the history by author and time needs of a frame: its
// head and stamp alone, unchecked (the check would read the payload).
struct FrameHead {
  FrameKind kind;
  size_t size;
  bool stamped;
  Stamp stamp;
};

// The heads of the frames of bytes, one after another, up to the first
// that does not look like a frame's head (a torn end, damage) or would
// pass the end. Any bytes are safe to pass.
std::vector<FrameHead> ReadFrameHeads(const unsigned char *bytes, size_t size);

// Whether bytes start with a frame's magic: a journal from before the
// header began with its first frame.
bool StartsWithFrame(const unsigned char *bytes, size_t size);

}  // namespace tolvan::prefs::journal

#endif
