// A calendar date without a time of day or zone (the value of firmware release dates and of
// anything that names a day rather than an instant). Plain data: any field values may be
// stored; IsValid says whether they name a real day. Calendar arithmetic goes through the
// date's midnight in UTC, which normalises invalid dates (day 0 is the last day of the month
// before, month 13 January of the next year). Safe to copy and share between threads.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace kavet::date {

struct Date {
  int64_t Year = 0;
  int64_t Month = 0;  // 1 = January ... 12 = December
  int64_t Day = 0;

  // A year from 1 to 9999 whose month and day name a real day.
  bool IsValid() const;
  // "%d-%02d-%02d": 987-06-05, 2024-12-31.
  std::string String() const;
  // Year*10000 + Month*100 + Day: 20240229.
  int64_t Decimal() const;
  // The instant the day begins in loc.
  Time Midnight(const Location& loc) const;
  // The date n days later (n may be negative), by the calendar in UTC.
  Date AddDays(int64_t n) const;
  // Whole days from other to this date (negative when this one is earlier).
  int64_t Sub(const Date& other) const;
  // 0 = Sunday ... 6 = Saturday.
  int Weekday() const;
  // -1, 0 or 1 by year, then month, then day, on the fields as stored.
  int Compare(const Date& other) const;
  bool After(const Date& other) const { return Compare(other) > 0; }
  bool Before(const Date& other) const { return Compare(other) < 0; }

  friend bool operator==(const Date&, const Date&) = default;
};

KAVET_JSON_FIELDS(Date, Year, Month, Day)

}  // namespace kavet::date
