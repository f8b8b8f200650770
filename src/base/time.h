// Wall-clock times that keep their UTC offset (and zone name), Go-style durations, and the
// text forms the program reads and writes: RFC 3339 with nanoseconds, Go's Time.String, and
// Go duration text ("1m30s", "500ms", "1.5h"). Values are plain data, safe to copy and share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/format.h"  // Duration

namespace kavet {

// The local zone is read from TZ and the system once per process; this reads it again (tests
// that change TZ call it).
void ReloadLocalZone();

// Go's time.Duration.String: "1m30s", "500ms", "1.5ms", "0s", "-1s", "2h0m0s".
std::string FormatDuration(Duration d);

// Go's time.ParseDuration: a sign, then one or more decimal numbers with units
// ns, us (µs, μs), ms, s, m, h; fractions allowed ("1.5h", "-1m30s"). "0" alone is allowed.
Result<Duration> ParseDuration(std::string_view s);

// Whole and fractional seconds of a duration, as the log encoder writes them.
double DurationSeconds(Duration d);

// A time zone as far as this program needs one: UTC, a fixed offset with a name (Go's
// time.FixedZone; an empty name prints as the offset), or the machine's local zone as the C
// library sees it (TZ, /etc/localtime), looked up per instant so daylight saving applies.
class Location {
 public:
  Location() = default;  // UTC
  static Location UTC() { return Location(); }
  static Location Local();
  static Location FixedZone(std::string name, int offset_seconds);

  bool IsLocal() const { return local_; }
  // The offset (seconds east of UTC) and zone name in effect at an instant (Unix seconds).
  std::pair<int, std::string> Lookup(int64_t unix_sec) const;

 private:
  bool local_ = false;
  int offset_ = 0;
  std::string name_ = "UTC";
};

// An instant with the UTC offset and zone name it is shown in. The zero value is Go's zero
// time, January 1, year 1, 00:00:00 UTC.
class Time {
 public:
  Time() = default;

  static Time Now();  // in the local zone
  // Instants given since the Unix epoch, shown in UTC. FromUnix takes any nsec (normalised).
  static Time FromUnixNano(int64_t ns);
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromSysTime(std::chrono::system_clock::time_point tp);
  // A calendar time in a fixed zone (offset seconds east of UTC); month 1-12. Out-of-range
  // fields are normalised as Go's time.Date does (month 13 is January of the next year, day 0
  // the last day of the month before, 25:00 the next day at 01:00, ...).
  static Time FromDate(int year, int month, int day, int hour, int min, int sec, int nsec,
                       int offset_seconds = 0, std::string zone_name = "UTC");
  // The same in any Location; in the local zone a time of day that a daylight-saving switch
  // skips or repeats gets one of the two possible offsets, as with Go.
  static Time FromDateIn(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min,
                         int64_t sec, int64_t nsec, const Location& loc);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;        // seconds since the Unix epoch
  int64_t UnixNano() const;    // nanoseconds since the Unix epoch (saturates)
  int64_t UnixMilli() const;
  int Nanosecond() const { return nsec_; }
  std::chrono::system_clock::time_point SysTime() const;

  int OffsetSeconds() const { return offset_; }
  const std::string& ZoneName() const { return zone_; }

  Time UTC() const;    // same instant, offset 0, zone "UTC"
  Time Local() const;  // same instant, in the machine's local zone
  Time In(int offset_seconds, std::string zone_name) const;
  Time In(const Location& loc) const;

  // Calendar fields in the time's own zone.
  int Year() const;
  int Month() const;  // 1-12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1-366

  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;  // saturates at the int64 limits
  Time Truncate(Duration d) const;  // down to a multiple of d since the zero time
  bool Before(const Time& o) const;
  bool After(const Time& o) const;
  bool Equal(const Time& o) const;  // same instant, any zone
  int Compare(const Time& o) const;

  // Go's Time.String: "2006-01-02 15:04:05.999999999 -0700 MST" (fraction trimmed, zone
  // name as stored; a zone without a name prints the offset twice: "+0200 +0200").
  std::string String() const;

  // Seconds since January 1, year 1 UTC (internal absolute form), and nanoseconds.
  int64_t AbsSeconds() const { return sec_; }

 private:
  int64_t sec_ = 0;  // seconds since January 1, year 1, 00:00:00 UTC
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  std::string zone_ = "UTC";
};

inline bool operator==(const Time& a, const Time& b) { return a.Equal(b); }

// Layouts in Go's notation.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

// The kind of every error ParseRFC3339 and ParseLayout return; the text is Go's
// (`parsing time "x" as "2006-01-02": cannot parse "x" as "2006"`).
class TimeParseError : public MessageError {
 public:
  using MessageError::MessageError;
};

// RFC 3339 with nanoseconds, trailing zeros of the fraction cut: "2006-01-02T15:04:05.999999999Z07:00".
// Offset 0 prints "Z".
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 without a fraction: "2006-01-02T15:04:05Z07:00".
std::string FormatRFC3339(const Time& t);
// Parses RFC 3339 strictly (two-digit fields, "T", offset hours below 24) with an optional
// fraction of any length (digits past the ninth are dropped); keeps the offset given. "Z"
// (or "z") gives zone "UTC"; a numeric offset gives a zone without a name, or the local
// zone's name when the local zone has that offset at that instant, as Go does.
Result<Time> ParseRFC3339(std::string_view s);
// Formats with a Go layout ("2006-01-02T15-04-05.000", "2006-01-02 15:04:05"). Elements:
// 2006 06 01 1 Jan January 02 2 _2 Mon Monday 15 03 3 04 4 05 5 PM pm .000 .999 (also with
// ",") MST -0700 -07:00 -07 -070000 -07:00:00 and the Z forms (Z07:00 ...: "Z" at offset 0).
// Everything else is literal text. Day-of-year elements are not supported.
std::string FormatLayout(const Time& t, std::string_view layout);
// Parses a text with a Go layout (the same elements as FormatLayout), with Go's rules: a
// fraction after the seconds is taken even when the layout has none; no zone in the text
// gives UTC; a numeric offset gives the local zone when it has that offset, else a zone
// without a name.
Result<Time> ParseLayout(std::string_view layout, std::string_view text);

}  // namespace kavet
