/*
 * Matches a time's weekday and hour against every day entry, so several entries may share a
 * weekday, and an interval whose end is not above its start matches nothing.
 */
#include "service/internal/schedule/schedule.h"

namespace kavet::schedule {

bool OptOutSchedule::InSchedules(const kavet::Time& t) const {
  const int weekday = t.Weekday();
  const int hour = t.Hour();
  for (const DaySchedule& day : Days) {
    if (day.Day != weekday) continue;
    for (const TimeInterval& in : day.TimeIntervals) {
      if (in.StartHour <= hour && hour < in.EndHour) return true;
    }
  }
  return false;
}

}  // namespace kavet::schedule
