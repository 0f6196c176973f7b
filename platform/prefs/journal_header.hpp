// The header at the start of a domain's journal: what the last save left,
// so that the next save reads only the frames from its own, not the whole
// journal. Little-endian, unaligned:
//   0  8  magic "TlvPrfJr"
//   8  4  version (1)
//  12  4  zero
//  16  8  end: where the frames the last save wrote end
//  24  8  checked_from: where the next save starts reading frames: the
//         first frame the last save appended, or the record its "not
//         applied" mark follows (a change record, or end when there are no
//         frames)
//  32  8  records: the change records before end
//  40  8  newest: the id of the newest of them (0 when there is none)
//  48  8  applied: the id of the newest record whose save is known to have
//         landed (0 when none is known)
//  56  8  check: HashBytes of bytes 0 to 56 with kJournalHeaderSeed
// The frames follow from kJournalHeaderSize. When the file ends at end and
// the newest record is the one known applied, a save reads nothing more:
// that record's frames were on disk before its save's rename, and the
// rename before the note. The header holds nothing a full read of the
// frames cannot tell, but the applied id: one that does not check out
// costs a full read, never a record.
#ifndef TOLVAN_PLATFORM_PREFS_JOURNAL_HEADER_HPP
#define TOLVAN_PLATFORM_PREFS_JOURNAL_HEADER_HPP

#include <cstddef>
#include <cstdint>

namespace tolvan::prefs::journal {

inline constexpr size_t kJournalHeaderSize = 64;

struct JournalHeader {
  uint64_t end = kJournalHeaderSize;
  uint64_t checked_from = kJournalHeaderSize;
  uint64_t records = 0;
  uint64_t newest = 0;
  uint64_t applied = 0;
};

void EncodeHeader(const JournalHeader &header, unsigned char (&bytes)[kJournalHeaderSize]);

// The header bytes hold, when their magic, version, zero word, check and
// order of offsets (kJournalHeaderSize <= checked_from <= end) and of ids
// (applied <= newest) hold.
bool DecodeHeader(const unsigned char *bytes, size_t size, JournalHeader *header);

}  // namespace tolvan::prefs::journal

#endif
