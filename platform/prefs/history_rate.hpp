// The rate at which one user who is not an administrator may add to a
// domain's history, counted from the stamps of the records' frames
// (journal_frames.hpp): who wrote each and when, read from the frames'
// heads without a payload.
#ifndef TOLVAN_PLATFORM_PREFS_HISTORY_RATE_HPP
#define TOLVAN_PLATFORM_PREFS_HISTORY_RATE_HPP

#include <cstddef>
#include <cstdint>

#include "platform/base/tolvan_status.h"
#include "platform/prefs/preference_history.hpp"

namespace tolvan::prefs {

inline constexpr int64_t kRateHourSeconds = 3600;
inline constexpr int64_t kRateDaySeconds = 24 * kRateHourSeconds;

// The bytes of one user's change records stamped within each window
// ending at a save's time.
struct RecentBytes {
  uint64_t last_hour = 0;
  uint64_t last_day = 0;
};

// Adds the frames of uid's change records among the frames of one journal
// file (bytes from its first frame on) stamped after now minus a day (or
// an hour). A record stamped later than now (the clock was set back) is
// counted: it is recent for as long as it seems to be. Answers whether
// the file's oldest change record lies within the day, so that an older
// file (its archive) may hold records within it too; a file with no
// change record answers true, one whose oldest record has no stamp
// (written before stamps) false.
bool AddRecentBytes(const unsigned char *frames, size_t size, uint32_t uid, int64_t now,
                    RecentBytes *recent);

// Whether added more bytes keep recent within rate: noErr, else
// kPreferencesHistoryRateErr.
[[nodiscard]] OSStatus CheckHistoryRate(const RecentBytes &recent, size_t added,
                                        const HistoryRate &rate);

}  // namespace tolvan::prefs

#endif
