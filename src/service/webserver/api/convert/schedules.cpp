/*
 * Converts opt-out schedules between the API message and the stored record. Names and IDs are
 * copied as they are; the day number is translated between the API's Monday-first numbering and
 * the record's Sunday-first one. Each direction walks the days in order. A day whose number is out
 * of range is dropped, with a warning from the context's logger; hour intervals are copied
 * unchanged.
 */
#include "service/webserver/api/convert/schedules.h"

#include <optional>
#include <string>
#include <vector>

#include "logging/applogger/applogger.h"

namespace kavet::convert {
namespace {

// MONDAY (0) ... SATURDAY (5) are weekdays 1 ... 6; SUNDAY (6) is weekday 0.
std::optional<int> toWeekday(int day) {
  // Any number below MONDAY or above SUNDAY gives none, so the caller skips the day instead of
  // producing a weekday outside 0..6.
  if (day < api::DaySchedule::MONDAY || day > api::DaySchedule::SUNDAY) return std::nullopt;
  return (day + 1) % 7;
}

std::optional<api::DaySchedule::DayOfWeek> toDayOfWeek(int weekday) {
  if (weekday < 0 || weekday > 6) return std::nullopt;
  // Inverse of toWeekday: weekday 0 (Sunday) gives 6 % 7 = 6 (SUNDAY), and weekday 1 gives 7 % 7 =
  // 0 (MONDAY).
  return static_cast<api::DaySchedule::DayOfWeek>((weekday + 6) % 7);
}

std::vector<schedule::DaySchedule> toDomainDaySchedules(
    const Context& ctx, const google::protobuf::RepeatedPtrField<api::DaySchedule>& days) {
  std::vector<schedule::DaySchedule> out;
  out.reserve(days.size());
  for (const api::DaySchedule& d : days) {
    const std::optional<int> weekday = toWeekday(d.day());
    if (!weekday) {
      applogger::FromContextOrDiscard(ctx).WithName("toDomainDaySchedules")
          .Warning("Unknown day, skipping", "day", static_cast<int64_t>(d.day()));
      continue;
    }
    schedule::DaySchedule ds;
    ds.Day = *weekday;
    ds.TimeIntervals.reserve(d.time_intervals_size());
    for (const api::TimeInterval& t : d.time_intervals()) {
      // Hours are copied without checks: neither range nor start-before-end order is enforced
      // here.
      ds.TimeIntervals.push_back({t.start_hour(), t.end_hour()});
    }
    out.push_back(std::move(ds));
  }
  return out;
}

void toAPIDaySchedules(const Context& ctx, const std::vector<schedule::DaySchedule>& days,
                       api::OptOutSchedule& out) {
  for (const schedule::DaySchedule& d : days) {
    const std::optional<api::DaySchedule::DayOfWeek> day = toDayOfWeek(d.Day);
    if (!day) {
      applogger::FromContextOrDiscard(ctx).WithName("toAPIDaySchedules")
          .Warning("Unknown day, skipping", "day", std::to_string(d.Day));
      continue;
    }
    // The entry is added only after the day number passed, so a skipped day leaves no empty entry
    // in the message.
    api::DaySchedule* ds = out.add_day_schedules();
    ds->set_day(*day);
    for (const schedule::TimeInterval& t : d.TimeIntervals) {
      api::TimeInterval* ti = ds->add_time_intervals();
      ti->set_start_hour(t.StartHour);
      ti->set_end_hour(t.EndHour);
    }
  }
}

}  // namespace

schedule::OptOutSchedule ToDomainOptOutSchedule(const Context& ctx, const api::OptOutSchedule* s) {
  // A static empty message lets a null pointer read as all-default fields, giving an empty ID,
  // name and day list.
  static const api::OptOutSchedule kEmpty;
  const api::OptOutSchedule& m = s ? *s : kEmpty;
  schedule::OptOutSchedule out;
  out.ID = m.id();
  out.Name = m.name();
  out.Days = toDomainDaySchedules(ctx, m.day_schedules());
  return out;
}

api::OptOutSchedule ToAPIOptOutSchedule(const Context& ctx, const schedule::OptOutSchedule& s) {
  api::OptOutSchedule m;
  m.set_id(s.ID);
  m.set_name(s.Name);
  toAPIDaySchedules(ctx, s.Days, m);
  return m;
}

}  // namespace kavet::convert
