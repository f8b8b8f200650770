/*
 * Implements Date on top of Time. Arithmetic, weekday and day differences go through the date's
 * UTC midnight, which rolls out-of-range fields into a real day. String, Decimal and Compare read
 * the raw fields. IsValid relies on that normalisation: a date is real when adding zero days
 * leaves it unchanged.
 */
#include "util/date/date.h"

#include "base/format.h"

namespace kavet::date {
namespace {

constexpr int64_t kSecPerDay = 86400;

// Go's integers wrap; these keep absurd field values free of undefined behaviour.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

Date FromTime(const Time& t) { return Date{t.Year(), t.Month(), t.Day()}; }

}  // namespace

bool Date::IsValid() const {
  if (Year < 1 || Year > 9999) return false;
  // For example, 2023-02-29 normalises to 2023-03-01, which differs, so it is invalid.
  return AddDays(0) == *this;
}

std::string Date::String() const { return Sprintf("%d-%02d-%02d", Year, Month, Day); }

int64_t Date::Decimal() const {
  return static_cast<int64_t>(static_cast<uint64_t>(Year) * 10000 +
                              static_cast<uint64_t>(Month) * 100 + static_cast<uint64_t>(Day));
}

Time Date::Midnight(const Location& loc) const {
  return Time::FromDateIn(Year, Month, Day, 0, 0, 0, 0, loc);
}

Date Date::AddDays(int64_t n) const {
  return FromTime(Time::FromDateIn(Year, Month, WrapAdd(Day, n), 0, 0, 0, 0, Location::UTC()));
}

int64_t Date::Sub(const Date& other) const {
  // Counted on the seconds themselves, so dates centuries apart give the exact count.
  const int64_t a = Midnight(Location::UTC()).AbsSeconds();
  const int64_t b = other.Midnight(Location::UTC()).AbsSeconds();
  // Both midnights fall on whole days, so the division is exact: 2024-03-01 minus 2024-02-01 is
  // 29*86400 seconds, giving 29.
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)) / kSecPerDay;
}

int Date::Weekday() const { return Midnight(Location::UTC()).Weekday(); }

int Date::Compare(const Date& other) const {
  if (Year != other.Year) return Year < other.Year ? -1 : 1;
  if (Month != other.Month) return Month < other.Month ? -1 : 1;
  if (Day != other.Day) return Day < other.Day ? -1 : 1;
  return 0;
}

}  // namespace kavet::date
