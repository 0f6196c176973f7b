// The framing of a domain's journal: records one after another, each
// checked on its own, so that a record cut short by a kill during the
// append is told apart from damage.
//
// A frame, little-endian, unaligned:
//   0  4  magic "TlJr"
//   4  4  kind: 1 a change record, 2 "the record before was not applied"
//   8  8  id: the change record's (a mark repeats the id it marks)
//  16  4  payload length
//  20  4  zero
//  24     payload (a change record: one encoded value; a mark: none)
//  24+n 8 check: HashBytes of bytes 0 to 24+n with kFrameSeed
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
// One record holds at most every key of two stores of the largest size
// (before and after), with room for its names.
inline constexpr size_t kMaxPayloadSize = 2 * kMaxPreferenceFileSize + (1u << 20);

struct Frame {
  FrameKind kind;
  uint64_t id;
  size_t offset;  // of the frame
  size_t payload_size;
  size_t size() const { return kFrameOverhead + payload_size; }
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

// Appends one frame. The payload is at most kMaxPayloadSize bytes.
void AppendFrame(FrameKind kind, uint64_t id, const unsigned char *payload, size_t payload_size,
                 std::vector<unsigned char> *out);

// Where a frame's payload starts in the file.
inline size_t PayloadAt(const Frame &frame) { return frame.offset + kFrameHeaderSize; }

// Whether bytes start with a frame's magic: a journal from before the
// header began with its first frame.
bool StartsWithFrame(const unsigned char *bytes, size_t size);

}  // namespace tolvan::prefs::journal

#endif
