/*
 * Sums one user's recently stamped change-record bytes from a journal's frame heads, then tests
 * those sums plus a save's added bytes against the hourly and daily limits. AddRecentBytes adds
 * into the RecentBytes it is given, so several journal files can be summed into one before
 * CheckHistoryRate.
 */
#include "platform/prefs/history_rate.hpp"

#include "platform/prefs/journal_frames.hpp"

namespace tolvan::prefs {

bool AddRecentBytes(const unsigned char *frames, size_t size, uint32_t uid, int64_t now,
                    RecentBytes *recent) {
  const int64_t day_from = now - kRateDaySeconds;
  const int64_t hour_from = now - kRateHourSeconds;
  bool oldest_seen = false;
  bool older_may_count = true;
  for (const journal::FrameHead &head : journal::ReadFrameHeads(frames, size)) {
    if (head.kind != journal::FrameKind::kChange) continue;
    if (!oldest_seen) {
      oldest_seen = true;
      // Only the first change frame, stamped or not, sets the answer; a file with no change frame
      // keeps true.
      older_may_count = head.stamped && head.stamp.time > day_from;
    }
    if (!head.stamped || head.stamp.uid != uid) continue;
    // Each window leaves out its start: with now 10000, a stamp of 6400 misses the hour and 6401
    // counts.
    if (head.stamp.time > day_from) recent->last_day += head.size;
    if (head.stamp.time > hour_from) recent->last_hour += head.size;
  }
  return older_may_count;
}

OSStatus CheckHistoryRate(const RecentBytes &recent, size_t added, const HistoryRate &rate) {
  // Both limits must hold and each allows equality: last_hour 900 plus added 100 passes a per_hour
  // of 1000.
  const bool within = recent.last_hour + added <= rate.per_hour &&
                      recent.last_day + added <= rate.per_day;
  return within ? noErr : kPreferencesHistoryRateErr;
}

}  // namespace tolvan::prefs
