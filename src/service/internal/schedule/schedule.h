// Weekly opt-out schedules: per weekday, the hour intervals during which no collection runs on
// the servers that use the schedule. Plain values without locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace kavet::schedule {

// Hours of the day: StartHour is inside the interval, EndHour is not.
struct TimeInterval {
  int32_t StartHour = 0;
  int32_t EndHour = 0;
};

struct DaySchedule {
  int Day = 0;  // weekday, 0 = Sunday to 6 = Saturday
  std::vector<TimeInterval> TimeIntervals;
};

struct OptOutSchedule {
  std::string ID;
  std::string Name;
  std::vector<DaySchedule> Days;

  // Whether t's weekday and hour, taken in t's own zone, fall in any interval of a day schedule
  // for that weekday. Minutes and seconds do not count.
  bool InSchedules(const kavet::Time& t) const;
};

// The stored form of the weekly days: [{"Day":1,"TimeIntervals":[{"StartHour":9,"EndHour":17}]}].
KAVET_JSON_FIELDS(TimeInterval, StartHour, EndHour)
KAVET_JSON_FIELDS(DaySchedule, Day, TimeIntervals)

}  // namespace kavet::schedule
