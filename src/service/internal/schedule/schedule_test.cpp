/*
 * Tests InSchedules at both hour bounds, with two entries for one weekday, with empty and reversed
 * intervals, with a zone offset and with an empty schedule.
 */
#include "service/internal/schedule/schedule.h"

#include <gtest/gtest.h>

namespace kavet::schedule {
namespace {

// 2024-01-01 was a Monday.
Time Monday(int hour, int min, int offset = 0) {
  // A nonzero offset is given an empty zone name; offset zero gets "UTC".
  return Time::FromDate(2024, 1, 1, hour, min, 0, 0, offset, offset ? "" : "UTC");
}

TEST(ScheduleTest, InSchedules) {
  OptOutSchedule s;
  // Monday has two entries, 9–12 and 20–24. Tuesday's 0–0 and 5–3 can never satisfy start ≤ hour <
  // end. Saturday is 22–24, and Sunday has no entry.
  s.Days = {{1, {{9, 12}}}, {2, {{0, 0}, {5, 3}}}, {1, {{20, 24}}}, {6, {{22, 24}}}};
  struct Case {
    Time t;
    bool want;
    const char* what;
  };
  const Case cases[] = {
      {Monday(8, 59), false, "before start"},
      {Monday(9, 0), true, "start hour is inside"},
      {Monday(11, 59), true, "last minute"},
      {Monday(12, 0), false, "end hour is outside"},
      {Monday(23, 30), true, "second entry for the same weekday"},
      {Time::FromDate(2024, 1, 2, 10, 0, 0, 0), false, "Tuesday: empty and reversed intervals"},
      {Time::FromDate(2024, 1, 2, 4, 0, 0, 0), false, "Tuesday: end below start matches nothing"},
      // 2024-01-01 09:30 at +02:00 is 07:30 UTC: the hour counts in the time's own zone.
      {Monday(9, 30, 2 * 3600), true, "own zone, inside"},
      {Monday(9, 30, 2 * 3600).UTC(), false, "same instant in UTC, outside"},
      {Time::FromDate(2024, 1, 6, 23, 0, 0, 0), true, "Saturday 23:00"},
      {Time::FromDate(2024, 1, 7, 23, 0, 0, 0), false, "Sunday has no entry"},
  };
  for (const Case& c : cases) EXPECT_EQ(s.InSchedules(c.t), c.want) << c.what;
  // With no day entries, no time is in the schedule.
  EXPECT_FALSE(OptOutSchedule{}.InSchedules(Monday(10, 0)));
}

}  // namespace
}  // namespace kavet::schedule
