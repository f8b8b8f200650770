/*
 * Unit tests for the time module, grouped by area: Go-style duration text, then Time construction,
 * calendar fields, Unix conversions, arithmetic, truncation, the local zone, RFC 3339 and
 * Go-layout text. Most tests are tables of inputs and the exact strings or numbers expected,
 * checked in a loop that prints the failing input. Tests that touch the local zone wrap themselves
 * in ScopedTZ with a POSIX rule, so the results do not depend on the machine's zone files or its
 * own TZ. Because the library caches the local zone per process, every TZ change goes through
 * ScopedTZ, which also reloads that cache.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace kavet {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The int64 limits serve both as the largest and smallest Duration in nanoseconds and as the
// saturation values that UnixNano and Sub must return when a result does not fit.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  // Sets TZ and then refreshes both the library's cached local zone and the C library's own state,
  // since Location::Local reads the zone only once per process and the libc conversions read TZ
  // through tzset.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    ReloadLocalZone();
    tzset();
  }
  // Puts back the saved TZ, or unsets it when there was none, and reloads again so that later
  // tests see the original zone. Nested guards unwind in reverse order, so an inner guard restores
  // the outer guard's zone first.
  ~ScopedTZ() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    ReloadLocalZone();
    tzset();
  }

 private:
  // Empty when TZ was unset before the test, which tells the destructor to unset rather than to
  // set an empty value.
  std::optional<std::string> old_;
};

// A POSIX rule, so no time zone files are needed.
constexpr char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// Values below one second use the single largest fitting unit with a trimmed fraction, and values
// of a second or more always show minutes and hours once they are reached, so two hours prints
// "2h0m0s".
TEST(Duration, Format) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\u00b5s"},
      {1000, "1\u00b5s"},
      {1500000, "1.5ms"},
      {2200000, "2.2ms"},
      {3300 * 1000000LL, "3.3s"},
      {90 * 1000000000LL, "1m30s"},
      {(4 * 60 + 5) * 1000000000LL + 1000000, "4m5.001s"},
      {((5 * 60 + 6) * 60 + 7) * 1000000000LL + 1000000, "5h6m7.001s"},
      {8 * 60 * 1000000000LL + 1, "8m0.000000001s"},
      {2 * 3600 * 1000000000LL, "2h0m0s"},
      {-1000000000, "-1s"},
      {-1500000, "-1.5ms"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  // The last two cases pin the limits: kMax is 2562047h47m16.854775807s (2562047·3600 + 47·60 + 16
  // = 9223372036 s), and kMin has a magnitude one nanosecond larger, so it must be formatted
  // without negating it in int64.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(Duration(c.ns)), c.want) << c.ns;
  // The %v and %s verbs of Sprintf must give the same text as FormatDuration.
  EXPECT_EQ(Sprintf("%v|%s", Duration(milliseconds(500)), Duration(seconds(-1))), "500ms|-1s");
}

// The table covers signs, fractions without leading or trailing digits, both spellings of micro,
// units in any order and repeated, and values that land exactly on the int64 limits.
TEST(Duration, Parse) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5000000000},
      {"+5s", 5000000000},
      {"-5s", -5000000000},
      {"1478s", 1478000000000},
      {"5.0s", 5000000000},
      {"5.6s", 5600000000},
      {"5.s", 5000000000},
      {".5s", 500000000},
      {"1.004s", 1004000000},
      {"100.00100s", 100001000000},
      {"10ns", 10},
      {"11us", 11000},
      {"12\u00b5s", 12000},  // micro sign
      {"12\u03bcs", 12000},  // Greek mu
      {"13ms", 13000000},
      {"15m", 15 * 60000000000LL},
      {"16h", 16 * 3600000000000LL},
      {"3h30m", 210 * 60000000000LL},
      {"10.5s4m", 250500000000},
      {"-2m3.4s", -123400000000},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"0.3333333333333333333h", 20 * 60000000000LL},
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"0.830103483285477580700h", 49 * 60000000000LL + 48 * 1000000000LL + 372539827},
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so that case only passes if whole
  // numbers are summed as integers; the 0.333…h case must come out at exactly 20 minutes.
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.want) << c.in;
  }
}

// Every failure reports the whole input in quotes; an unknown unit also quotes the unit text,
// which runs up to the next digit or dot, so "1s 2m" reports "s " with its space.
TEST(Duration, ParseErrors) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"x", "time: invalid duration \"x\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1s 2m", "time: unknown unit \"s \" in duration \"1s 2m\""},
      {"\x85\x85", "time: invalid duration \"\\x85\\x85\""},
      {"3\xc2\xb5", "time: unknown unit \"\\xc2\\xb5\" in duration \"3\\xc2\\xb5\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775810ns", "time: invalid duration \"9223372036854775810ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  // Bytes that are not printable text are shown as \x escapes in the message. The overflow cases
  // are one nanosecond past either limit, or, like 3000000h, far past it: 3e6 h is about 1.08e19
  // ns, above kMax of about 9.22e18.
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Message(), c.want);
  }
}

// Formatting and parsing back must return the same count for every value, including both limits,
// so FormatDuration never loses a digit that ParseDuration needs.
TEST(Duration, RoundTripAndSeconds) {
  const int64_t values[] = {0, 1, 999, 1001, 123456789, 60000000000, 3723004005006, kMax, kMin};
  for (int64_t v : values) {
    auto d = ParseDuration(FormatDuration(Duration(v)));
    ASSERT_TRUE(d.has_value()) << v;
    EXPECT_EQ(d->count(), v);
  }
  // DurationSeconds keeps the sign and the fractional part, so -1500 ms gives -1.5 and one
  // nanosecond gives 1e-9.
  EXPECT_DOUBLE_EQ(DurationSeconds(milliseconds(1500)), 1.5);
  EXPECT_DOUBLE_EQ(DurationSeconds(milliseconds(-1500)), -1.5);
  EXPECT_DOUBLE_EQ(DurationSeconds(nanoseconds(1)), 1e-9);
  EXPECT_DOUBLE_EQ(DurationSeconds(hours(2)), 7200);
}

// The default Time is January 1 of year 1 UTC, which is 719162 days before the Unix epoch, giving
// Unix() of -62135596800. Multiplied by 1e9, that does not fit in int64, so UnixNano saturates to
// kMin.
TEST(Time, ZeroValue) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(zero.Weekday(), 1);  // a Monday
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.UnixNano(), kMin);  // out of range: saturates
  // Only that exact instant counts as zero: the Unix epoch is a valid non-zero time, and parsing
  // the zero time's own text gives a zero time again.
  EXPECT_TRUE(Time::FromDate(1, 1, 1, 0, 0, 0, 0).IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
}

// Each time is checked against Go's String form, RFC 3339 with and without a fraction, and %v,
// which must equal String. A zone with no name prints its offset in the name's place, and offset 0
// prints "Z" in RFC 3339 whatever the name.
TEST(Time, Text) {
  struct Case {
    Time t;
    const char* string, *nano, *rfc3339;
  };
  const Case cases[] = {
      {Time::FromDate(2031, 5, 17, 8, 30, 12, 345000000), "2031-05-17 08:30:12.345 +0000 UTC",
       "2031-05-17T08:30:12.345Z", "2031-05-17T08:30:12Z"},
      {Time::FromDate(2024, 2, 29, 23, 59, 59, 1, 7200, ""),
       "2024-02-29 23:59:59.000000001 +0200 +0200", "2024-02-29T23:59:59.000000001+02:00",
       "2024-02-29T23:59:59+02:00"},
      {Time::FromDate(1999, 12, 31, 1, 2, 3, 120000000, -(5 * 3600 + 1800), "XST"),
       "1999-12-31 01:02:03.12 -0530 XST", "1999-12-31T01:02:03.12-05:30",
       "1999-12-31T01:02:03-05:30"},
      {Time::FromDate(2024, 1, 1, 0, 0, 0, 0, 0, ""), "2024-01-01 00:00:00 +0000 +0000",
       "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01 00:00:00 +0000 UTC", "1970-01-01T00:00:00Z",
       "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1700000000, 5), "2023-11-14 22:13:20.000000005 +0000 UTC",
       "2023-11-14T22:13:20.000000005Z", "2023-11-14T22:13:20Z"},
      {Time::FromDate(9999, 12, 31, 23, 59, 59, 999999999), "9999-12-31 23:59:59.999999999 +0000 UTC",
       "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z"},
  };
  // The fraction is trimmed of trailing zeros, so 120000000 ns prints ".12" and a whole second
  // prints no dot at all.
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.String(), c.string);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc3339);
    EXPECT_EQ(Sprintf("%v", c.t), c.string);
  }
}

// Out-of-range fields carry into the next larger field in both directions: month 25 of 2024 is 24
// months plus one, so January 2026, and nanosecond -1 borrows a whole second from the first day of
// the year.
TEST(Time, FromDateNormalises) {
  struct Case {
    int y, mo, d, h, mi, s, ns;
    const char* want;
  };
  const Case cases[] = {
      {2023, 13, 1, 0, 0, 0, 0, "2024-01-01T00:00:00Z"},
      {2024, 3, 0, 0, 0, 0, 0, "2024-02-29T00:00:00Z"},
      {2023, 3, 0, 0, 0, 0, 0, "2023-02-28T00:00:00Z"},
      {2024, 1, 32, 0, 0, 0, 0, "2024-02-01T00:00:00Z"},
      {2024, 0, 1, 0, 0, 0, 0, "2023-12-01T00:00:00Z"},
      {2024, -1, 1, 0, 0, 0, 0, "2023-11-01T00:00:00Z"},
      {2024, 25, 1, 0, 0, 0, 0, "2026-01-01T00:00:00Z"},
      {2024, 1, 1, 25, 0, 0, 0, "2024-01-02T01:00:00Z"},
      {2024, 1, 1, 0, -1, 0, 0, "2023-12-31T23:59:00Z"},
      {2024, 1, 1, 0, 0, 0, -1, "2023-12-31T23:59:59.999999999Z"},
      {2024, 1, 1, 0, 0, 0, 1500000000, "2024-01-01T00:00:01.5Z"},
      {2009, 10, 32, 23, 0, 0, 0, "2009-11-01T23:00:00Z"},
      {1900, 2, 29, 0, 0, 0, 0, "1900-03-01T00:00:00Z"},  // not a leap year
      {2000, 2, 29, 0, 0, 0, 0, "2000-02-29T00:00:00Z"},  // a leap year
      {2100, 2, 29, 0, 0, 0, 0, "2100-03-01T00:00:00Z"},
      {2024, 12, 31, 24, 0, 0, 0, "2025-01-01T00:00:00Z"},
  };
  // Year 1900 and 2100 are not leap years, because they are divisible by 100 but not by 400, so
  // February 29 rolls into March 1 there but not in 2000.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(Time::FromDate(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns)), c.want);
  }
  // The zone's offset is applied: 10:00 at +02:00 is 08:00 UTC.
  const Time t = Time::FromDate(2024, 6, 1, 10, 0, 0, 0, 7200, "EET");
  // Calendar fields given with an offset are read as local to that offset, so 10:00 at +7200
  // seconds is stored as 08:00 UTC while keeping the zone name.
  EXPECT_EQ(FormatRFC3339(t.UTC()), "2024-06-01T08:00:00Z");
  EXPECT_EQ(t.ZoneName(), "EET");
}

// Weekday counts from Sunday as 0, so January 1, 1970 gives 4. YearDay includes February 29 in
// leap years, so March 1, 2024 is day 31 + 29 + 1 = 61.
TEST(Time, Fields) {
  struct Case {
    Time t;
    int year, month, day, hour, minute, second, weekday, yearday;
  };
  const Case cases[] = {
      {Time::FromDate(2024, 1, 1, 0, 0, 0, 0), 2024, 1, 1, 0, 0, 0, 1, 1},
      {Time::FromDate(1970, 1, 1, 0, 0, 0, 0), 1970, 1, 1, 0, 0, 0, 4, 1},
      {Time::FromDate(2024, 12, 31, 13, 14, 15, 0), 2024, 12, 31, 13, 14, 15, 2, 366},
      {Time::FromDate(2023, 12, 31, 0, 0, 0, 0), 2023, 12, 31, 0, 0, 0, 0, 365},
      {Time::FromDate(2024, 3, 1, 0, 0, 0, 0), 2024, 3, 1, 0, 0, 0, 5, 61},
      // Fields are taken in the time's own zone: 23:30 UTC is 00:30 the next day at +01:00.
      {Time::FromDate(2024, 1, 1, 23, 30, 0, 0).In(3600, "CET"), 2024, 1, 2, 0, 30, 0, 2, 2},
      {Time::FromDate(2024, 1, 1, 0, 30, 0, 0).In(-3600, ""), 2023, 12, 31, 23, 30, 0, 0, 365},
  };
  // SCOPED_TRACE adds the time's String to every failure in this loop, so a failing row can be
  // identified without an index.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t.String());
    EXPECT_EQ(c.t.Year(), c.year);
    EXPECT_EQ(c.t.Month(), c.month);
    EXPECT_EQ(c.t.Day(), c.day);
    EXPECT_EQ(c.t.Hour(), c.hour);
    EXPECT_EQ(c.t.Minute(), c.minute);
    EXPECT_EQ(c.t.Second(), c.second);
    EXPECT_EQ(c.t.Weekday(), c.weekday);
    EXPECT_EQ(c.t.YearDay(), c.yearday);
  }
}

// Round trips through Unix nanoseconds and system_clock must give an equal Time, as compared by
// Equal.
TEST(Time, UnixAndSysTime) {
  const Time t = Time::FromUnix(1700000000, 123456789);
  EXPECT_EQ(t.Unix(), 1700000000);
  EXPECT_EQ(t.UnixNano(), 1700000000123456789);
  EXPECT_EQ(t.UnixMilli(), 1700000000123);
  EXPECT_EQ(t.Nanosecond(), 123456789);
  EXPECT_EQ(Time::FromUnixNano(1700000000123456789), t);
  EXPECT_EQ(Time::FromSysTime(t.SysTime()), t);
  // nsec outside [0, 1e9) is carried into the seconds.
  EXPECT_EQ(Time::FromUnix(10, -1), Time::FromUnixNano(9999999999));
  EXPECT_EQ(Time::FromUnix(10, 2500000000), Time::FromUnixNano(12500000000));
  // Before the epoch.
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNano(-1)), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::FromUnixNano(-1).UnixNano(), -1);
  // UnixMilli rounds toward negative infinity: -1.5 ms gives -2, not -1.
  EXPECT_EQ(Time::FromUnixNano(-1500000).UnixMilli(), -2);
  // int64 nanoseconds cover about 292 years either side of 1970. kMax added to year 1 still lands
  // before 1678, so the result saturates low, and year 2300 saturates high.
  EXPECT_EQ(Time().Add(Duration(kMax)).UnixNano(), kMin);  // still before 1678
  EXPECT_EQ(Time::FromDate(2300, 1, 1, 0, 0, 0, 0).UnixNano(), kMax);
}

// Adding 25 h 0.6 s to February 28 23:00:00.5 crosses the leap day: it reaches March 1 00:00, and
// the two fractions sum to 1.1 s.
TEST(Time, Arithmetic) {
  const Time a = Time::FromDate(2024, 2, 28, 23, 0, 0, 500000000);
  const Time b = a.Add(hours(25) + milliseconds(600));
  EXPECT_EQ(FormatRFC3339Nano(b), "2024-03-01T00:00:01.1Z");
  EXPECT_EQ(b.Sub(a), hours(25) + milliseconds(600));
  EXPECT_EQ(a.Sub(b), -(hours(25) + milliseconds(600)));
  EXPECT_EQ(FormatRFC3339Nano(a.Add(-milliseconds(600))), "2024-02-28T22:59:59.9Z");
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
  // Compare, Equal and == ignore the zone and look only at the instant, so a time and its copy in
  // another zone compare as 0.
  EXPECT_EQ(a.Compare(a.In(3600, "X")), 0);
  // Same instant in another zone is equal.
  EXPECT_TRUE(a.Equal(a.In(-7200, "")));
  EXPECT_EQ(a, a.In(-7200, ""));
  // Sub saturates.
  EXPECT_EQ(Time::FromUnix(0).Sub(Time()), Duration::max());
  EXPECT_EQ(Time().Sub(Time::FromUnix(0)), Duration::min());
}

// Truncation counts from the zero time, not from the Unix epoch or local midnight. A duration of
// zero or below returns the time unchanged, nanoseconds included.
TEST(Time, Truncate) {
  const Time t = Time::FromDate(2024, 1, 1, 10, 37, 42, 5);
  EXPECT_EQ(FormatRFC3339Nano(t.Truncate(minutes(15))), "2024-01-01T10:30:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t.Truncate(seconds(1))), "2024-01-01T10:37:42Z");
  EXPECT_EQ(t.Truncate(Duration(0)), t);
  EXPECT_EQ(t.Truncate(Duration(-5)).Nanosecond(), 5);
  // Absolute, not in the time's zone: a day starts at midnight UTC, shown at +02:00.
  const Time local = Time::FromDate(2024, 1, 1, 10, 0, 0, 0, 7200, "EET");
  // A day boundary since the zero time is midnight UTC, so 08:00 UTC is cut to 00:00 UTC, shown as
  // 02:00 in the time's own +02:00 zone, whose name is kept.
  const Time day = local.Truncate(hours(24));
  EXPECT_EQ(FormatRFC3339(day), "2024-01-01T02:00:00+02:00");
  EXPECT_EQ(day.ZoneName(), "EET");
  // Before the zero time truncation still goes down.
  EXPECT_EQ(FormatRFC3339Nano(Time().Add(-milliseconds(1500)).Truncate(seconds(1))),
            "0000-12-31T23:59:58Z");
}

// Local() looks up the offset for each instant, so summer and winter times in the same rule get
// different offsets and names. Now() can fall in either season, so either offset is accepted.
TEST(Time, LocalZone) {
  ScopedTZ tz(kBerlin);
  const Time summer = Time::FromDate(2024, 7, 1, 12, 0, 0, 0).Local();
  EXPECT_EQ(summer.OffsetSeconds(), 7200);
  EXPECT_EQ(summer.String(), "2024-07-01 14:00:00 +0200 CEST");
  EXPECT_EQ(FormatRFC3339Nano(summer), "2024-07-01T14:00:00+02:00");
  const Time winter = Time::FromDate(2024, 1, 15, 12, 0, 0, 0).Local();
  EXPECT_EQ(winter.String(), "2024-01-15 13:00:00 +0100 CET");
  const Time now = Time::Now();
  EXPECT_TRUE(now.OffsetSeconds() == 3600 || now.OffsetSeconds() == 7200);
  // A date in the local zone takes the offset of that day.
  const Location local = Location::Local();
  EXPECT_EQ(FormatRFC3339(Time::FromDateIn(2024, 1, 15, 10, 0, 0, 0, local)),
            "2024-01-15T10:00:00+01:00");
  EXPECT_EQ(FormatRFC3339(Time::FromDateIn(2024, 7, 15, 10, 0, 0, 0, local)),
            "2024-07-15T10:00:00+02:00");
  // 02:30 on the day clocks go forward does not exist; as in Go it becomes 03:30 CEST.
  EXPECT_EQ(Time::FromDateIn(2024, 3, 31, 2, 30, 0, 0, local).String(),
            "2024-03-31 03:30:00 +0200 CEST");
  // The repeated hour in October gets one of its two offsets.
  const Time repeated = Time::FromDateIn(2024, 10, 27, 2, 30, 0, 0, local);
  EXPECT_EQ(repeated.Hour(), 2);
  EXPECT_EQ(repeated.Minute(), 30);

  // A second guard switches to UTC0 for the last check; it is restored before the outer guard runs
  // its own destructor.
  ScopedTZ utc("UTC0");
  EXPECT_EQ(Time::FromUnix(0).Local().String(), "1970-01-01 00:00:00 +0000 UTC");
}

// Four threads each convert 500 consecutive seconds to local time while also calling Now(), which
// exercises concurrent reads of the cached local zone. 1719835200 is a summer noon UTC, so every
// result must be named CEST.
TEST(Time, LocalFromManyThreads) {
  ScopedTZ tz(kBerlin);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int k = 0; k < 500; ++k) {
        const Time t = Time::FromUnix(1719835200 + k).Local();
        EXPECT_EQ(t.ZoneName(), "CEST");
        EXPECT_FALSE(Time::Now().String().empty());
      }
    });
  }
  for (auto& t : threads) t.join();
}

// With the Berlin rule active, a numeric offset takes the local zone's name only when it matches
// the offset in effect at that instant: +02:00 in July gives "CEST", the same offset in January
// gives no name, and "-00:00" gives offset 0 with no name.
TEST(Time, ParseRFC3339) {
  ScopedTZ tz(kBerlin);
  struct Case {
    const char* in;
    const char* nano;  // FormatRFC3339Nano of the result
    int offset;
    const char* zone;
  };
  const Case cases[] = {
      {"2024-02-29T12:34:56Z", "2024-02-29T12:34:56Z", 0, "UTC"},
      {"2024-02-29T12:34:56z", "2024-02-29T12:34:56Z", 0, "UTC"},
      {"2024-02-29T12:34:56.5Z", "2024-02-29T12:34:56.5Z", 0, "UTC"},
      {"2024-02-29T12:34:56.000Z", "2024-02-29T12:34:56Z", 0, "UTC"},
      {"2024-02-29T12:34:56.123456789+05:30", "2024-02-29T12:34:56.123456789+05:30", 19800, ""},
      {"2024-02-29T12:34:56.1234567891Z", "2024-02-29T12:34:56.123456789Z", 0, "UTC"},
      {"2024-02-29T12:34:56-00:00", "2024-02-29T12:34:56Z", 0, ""},
      {"2024-02-29T12:34:56+23:59", "2024-02-29T12:34:56+23:59", 86340, ""},
      // The local zone's name when it has that offset at that instant.
      {"2024-07-01T14:00:00+02:00", "2024-07-01T14:00:00+02:00", 7200, "CEST"},
      {"2024-01-01T14:00:00+01:00", "2024-01-01T14:00:00+01:00", 3600, "CET"},
      {"2024-01-01T14:00:00+02:00", "2024-01-01T14:00:00+02:00", 7200, ""},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", 0, "UTC"},
  };
  // Digits past the ninth fractional one are dropped, not rounded; hour offsets up to 23:59 (86340
  // s) are accepted, and year 0 parses.
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.nano) << c.in;
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.in;
    EXPECT_EQ(t->ZoneName(), c.zone) << c.in;
  }
  auto t = ParseRFC3339("2024-02-29T12:34:56.5+05:30");
  ASSERT_TRUE(t.has_value());
  // 12:34:56.5 at +05:30 is 07:04:56.5 UTC; String keeps the parsed offset and, with no name,
  // prints it twice.
  EXPECT_EQ(*t, Time::FromDate(2024, 2, 29, 7, 4, 56, 500000000));
  EXPECT_EQ(t->String(), "2024-02-29 12:34:56.5 +0530 +0530");
}

// The parser's own calendar arithmetic agrees with the general date constructor on century,
// leap and era edges, in UTC and with an offset.
TEST(Time, ParseRFC3339MatchesFromDate) {
  // The years cover 0, century and 400-year boundaries, the epoch and 9999, so every leap-year
  // branch of the parser's own day count is compared with FromDate.
  const int years[] = {0, 1, 3, 4, 99, 100, 399, 400, 401, 1582, 1600, 1899, 1900, 1969,
                       1970, 1999, 2000, 2024, 2100, 2400, 9999};
  const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int y : years) {
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    for (int m = 1; m <= 12; ++m) {
      const int last = month_days[m - 1] + (m == 2 && leap ? 1 : 0);
      for (int d : {1, 15, last}) {
        const std::string base = Sprintf("%04d-%02d-%02dT23:59:58", y, m, d);
        auto utc = ParseRFC3339(base + ".000000007Z");
        ASSERT_TRUE(utc.has_value()) << base << ": " << utc.error().Message();
        const Time want = Time::FromDate(y, m, d, 23, 59, 58, 7);
        EXPECT_EQ(utc->AbsSeconds(), want.AbsSeconds()) << base;
        EXPECT_EQ(utc->Nanosecond(), 7) << base;
        EXPECT_EQ(utc->ZoneName(), "UTC") << base;
        EXPECT_EQ(FormatRFC3339Nano(*utc), base + ".000000007Z");

        auto east = ParseRFC3339(base + "+05:30");
        ASSERT_TRUE(east.has_value()) << base;
        // A +05:30 suffix must shift the stored absolute seconds by exactly 19800 and format back
        // to the same text.
        EXPECT_EQ(east->AbsSeconds(), want.AbsSeconds() - 19800) << base;
        EXPECT_EQ(FormatRFC3339(*east), base + "+05:30");
      }
    }
  }
}

// Field ranges are checked after the shape: a missing or malformed part names the layout element
// where matching stopped, while a well-shaped but impossible value, such as February 29, 2023 or
// hour 24, gives an "out of range" message without the layout. The RFC 3339 form needs a colon in
// the offset, at least one fraction digit after a dot, and no comma as the decimal point.
TEST(Time, ParseRFC3339Errors) {
  const std::string as = " as \"2006-01-02T15:04:05Z07:00\": cannot parse ";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"garbage", "parsing time \"garbage\"" + as + "\"garbage\" as \"2006\""},
      {"", "parsing time \"\"" + as + "\"\" as \"2006\""},
      {"2023-02-29T00:00:00Z", "parsing time \"2023-02-29T00:00:00Z\": day out of range"},
      {"2024-04-31T00:00:00Z", "parsing time \"2024-04-31T00:00:00Z\": day out of range"},
      {"2024-13-01T00:00:00Z", "parsing time \"2024-13-01T00:00:00Z\": month out of range"},
      {"2024-01-01T24:00:00Z", "parsing time \"2024-01-01T24:00:00Z\": hour out of range"},
      {"2024-01-01T00:60:00Z", "parsing time \"2024-01-01T00:60:00Z\": minute out of range"},
      {"2024-01-01T00:00:60Z", "parsing time \"2024-01-01T00:00:60Z\": second out of range"},
      {"2024-01-01T00:00:00", "parsing time \"2024-01-01T00:00:00\"" + as + "\"\" as \"Z07:00\""},
      {"2024-01-01T00:00:00Zjunk", "parsing time \"2024-01-01T00:00:00Zjunk\": extra text: \"junk\""},
      {"2024-01-01 00:00:00Z",
       "parsing time \"2024-01-01 00:00:00Z\"" + as + "\" 00:00:00Z\" as \"T\""},
      {"2024-1-01T00:00:00Z", "parsing time \"2024-1-01T00:00:00Z\"" + as + "\"1-01T00:00:00Z\" as \"01\""},
      {"2024-01-01T1:00:00Z", "parsing time \"2024-01-01T1:00:00Z\"" + as + "\"1\" as \"15\""},
      {"2024-01-01T00:00:00,5Z", "parsing time \"2024-01-01T00:00:00,5Z\"" + as + "\",\" as \".\""},
      {"2024-01-01T00:00:00+24:00",
       "parsing time \"2024-01-01T00:00:00+24:00\": timezone hour out of range"},
      {"2024-01-01T00:00:00+01:60",
       "parsing time \"2024-01-01T00:00:00+01:60\": timezone minute out of range"},
      {"2024-01-01T00:00:00+0100",
       "parsing time \"2024-01-01T00:00:00+0100\"" + as + "\"+0100\" as \"Z07:00\""},
      {"2024-01-01T00:00:00.Z",
       "parsing time \"2024-01-01T00:00:00.Z\"" + as + "\".Z\" as \"Z07:00\""},
      {"2024-01-01T00:00:00\xff", "parsing time \"2024-01-01T00:00:00\\xff\"" + as +
                                      "\"\\xff\" as \"Z07:00\""},
  };
  // Every failure, whether a shape or a range error, must be a TimeParseError so callers can tell
  // parse failures from other errors.
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().Message(), c.want);
    EXPECT_TRUE(Is<TimeParseError>(t.error()));
  }
}

// Each time must survive FormatRFC3339Nano and ParseRFC3339 with the same instant, offset and
// String, which needs the local zone's name to be recovered from the offset. The summer local time
// relies on the Berlin guard for that.
TEST(Time, RoundTrips) {
  ScopedTZ tz(kBerlin);
  const Time times[] = {
      Time(),
      Time::FromUnix(0),
      Time::FromUnix(1700000000, 1),
      Time::FromDate(2024, 2, 29, 23, 59, 59, 999999999, 7200, ""),
      Time::FromDate(2024, 7, 1, 12, 0, 0, 120, 0, "UTC").Local(),
      Time::FromDate(1601, 1, 1, 0, 0, 0, 0, -36000, ""),
  };
  for (const Time& t : times) {
    auto back = ParseRFC3339(FormatRFC3339Nano(t));
    ASSERT_TRUE(back.has_value()) << t.String();
    EXPECT_EQ(*back, t);
    EXPECT_EQ(back->OffsetSeconds(), t.OffsetSeconds());
    EXPECT_EQ(back->String(), t.String());
    // Time.String's own text reads back with its layout.
    auto from_string = ParseLayout("2006-01-02 15:04:05.999999999 -0700 MST", t.String());
    ASSERT_TRUE(from_string.has_value()) << from_string.error().Message();
    EXPECT_EQ(from_string->String(), t.String());
  }
}

// The time has a -03:00 zone named "XT". ".9" style elements trim trailing zeros and ".0" style
// elements keep a fixed count, so .9, .99 and .0 give 1, 12 and 1 digits.
TEST(Time, FormatLayout) {
  const Time t = Time::FromDate(2024, 3, 5, 19, 8, 9, 123456789, -3 * 3600, "XT");
  struct Case {
    const char* layout;
    const char* want;
  };
  const Case cases[] = {
      {"2006-01-02T15-04-05.000", "2024-03-05T19-08-09.123"},
      {"2006-01-02 15:04:05", "2024-03-05 19:08:09"},
      {"2006-01-02T15:04:05Z07:00", "2024-03-05T19:08:09-03:00"},
      {"2006-01-02 15:04:05.999999999-07:00", "2024-03-05 19:08:09.123456789-03:00"},
      {"Monday, January 2 2006 3:04:05 PM -07 MST", "Tuesday, March 5 2024 7:08:09 PM -03 XT"},
      {"Mon Jan _2 03:04:05pm 06", "Tue Mar  5 07:08:09pm 24"},
      {"1/2 4:5", "3/5 8:9"},
      {"15:04:05,000000", "19:08:09,123456"},
      {".9 .99 .0", ".1 .12 .1"},
      {"-0700 -070000 -07:00:00 Z0700", "-0300 -030000 -03:00:00 -0300"},
      {"Janet Month", "Janet Month"},  // "Jan" before a lower-case letter is text
      {"no elements here", "no elements here"},
  };
  // "Jan" or "Mon" followed by a lower-case letter is left as text, which is why both "Janet" and
  // "Month" pass through.
  for (const auto& c : cases) EXPECT_EQ(FormatLayout(t, c.layout), c.want) << c.layout;

  // The offset 3723 s is 1:02:03, so the seconds forms print all three parts, and MST with no zone
  // name prints only hours and minutes. A zero fraction with ".999" drops the dot, and hour 0 on a
  // 12-hour clock is 12AM.
  const Time whole = Time::FromDate(2024, 3, 5, 0, 8, 9, 0, 3723, "");
  EXPECT_EQ(FormatLayout(whole, "15:04:05.000|15:04:05.999|3PM"), "00:08:09.000|00:08:09|12AM");
  EXPECT_EQ(FormatLayout(whole, "Z07:00:00 Z070000 MST"), "+01:02:03 +010203 +0102");
  // At offset 0 every Z form prints "Z", but the plain numeric form still prints "+00:00".
  EXPECT_EQ(FormatLayout(whole.UTC(), "Z07:00 Z0700 Z07 -07:00"), "Z Z Z +00:00");
  EXPECT_EQ(FormatLayout(Time::FromDate(2024, 12, 25, 12, 0, 0, 0), "3pm"), "12pm");
}

// Under UTC0, a +00:00 offset matches the local zone and takes its name "UTC", while other offsets
// get no name. A missing year gives year 0, and two-digit years below 69 are placed in 2000–2068,
// others in 1900s.
TEST(Time, ParseLayout) {
  ScopedTZ tz("UTC0");
  struct Case {
    const char* layout;
    const char* text;
    const char* nano;  // FormatRFC3339Nano of the result
    const char* zone;
  };
  const Case cases[] = {
      {"2006-01-02T15-04-05.000", "2024-03-05T07-08-09.123", "2024-03-05T07:08:09.123Z", "UTC"},
      {"2006-01-02 15:04:05", "2024-03-05 07:08:09", "2024-03-05T07:08:09Z", "UTC"},
      // A fraction the layout does not ask for is taken all the same.
      {"2006-01-02 15:04:05", "2024-03-05 07:08:09.5", "2024-03-05T07:08:09.5Z", "UTC"},
      {"2006-01-02 15:04:05.999999999-07:00", "2024-03-05 07:08:09.123+02:00",
       "2024-03-05T07:08:09.123+02:00", ""},
      {"2006-01-02 15:04:05.999999999-07:00", "2024-03-05 07:08:09-07:00",
       "2024-03-05T07:08:09-07:00", ""},
      {"2006-01-02T15:04:05Z07:00", "2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z", "UTC"},
      {"2006-01-02T15:04:05Z07:00", "2024-03-05T07:08:09+00:00", "2024-03-05T07:08:09Z", "UTC"},
      {"Mon, 02 Jan 2006 15:04:05 MST", "Tue, 05 Mar 2024 07:08:09 UTC", "2024-03-05T07:08:09Z",
       "UTC"},
      {"Mon, 02 Jan 2006 15:04:05 MST", "tue, 05 MAR 2024 07:08:09 PST", "2024-03-05T07:08:09Z",
       "PST"},  // an unknown abbreviation: offset 0, as Go does
      {"Mon, 02 Jan 2006 15:04:05 MST", "Tue, 05 Mar 2024 07:08:09 GMT+3",
       "2024-03-05T07:08:09+03:00", "GMT+3"},
      {"January 2, 2006 3:04PM", "March 5, 2024 7:08PM", "2024-03-05T19:08:00Z", "UTC"},
      {"January 2, 2006 3:04PM", "March 5, 2024 12:08AM", "2024-03-05T00:08:00Z", "UTC"},
      {"Jan _2 15:04:05", "Mar  5 07:08:09", "0000-03-05T07:08:09Z", "UTC"},
      {"2006-01-02  15:04", "2024-03-05 07:08", "2024-03-05T07:08:00Z", "UTC"},
      {"02/01/06", "05/03/68", "2068-03-05T00:00:00Z", "UTC"},
      {"02/01/06", "05/03/69", "1969-03-05T00:00:00Z", "UTC"},
      {"2006-01-02 -0700", "2024-03-05 +0530", "2024-03-05T00:00:00+05:30", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseLayout(c.layout, c.text);
    ASSERT_TRUE(t.has_value()) << c.layout << " / " << c.text << ": " << t.error().Message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.nano) << c.text;
    EXPECT_EQ(t->ZoneName(), c.zone) << c.text;
  }
}

// The layout parser reports ranges in its own words, "time zone offset hour", unlike
// ParseRFC3339's "timezone hour". ".000" demands exactly three digits, and a 12-hour element
// rejects 13.
TEST(Time, ParseLayoutErrors) {
  struct Case {
    const char* layout;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"2006-01-02", "2024-02-30", "parsing time \"2024-02-30\": day out of range"},
      {"2006-01-02", "2024-1-05",
       "parsing time \"2024-1-05\" as \"2006-01-02\": cannot parse \"1-05\" as \"01\""},
      {"2006-01-02", "2024-01-05 10:00", "parsing time \"2024-01-05 10:00\": extra text: \" 10:00\""},
      {"15:04:05.000", "10:00:00.12",
       "parsing time \"10:00:00.12\" as \"15:04:05.000\": cannot parse \".12\" as \".000\""},
      {"Jan 2", "Foo 2", "parsing time \"Foo 2\" as \"Jan 2\": cannot parse \"Foo 2\" as \"Jan\""},
      {"3PM", "3XM", "parsing time \"3XM\" as \"3PM\": cannot parse \"XM\" as \"PM\""},
      {"3PM", "13PM", "parsing time \"13PM\": hour out of range"},
      {"-0700", "+2500", "parsing time \"+2500\": time zone offset hour out of range"},
      {"MST", "ab", "parsing time \"ab\" as \"MST\": cannot parse \"ab\" as \"MST\""},
  };
  // Only the message is compared here; each text must fail and report the given element, rest of
  // text or range error.
  for (const auto& c : cases) {
    auto t = ParseLayout(c.layout, c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace kavet
