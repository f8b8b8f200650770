/*
 * Time and duration arithmetic, formatting and parsing by the rules of Go's time package. A Time
 * holds seconds since January 1 of year 1 (sec_), nanoseconds in [0, 1e9) and a display offset and
 * zone name; calendar fields are derived when asked from sec_ + offset_. A Location is either a
 * fixed offset or the local zone, asked of the OS through localtime_r per instant. NextChunk
 * splits a layout into literal text, one element and the rest, and both FormatLayout and Parse
 * walk that chunk sequence. ParseRFC3339 tries a fixed-shape reader first and only then the
 * general parser plus extra checks.
 */
#include "base/time.h"

#include <mutex>

#include <time.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/ascii.h"

namespace kavet {
namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;
constexpr int64_t kSecPerDay = 86'400;
// Seconds from January 1, year 1 to the Unix epoch.
constexpr int64_t kUnixToAbs = 62'135'596'800;
// Days from January 1, year 1 to the Unix epoch.
constexpr int64_t kDaysToUnix = 719'162;
using i128 = __int128;

// C++ division truncates toward zero; one step down when the remainder is nonzero and the signs
// differ gives the floor. FloorDiv(-1, 86400) is -1, and FloorMod(-1, 86400) is 86399.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }
// The same floor in 128 bits, for day counts that may leave the int64 range.
i128 FloorDiv128(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
// Wraps a wide value into int64 the way Go's integer arithmetic does.
int64_t Wrap(i128 v) { return static_cast<int64_t>(static_cast<uint64_t>(v)); }

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  // month must be 1-12; it indexes the table unchecked.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Days since January 1, year 1 of a proleptic Gregorian date; month 1-12, any day.
i128 DaysFromCivil(i128 y, int m, i128 d) {
  // The year is counted from March 1, so February's leap day falls at its end; January and
  // February 2024 belong to year 2023 here.
  y -= m <= 2;
  // 400-year blocks, floored so negative years land in the block below.
  const i128 era = FloorDiv128(y, 400);
  const i128 yoe = y - era * 400;
  // Day of the March-based year: March gives 0, April (153 + 2) / 5 = 31, January 306. d enters
  // linearly, so day 0 or 32 simply counts past the month's ends.
  const i128 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  // Day within the 400-year block, with the leap days of the years before.
  const i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The last two terms move the origin from the algorithm's own to January 1, year 1, so
  // DaysFromCivil(1, 1, 1) is 0.
  return era * 146097 + doe - 719468 + kDaysToUnix;
}

struct Civil {
  int64_t year;
  int month, day, hour, min, sec, wday, yday;
};

// Calendar fields of a count of seconds since January 1, year 1 (in some zone).
Civil CivilFromAbs(int64_t abs) {
  // Floored, so secs stays within 0..86399 also for instants before year 1.
  const int64_t days = FloorDiv(abs, kSecPerDay);
  const int64_t secs = abs - days * kSecPerDay;
  Civil c{};
  c.hour = static_cast<int>(secs / 3600);
  c.min = static_cast<int>(secs / 60 % 60);
  c.sec = static_cast<int>(secs % 60);
  // January 1, year 1 was a Monday.
  c.wday = static_cast<int>(FloorMod(days + 1, 7));
  // Rebases the day count to the origin the inverse algorithm below works from.
  const int64_t z = days - kDaysToUnix + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Year within the 400-year block, 0..399, after taking out its leap days.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March; 10 and 11 are January and February of the next calendar year,
  // hence the +1 below.
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  // Day of year from January 1 of the same year: March 1, 2024 gives 61.
  c.yday = static_cast<int>(days - static_cast<int64_t>(DaysFromCivil(c.year, 1, 1))) + 1;
  return c;
}

// Go's time-package quoting for error texts: ASCII kept, other bytes as \x escapes.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    // Control bytes and bytes from 0x80 up become \x and two lower-case hex digits (a tab gives
    // \x09); quote and backslash get a backslash.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

bool LocalLookup(int64_t unix_sec, int* offset, std::string* name) {
  const time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  static std::once_flag loaded;
  // tzset runs on the first lookup only; later changes of TZ are seen after ReloadLocalZone.
  std::call_once(loaded, [] { tzset(); });  // the local zone is read once, like Go's
  // localtime_r fails for instants it cannot represent; callers then fall back to UTC.
  if (localtime_r(&t, &tm) == nullptr) return false;
  *offset = static_cast<int>(tm.tm_gmtoff);
  *name = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return true;
}

// ---- durations ----

// Writes the fraction of v/10^prec into the tail of buf (trailing zeros and a bare point
// left out); returns the new start and v/10^prec.
int FmtFrac(char* buf, int w, uint64_t& v, int prec) {
  // Digits are taken from the right; print turns on at the first nonzero one, so trailing zeros
  // and a bare point are left out. v = 1500, prec 3 writes ".5" and leaves v = 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  // Zero still gets one digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// The local zone is otherwise read only once, by the first LocalLookup.
void ReloadLocalZone() { tzset(); }

std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof buf;
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Negated as unsigned, so the most negative count still gets its magnitude 2^63.
  if (neg) u = -u;
  // Below one second one unit is chosen by size (n, the two-byte micro sign, m) and the value
  // printed in it.
  if (u < static_cast<uint64_t>(kNsPerSec)) {
    int prec = 0;
    buf[--w] = 's';
    // Leaves room for the unit letter before the 's'.
    --w;
    // Zero prints as "0s".
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      --w;  // U+00B5 micro sign, two bytes
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    // 1500000 ns with prec 6 gives ".5" and u = 1, so "1.5ms".
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    // One second and up: nine fraction digits on the seconds, then minutes and hours only when
    // nonzero. 90500 ms: ".5", u = 90, 30 seconds, then 1 minute, so "1m30.5s".
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  // The error text quotes the whole input, sign included.
  auto invalid = [&] { return NewError("time: invalid duration " + TimeQuote(orig)); };
  // Magnitudes up to 2^63 are allowed so that "-9223372036854775808ns" parses; a positive total is
  // held to 2^63 - 1 at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, needs no unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    // Every component starts with a digit or a point; "1h x" fails at the space.
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    // Integer part.
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Checked before the multiply so v * 10 cannot wrap uint64.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: precision stops growing on overflow, as in Go.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        if (overflow) continue;
        // Once f can take no more digits, the rest are consumed but ignored and scale stops with
        // f, so f / scale keeps the value of the digits read.
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A point without digits on either side, as in ".s", is no number.
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !is_digit(s[k])) ++k;
    // "10" and "1.5" fail here: the digits end with no unit after them.
    if (k == 0) return NewError("time: missing unit in duration " + TimeQuote(orig));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    // Units are matched as exact text; "Ms" or "sec" fall to the unknown-unit error.
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = kNsPerSec;
    else if (u == "m") unit = 60 * kNsPerSec;
    else if (u == "h") unit = 3600 * kNsPerSec;
    else
      return NewError("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
    // Checked before multiplying, so v * unit cannot wrap.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction goes through double: "1.5h" gives f = 5, scale = 10, adding 5 * 3600e9 / 10 =
      // 1800e9 to 3600e9 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    // Components add up: "1h30m" is 3600e9 + 1800e9 ns.
    d += v;
    if (d > kLimit) return invalid();
  }
  // Unsigned negation then conversion; d = 2^63 becomes the most negative Duration.
  if (neg) return Duration(static_cast<int64_t>(-d));
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

double DurationSeconds(Duration d) {
  const int64_t n = d.count();
  // Whole seconds and the remainder are converted separately so large counts keep their sub-second
  // part: 1500 ms gives 1 + 0.5.
  return static_cast<double>(n / kNsPerSec) + static_cast<double>(n % kNsPerSec) / 1e9;
}

// ---- Location ----

Location Location::Local() {
  // No offset of its own: Lookup asks the OS for each instant.
  Location l;
  l.local_ = true;
  l.name_ = "Local";
  return l;
}

Location Location::FixedZone(std::string name, int offset_seconds) {
  Location l;
  l.offset_ = offset_seconds;
  l.name_ = std::move(name);
  return l;
}

std::pair<int, std::string> Location::Lookup(int64_t unix_sec) const {
  // A fixed zone has the same offset and name at every instant.
  if (!local_) return {offset_, name_};
  int offset = 0;
  std::string name;
  // An instant the OS cannot convert is shown as UTC.
  if (!LocalLookup(unix_sec, &offset, &name)) return {0, "UTC"};
  return {offset, std::move(name)};
}

// ---- Time ----

Time Time::Now() { return FromSysTime(std::chrono::system_clock::now()).Local(); }

Time Time::FromUnixNano(int64_t ns) {
  Time t;
  // Floored, so nsec_ stays in [0, 1e9): ns = -1 gives one second before the epoch plus 999999999
  // ns.
  t.sec_ = FloorDiv(ns, kNsPerSec) + kUnixToAbs;
  t.nsec_ = static_cast<int32_t>(FloorMod(ns, kNsPerSec));
  return t;
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  Time t;
  // nsec may exceed a second or be negative; its whole seconds move into the sum, which is added
  // in 128 bits and wrapped as Go would.
  t.sec_ = Wrap(i128{sec} + FloorDiv(nsec, kNsPerSec) + kUnixToAbs);
  t.nsec_ = static_cast<int32_t>(FloorMod(nsec, kNsPerSec));
  return t;
}

Time Time::FromSysTime(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

Time Time::FromDate(int year, int month, int day, int hour, int min, int sec, int nsec,
                    int offset_seconds, std::string zone_name) {
  return FromDateIn(year, month, day, hour, min, sec, nsec,
                    Location::FixedZone(std::move(zone_name), offset_seconds));
}

Time Time::FromDateIn(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min,
                      int64_t sec, int64_t nsec, const Location& loc) {
  // Month overflows into the year; everything below the day is linear in seconds.
  const int64_t m0 = FloorMod(month - 1, 12);
  // The month is normalized into the year first: month 13 of 2023 is January 2024, month 0 is
  // December of the year before.
  const i128 y = i128{year} + FloorDiv(month - 1, 12);
  // The day is passed as given; DaysFromCivil is linear in it, so January 32 is February 1.
  const i128 days = DaysFromCivil(y, static_cast<int>(m0 + 1), day);
  // Hours, minutes and seconds are linear too, so 25:00 is 01:00 of the next day; nsec's whole
  // seconds are carried here and its remainder kept below.
  const i128 local = days * kSecPerDay + i128{hour} * 3600 + i128{min} * 60 + sec +
                     FloorDiv(nsec, kNsPerSec);
  const int64_t local_abs = Wrap(local);
  Time t;
  t.nsec_ = static_cast<int32_t>(FloorMod(nsec, kNsPerSec));
  // Go's rule: take the offset in effect at the wall time read as UTC; when the instant it
  // gives lies in a period with another offset, use that one.
  auto [offset, name] = loc.Lookup(Wrap(i128{local_abs} - kUnixToAbs));
  // A fixed zone has one offset, so the first lookup decides.
  if (!loc.IsLocal()) {
    t.sec_ = Wrap(i128{local_abs} - offset);
    t.offset_ = offset;
    t.zone_ = std::move(name);
    return t;
  }
  // With offset 0 the instant equals the probe just used, so a second lookup cannot differ.
  if (offset != 0) {
    // Zone going from +1h to +2h at 02:00 local: wall 02:30 read as UTC gives +2, whose instant
    // 00:30 UTC lies before the switch, giving +1; so the instant is 01:30 UTC, shown by In as
    // 03:30 +2.
    const int other = loc.Lookup(Wrap(i128{local_abs} - offset - kUnixToAbs)).first;
    if (other != offset) offset = other;
  }
  t.sec_ = Wrap(i128{local_abs} - offset);
  // Shown with the offset in effect at the instant found (a skipped wall time moves on).
  return t.In(loc);
}

int64_t Time::Unix() const { return Wrap(i128{sec_} - kUnixToAbs); }

int64_t Time::UnixNano() const {
  // Saturates at the int64 range instead of wrapping, unlike Unix and UnixMilli.
  const i128 ns = (i128{sec_} - kUnixToAbs) * kNsPerSec + nsec_;
  if (ns > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (ns < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ns);
}

int64_t Time::UnixMilli() const { return Wrap((i128{sec_} - kUnixToAbs) * 1000 + nsec_ / 1000000); }

std::chrono::system_clock::time_point Time::SysTime() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(UnixNano())));
}

// Only the display changes; the instant stays.
Time Time::UTC() const { return In(0, "UTC"); }

Time Time::Local() const { return In(Location::Local()); }

// sec_ and nsec_ are kept, so the result is Equal to the original whatever zone is shown.
Time Time::In(int offset_seconds, std::string zone_name) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  t.zone_ = std::move(zone_name);
  return t;
}

Time Time::In(const Location& loc) const {
  // The offset in effect at this instant, so a local time in summer and one in winter may show
  // different offsets.
  auto [offset, name] = loc.Lookup(Unix());
  return In(offset, std::move(name));
}

// Calendar fields come from the wall seconds, the instant plus the shown offset.
int Time::Year() const { return static_cast<int>(CivilFromAbs(sec_ + offset_).year); }
int Time::Month() const { return CivilFromAbs(sec_ + offset_).month; }
int Time::Day() const { return CivilFromAbs(sec_ + offset_).day; }
// Clock fields use a floored remainder of the wall seconds, so instants before year 1 still give
// 0..23, 0..59.
int Time::Hour() const { return static_cast<int>(FloorMod(sec_ + offset_, kSecPerDay) / 3600); }
int Time::Minute() const { return static_cast<int>(FloorMod(sec_ + offset_, 3600) / 60); }
int Time::Second() const { return static_cast<int>(FloorMod(sec_ + offset_, 60)); }
int Time::Weekday() const { return CivilFromAbs(sec_ + offset_).wday; }
int Time::YearDay() const { return CivilFromAbs(sec_ + offset_).yday; }

Time Time::Add(Duration d) const {
  Time t = *this;
  const int64_t n = d.count();
  // Truncating % and / leave ns between -1e9 and 2e9, so one carry is enough. nsec_ 900000000 plus
  // 200 ms gives 1.1e9, kept as 0.1e9 with one more second; nsec_ 0 minus 1 ns gives 999999999 and
  // one second less.
  int64_t ns = nsec_ + n % kNsPerSec;
  int64_t s = n / kNsPerSec;
  if (ns >= kNsPerSec) {
    ns -= kNsPerSec;
    ++s;
  } else if (ns < 0) {
    ns += kNsPerSec;
    --s;
  }
  // Wraps as Go's arithmetic does instead of saturating.
  t.sec_ = Wrap(i128{sec_} + s);
  t.nsec_ = static_cast<int32_t>(ns);
  return t;
}

Duration Time::Sub(const Time& other) const {
  // Computed in 128 bits and clamped to the Duration range when it would not fit.
  const i128 d = (i128{sec_} - other.sec_) * kNsPerSec + (nsec_ - other.nsec_);
  if (d > std::numeric_limits<int64_t>::max()) return Duration::max();
  if (d < std::numeric_limits<int64_t>::min()) return Duration::min();
  return Duration(static_cast<int64_t>(d));
}

Time Time::Truncate(Duration d) const {
  // A zero or negative step leaves the time unchanged.
  if (d.count() <= 0) return *this;
  // Multiples are counted from January 1, year 1 UTC, not from the shown zone, so Truncate(24h)
  // gives midnight UTC.
  const i128 total = i128{sec_} * kNsPerSec + nsec_;
  i128 r = total % d.count();
  // % keeps the sign of total; adding d once gives the floored remainder, so times before year 1
  // go down, not up.
  if (r < 0) r += d.count();
  const i128 t = total - r;
  Time out = *this;
  out.sec_ = static_cast<int64_t>(FloorDiv128(t, kNsPerSec));
  out.nsec_ = static_cast<int32_t>(t - i128{out.sec_} * kNsPerSec);
  return out;
}

int Time::Compare(const Time& o) const {
  // Seconds first, nanoseconds only on a tie; the zone plays no part.
  if (sec_ != o.sec_) return sec_ < o.sec_ ? -1 : 1;
  if (nsec_ != o.nsec_) return nsec_ < o.nsec_ ? -1 : 1;
  return 0;
}
bool Time::Before(const Time& o) const { return Compare(o) < 0; }
bool Time::After(const Time& o) const { return Compare(o) > 0; }
bool Time::Equal(const Time& o) const { return Compare(o) == 0; }

std::string Time::String() const {
  // Go's default layout: seconds fraction trimmed of trailing zeros, then numeric offset and zone
  // name.
  return FormatLayout(*this, "2006-01-02 15:04:05.999999999 -0700 MST");
}

// ---- layouts ----

namespace {

// Elements a layout can hold; each is written in the layout as Go's reference time would show it.
enum class Std {
  kNone, kLongMonth, kMonth, kNumMonth, kZeroMonth, kLongWeekDay, kWeekDay, kDay, kUnderDay,
  kZeroDay, kHour, kHour12, kZeroHour12, kMinute, kZeroMinute, kSecond, kZeroSecond,
  kLongYear, kYear, kPM, kpm, kTZ,
  kISO8601TZ, kISO8601SecondsTZ, kISO8601ShortTZ, kISO8601ColonTZ, kISO8601ColonSecondsTZ,
  kNumTZ, kNumSecondsTz, kNumShortTZ, kNumColonTZ, kNumColonSecondsTZ,
  kFracSecond0, kFracSecond9,
};

// prefix is literal text before elem, suffix the unread rest; frac_digits counts the 0 or 9 digits
// after frac_sep, which is '.' or ','.
struct Chunk {
  std::string_view prefix;
  Std std = Std::kNone;
  std::string_view elem;  // the element's text in the layout
  std::string_view suffix;
  int frac_digits = 0;
  char frac_sep = '.';
};

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// Go's nextStdChunk: the text before the first layout element, the element, the rest.
Chunk NextChunk(std::string_view layout) {
  auto make = [&](size_t i, Std std, size_t len) {
    Chunk c;
    c.prefix = layout.substr(0, i);
    c.std = std;
    c.elem = layout.substr(i, len);
    c.suffix = layout.substr(i + len);
    return c;
  };
  // substr clamps at the end, so a word that would pass the end never matches.
  auto at = [&](size_t i, std::string_view w) { return layout.substr(i, w.size()) == w; };
  for (size_t i = 0; i < layout.size(); ++i) {
    const char c = layout[i];
    switch (c) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return make(i, Std::kLongMonth, 7);
          // Only when no lower-case letter follows, so "Janet" stays literal; "Mon" below follows
          // the same rule.
          if (!StartsWithLower(layout.substr(i + 3))) return make(i, Std::kMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return make(i, Std::kLongWeekDay, 6);
          if (!StartsWithLower(layout.substr(i + 3))) return make(i, Std::kWeekDay, 3);
        }
        if (at(i, "MST")) return make(i, Std::kTZ, 3);
        break;
      case '0':
        // "01" to "06" in order: zero-padded month, day, 12-hour hour, minute, second, and
        // two-digit year.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std k0x[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                        Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return make(i, k0x[layout[i + 1] - '1'], 2);
        }
        break;
      case '1':
        // Any '1' not in "15" is the month and any '2' not in "2006" the day, so digits in literal
        // layout text are always taken as elements.
        if (at(i, "15")) return make(i, Std::kHour, 2);
        return make(i, Std::kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return make(i, Std::kLongYear, 4);
        return make(i, Std::kDay, 1);
      case '_':
        if (at(i, "_2")) {
          // The year starts one later, so the underscore becomes literal prefix.
          if (at(i + 1, "2006")) return make(i + 1, Std::kLongYear, 4);
          return make(i, Std::kUnderDay, 2);
        }
        break;
      // Single digits 3, 4 and 5 are hour, minute and second without padding.
      case '3': return make(i, Std::kHour12, 1);
      case '4': return make(i, Std::kMinute, 1);
      case '5': return make(i, Std::kSecond, 1);
      case 'P':
        if (at(i, "PM")) return make(i, Std::kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return make(i, Std::kpm, 2);
        break;
      case '-':
        // Longer forms are tried first so "-07:00" is not taken as "-07" followed by ":00".
        if (at(i, "-070000")) return make(i, Std::kNumSecondsTz, 7);
        if (at(i, "-07:00:00")) return make(i, Std::kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return make(i, Std::kNumTZ, 5);
        if (at(i, "-07:00")) return make(i, Std::kNumColonTZ, 6);
        if (at(i, "-07")) return make(i, Std::kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return make(i, Std::kISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return make(i, Std::kISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return make(i, Std::kISO8601TZ, 5);
        if (at(i, "Z07:00")) return make(i, Std::kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return make(i, Std::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // ".000" gives kFracSecond0 with 3 digits and ".999" kFracSecond9; in ".005" the zeros are
        // followed by a digit, so nothing is taken and the text stays literal.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // Only a fractional second when the run of equal digits ends here.
          if (!IsDigitAt(layout, j)) {
            Chunk k = make(i, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9, j - i);
            k.frac_digits = static_cast<int>(j - (i + 1));
            k.frac_sep = c;
            return k;
          }
        }
        break;
      default: break;
    }
  }
  Chunk k;
  // No element left: the whole rest is literal text and std stays kNone.
  k.prefix = layout;
  return k;
}

constexpr std::array<std::string_view, 12> kLongMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kLongDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Go's appendInt: x with at least `width` digits, zero padded, sign first.
void AppendInt(std::string& b, int64_t x, int width) {
  // Negated as unsigned so the most negative value still prints its digits.
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b += '-';
    u = -u;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  // Zeros go after the sign: 7 at width 2 gives "07", -5 gives "-05"; width 0 adds none.
  for (int w = n; w < width; ++w) b += '0';
  while (n > 0) b += buf[--n];
}

void AppendNano(std::string& b, int nanosec, const Chunk& c) {
  // Nanoseconds as nine zero-padded digits cut to the layout's count; the 9 forms also drop
  // trailing zeros and leave out the separator when nothing remains. 120000000 ns gives ".12" for
  // ".999" and ".120" for ".000".
  const bool trim = c.std == Std::kFracSecond9;
  const int n = std::min(c.frac_digits, 9);
  if (trim && (n == 0 || nanosec == 0)) return;
  std::string digits;
  AppendInt(digits, nanosec, 9);
  digits.resize(n);
  if (trim) {
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (digits.empty()) return;
  }
  b += c.frac_sep;
  b += digits;
}

}  // namespace

std::string FormatLayout(const Time& t, std::string_view layout) {
  std::string b;
  b.reserve(layout.size() + 10);
  // All calendar fields are computed once from the wall seconds and shared by every element.
  const Civil cv = CivilFromAbs(t.AbsSeconds() + t.OffsetSeconds());
  const int offset = t.OffsetSeconds();
  while (!layout.empty()) {
    const Chunk c = NextChunk(layout);
    b += c.prefix;
    // The prefix just appended was the rest of the layout.
    if (c.std == Std::kNone) break;
    layout = c.suffix;
    switch (c.std) {
      // Floored so a negative year still prints two digits 00..99.
      case Std::kYear: AppendInt(b, FloorMod(cv.year, 100), 2); break;
      // Padded to four: year 33 prints "0033".
      case Std::kLongYear: AppendInt(b, cv.year, 4); break;
      case Std::kMonth: b += kLongMonthNames[cv.month - 1].substr(0, 3); break;
      case Std::kLongMonth: b += kLongMonthNames[cv.month - 1]; break;
      case Std::kNumMonth: AppendInt(b, cv.month, 0); break;
      case Std::kZeroMonth: AppendInt(b, cv.month, 2); break;
      case Std::kWeekDay: b += kLongDayNames[cv.wday].substr(0, 3); break;
      case Std::kLongWeekDay: b += kLongDayNames[cv.wday]; break;
      case Std::kDay: AppendInt(b, cv.day, 0); break;
      case Std::kUnderDay:
        if (cv.day < 10) b += ' ';
        AppendInt(b, cv.day, 0);
        break;
      case Std::kZeroDay: AppendInt(b, cv.day, 2); break;
      case Std::kHour: AppendInt(b, cv.hour, 2); break;
      case Std::kHour12:
      case Std::kZeroHour12: {
        // Hours 0 and 12 both print as 12.
        int hr = cv.hour % 12;
        if (hr == 0) hr = 12;
        AppendInt(b, hr, c.std == Std::kZeroHour12 ? 2 : 0);
        break;
      }
      case Std::kMinute: AppendInt(b, cv.min, 0); break;
      case Std::kZeroMinute: AppendInt(b, cv.min, 2); break;
      case Std::kSecond: AppendInt(b, cv.sec, 0); break;
      case Std::kZeroSecond: AppendInt(b, cv.sec, 2); break;
      case Std::kPM: b += cv.hour >= 12 ? "PM" : "AM"; break;
      case Std::kpm: b += cv.hour >= 12 ? "pm" : "am"; break;
      case Std::kISO8601TZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonSecondsTZ:
      case Std::kNumTZ:
      case Std::kNumColonTZ:
      case Std::kNumSecondsTz:
      case Std::kNumShortTZ:
      case Std::kNumColonSecondsTZ: {
        const bool iso = c.std == Std::kISO8601TZ || c.std == Std::kISO8601ColonTZ ||
                         c.std == Std::kISO8601SecondsTZ || c.std == Std::kISO8601ShortTZ ||
                         c.std == Std::kISO8601ColonSecondsTZ;
        // The ISO forms write Z for a zero offset; the numeric forms write "+0000" and the like.
        if (offset == 0 && iso) {
          b += 'Z';
          break;
        }
        // Minutes truncated toward zero and the sign written apart, so -19800 s gives zone -330
        // and prints "-05" then "30"; absoffset keeps the seconds the seconds forms print.
        int zone = offset / 60;
        int absoffset = offset;
        if (zone < 0) {
          b += '-';
          zone = -zone;
          absoffset = -absoffset;
        } else {
          b += '+';
        }
        AppendInt(b, zone / 60, 2);
        const bool colon = c.std == Std::kISO8601ColonTZ || c.std == Std::kNumColonTZ ||
                           c.std == Std::kISO8601ColonSecondsTZ ||
                           c.std == Std::kNumColonSecondsTZ;
        if (colon) b += ':';
        // The short forms print hours only.
        if (c.std != Std::kNumShortTZ && c.std != Std::kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
        if (c.std == Std::kISO8601SecondsTZ || c.std == Std::kNumSecondsTz ||
            c.std == Std::kNumColonSecondsTZ || c.std == Std::kISO8601ColonSecondsTZ) {
          if (c.std == Std::kNumColonSecondsTZ || c.std == Std::kISO8601ColonSecondsTZ) b += ':';
          AppendInt(b, absoffset % 60, 2);
        }
        break;
      }
      case Std::kTZ:
        // A zone name is preferred; an empty one prints the offset as +hhmm.
        if (!t.ZoneName().empty()) {
          b += t.ZoneName();
          break;
        } else {
          // No name: print the offset as -0700.
          int zone = offset / 60;
          if (zone < 0) {
            b += '-';
            zone = -zone;
          } else {
            b += '+';
          }
          AppendInt(b, zone / 60, 2);
          AppendInt(b, zone % 60, 2);
        }
        break;
      case Std::kFracSecond0:
      case Std::kFracSecond9: AppendNano(b, t.Nanosecond(), c); break;
      case Std::kNone: break;
    }
  }
  return b;
}

std::string FormatRFC3339Nano(const Time& t) { return FormatLayout(t, kRFC3339Nano); }
std::string FormatRFC3339(const Time& t) { return FormatLayout(t, kRFC3339); }

namespace {

struct BadParse {};

// Without a message the error names the value text that failed and the layout element it was read
// for; with one, the message follows the quoted value and begins with ": ".
Error ParseErr(std::string_view layout, std::string_view value, std::string_view layout_elem,
               std::string_view value_elem, std::string_view message) {
  if (message.empty()) {
    return MakeError<TimeParseError>("parsing time " + TimeQuote(value) + " as " +
                                     TimeQuote(layout) + ": cannot parse " +
                                     TimeQuote(value_elem) + " as " + TimeQuote(layout_elem));
  }
  return MakeError<TimeParseError>("parsing time " + TimeQuote(value) + std::string(message));
}

// Go's atoi of the time package: an optional sign, then only digits.
bool Atoi(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Refuses before x * 10 + 9 could overflow.
    if (x > (std::numeric_limits<int64_t>::max() - 9) / 10) return false;
    x = x * 10 + (c - '0');
  }
  *out = neg ? -x : x;
  return true;
}

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int* out) {
  // Not fixed: two digits when there are two, so "123" gives 12 and leaves "3"; fixed: exactly
  // two.
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    *out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  *out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Matches a name (or its first three letters) at the start of s, ignoring case.
template <size_t N>
bool LookupName(const std::array<std::string_view, N>& tab, bool abbrev, std::string_view& s,
                int* index) {
  // The first entry in table order that matches wins; with abbrev only its first three letters are
  // compared.
  for (size_t i = 0; i < N; ++i) {
    const std::string_view v = abbrev ? tab[i].substr(0, 3) : tab[i];
    if (s.size() >= v.size() && EqualFoldASCII(s.substr(0, v.size()), v)) {
      *index = static_cast<int>(i);
      s.remove_prefix(v.size());
      return true;
    }
  }
  return false;
}

// Go's skip: matches the literal prefix; a space in it matches any run of spaces.
bool Skip(std::string_view& value, std::string_view prefix) {
  // A space in the prefix matches any run of spaces in the value, and the end of the value: "x y"
  // matches "x   y" but not "xy".
  auto cutspace = [](std::string_view& s) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  };
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      cutspace(prefix);
      cutspace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Fraction at value[0..nbytes): separator then digits; digits past the ninth are ignored.
bool ParseNanoseconds(std::string_view value, size_t nbytes, int* ns, std::string* range_err) {
  // nbytes counts the separator with the digits.
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
  // At most the separator and nine digits are read; the caller removes the others from the value.
  if (nbytes > 10) nbytes = 10;
  int64_t x = 0;
  if (!Atoi(value.substr(1, nbytes - 1), &x)) return false;
  if (x < 0) {
    *range_err = "fractional second";
    return false;
  }
  // Scaled up to nine digits: ".5" gives 5, times 10 eight times, 500000000 ns.
  for (size_t i = 0; i < 10 - nbytes; ++i) x *= 10;
  *ns = static_cast<int>(x);
  return true;
}

// A signed hour offset ("+07"); the length taken, 0 when there is none.
size_t ParseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  size_t i = 1;
  uint64_t x = 0;
  for (; i < value.size() && IsDigitAt(value, i); ++i) {
    if (x > (uint64_t{1} << 63) / 10) return 0;
    x = x * 10 + static_cast<uint64_t>(value[i] - '0');
  }
  // "+07" gives 3; a bare sign or more than a day's worth of hours gives 0.
  if (i == 1 || x > 24 * 60 * 60) return 0;
  return i;
}

// Go's parseTimeZone: length of a zone abbreviation at the start of value, 0 for none.
size_t ParseTimeZone(std::string_view value) {
  // Mixed-case names are listed; GMT may carry a signed offset ("GMT+3"); otherwise runs of
  // upper-case letters: 3 of them always count, 4 when ending in T or for "WITA", 5 when ending in
  // T, other lengths not at all.
  if (value.size() < 3) return 0;
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  if (value.substr(0, 3) == "GMT") {
    if (value.size() == 3) return 3;
    return 3 + ParseSignedOffset(value.substr(3));
  }
  // A bare signed number such as "+07" is taken as the zone name.
  if (value[0] == '+' || value[0] == '-') return ParseSignedOffset(value);
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 5: return value[4] == 'T' ? 5 : 0;
    case 4: return (value[3] == 'T' || value.substr(0, 4) == "WITA") ? 4 : 0;
    case 3: return 3;
    default: return 0;
  }
}

Time WithZone(Time t, int offset, std::string name) { return t.In(offset, std::move(name)); }

// A time given with a numeric offset: the local zone when it has that offset then (and the
// name matches, when one was given), else a zone of that offset.
Time ZoneFromOffset(const Time& utc_wall, int zone_offset, std::string_view zone_name) {
  // utc_wall holds the text's wall clock read as UTC; going back by the offset gives the instant:
  // 12:00 +02:00 is 10:00 UTC.
  const Time t = utc_wall.Add(std::chrono::seconds(-zone_offset));
  int local_off = 0;
  std::string local_name;
  // The local zone is used when it has the same offset at that instant, so the result carries its
  // name.
  if (LocalLookup(t.Unix(), &local_off, &local_name) && local_off == zone_offset &&
      (zone_name.empty() || local_name == zone_name)) {
    return WithZone(t, local_off, std::move(local_name));
  }
  return WithZone(t, zone_offset, std::string(zone_name));
}

Result<Time> Parse(std::string_view layout, std::string_view value) {
  const std::string_view alayout = layout, avalue = value;
  std::string range_err;
  bool am_set = false, pm_set = false;
  int64_t year = 0;
  // month and day at -1 mean not given and default to 1 at the end; zone_offset -1 means no
  // numeric offset was read.
  int month = -1, day = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool utc = false;
  int zone_offset = -1;
  std::string_view zone_name;

  for (;;) {
    const Chunk c = NextChunk(layout);
    // The error shows the value left at this point against the literal text it failed to match.
    if (!Skip(value, c.prefix)) return ParseErr(alayout, avalue, c.prefix, value, "");
    if (c.std == Std::kNone) {
      if (!value.empty()) {
        return ParseErr(alayout, avalue, "", value, ": extra text: " + TimeQuote(value));
      }
      break;
    }
    layout = c.suffix;
    // The value before this element, quoted when it fails to parse.
    const std::string_view hold = value;
    bool ok = true;
    switch (c.std) {
      case Std::kYear: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        int64_t y = 0;
        ok = Atoi(value.substr(0, 2), &y);
        value.remove_prefix(2);
        // 69 to 99 give 1969-1999 and 00 to 68 give 2000-2068.
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case Std::kLongYear:
        // The first byte must be a digit, so a sign Atoi would accept is refused.
        if (value.size() < 4 || !IsDigitAt(value, 0)) {
          ok = false;
          break;
        }
        ok = Atoi(value.substr(0, 4), &year);
        value.remove_prefix(4);
        break;
      case Std::kMonth:
      case Std::kLongMonth: {
        int m = 0;
        ok = LookupName(kLongMonthNames, c.std == Std::kMonth, value, &m);
        month = m + 1;
        break;
      }
      case Std::kNumMonth:
      case Std::kZeroMonth:
        ok = GetNum(value, c.std == Std::kZeroMonth, &month);
        // Out of range values get a range error, not a cannot-parse error.
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case Std::kWeekDay:
      case Std::kLongWeekDay: {
        int wd = 0;  // checked, then ignored
        ok = LookupName(kLongDayNames, c.std == Std::kWeekDay, value, &wd);
        break;
      }
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        // The padding space before a one-digit day is skipped: " 7".
        if (c.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, c.std == Std::kZeroDay, &day);
        break;
      case Std::kHour:
        ok = GetNum(value, false, &hour);
        if (hour < 0 || hour >= 24) range_err = "hour";
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        ok = GetNum(value, c.std == Std::kZeroHour12, &hour);
        // 12-hour hours allow 0 through 12.
        if (hour < 0 || hour > 12) range_err = "hour";
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        ok = GetNum(value, c.std == Std::kZeroMinute, &min);
        if (min < 0 || min >= 60) range_err = "minute";
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        ok = GetNum(value, c.std == Std::kZeroSecond, &sec);
        if (!ok) break;
        if (sec < 0 || sec >= 60) {
          range_err = "second";
          break;
        }
        // A fraction in the text that the layout does not ask for is taken here.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          const Std next = NextChunk(layout).std;
          if (next == Std::kFracSecond0 || next == Std::kFracSecond9) break;
          size_t n = 2;
          while (n < value.size() && IsDigitAt(value, n)) ++n;
          ok = ParseNanoseconds(value, n, &nsec, &range_err);
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kPM:
      case Std::kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        const std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        const bool upper = c.std == Std::kPM;
        // AM/PM must have the layout's case: "pm" fails a "PM" element.
        if (p == (upper ? "PM" : "pm")) pm_set = true;
        else if (p == (upper ? "AM" : "am")) am_set = true;
        else ok = false;
        break;
      }
      case Std::kISO8601TZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ColonSecondsTZ:
        // ISO forms accept Z for UTC; otherwise they read a numeric offset like the numeric forms.
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        [[fallthrough]];
      case Std::kNumTZ:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
      case Std::kNumSecondsTz:
      case Std::kNumColonSecondsTZ: {
        std::string_view sign, hh, mm, ss = "00";
        const bool colon = c.std == Std::kISO8601ColonTZ || c.std == Std::kNumColonTZ;
        const bool shrt = c.std == Std::kNumShortTZ || c.std == Std::kISO8601ShortTZ;
        const bool colon_secs =
            c.std == Std::kISO8601ColonSecondsTZ || c.std == Std::kNumColonSecondsTZ;
        const bool secs = c.std == Std::kISO8601SecondsTZ || c.std == Std::kNumSecondsTz;
        // Lengths: "-07:00" 6, "-07" 3, "-07:00:00" 9, "-070000" 7, "-0700" 5.
        size_t need = colon ? 6 : shrt ? 3 : colon_secs ? 9 : secs ? 7 : 5;
        if (value.size() < need) {
          ok = false;
          break;
        }
        if (colon && value[3] != ':') ok = false;
        if (colon_secs && (value[3] != ':' || value[6] != ':')) ok = false;
        if (!ok) break;
        sign = value.substr(0, 1);
        hh = value.substr(1, 2);
        if (colon) mm = value.substr(4, 2);
        else if (shrt) mm = "00";
        else if (colon_secs) mm = value.substr(4, 2), ss = value.substr(7, 2);
        else if (secs) mm = value.substr(3, 2), ss = value.substr(5, 2);
        else mm = value.substr(3, 2);
        value.remove_prefix(need);
        int hr = 0, mi = 0, se = 0;
        // Each piece must be exactly two digits.
        ok = GetNum(hh, true, &hr) && GetNum(mm, true, &mi) && GetNum(ss, true, &se);
        // Offsets of 24 hours or 60 minutes are written by some; Go accepts them.
        if (hr > 24) range_err = "time zone offset hour";
        if (mi > 60) range_err = "time zone offset minute";
        if (se > 60) range_err = "time zone offset second";
        // "-05:30" gives (5 * 60 + 30) * 60 = 19800, negated.
        zone_offset = (hr * 60 + mi) * 60 + se;
        if (sign[0] == '-') zone_offset = -zone_offset;
        else if (sign[0] != '+') ok = false;
        break;
      }
      case Std::kTZ: {
        // UTC is taken by name before the general abbreviation rules.
        if (value.substr(0, 3) == "UTC") {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        const size_t n = ParseTimeZone(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zone_name = value.substr(0, n);
        value.remove_prefix(n);
        break;
      }
      case Std::kFracSecond0: {
        // Exactly the separator and frac_digits digits must be present.
        const size_t ndigit = 1 + static_cast<size_t>(c.frac_digits);
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        ok = ParseNanoseconds(value, ndigit, &nsec, &range_err);
        value.remove_prefix(ndigit);
        break;
      }
      case Std::kFracSecond9: {
        // The 9 forms are optional: no separator and digit means no fraction.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigitAt(value, 1)) {
          break;  // fraction left out
        }
        size_t i = 0;
        while (i + 1 < value.size() && IsDigitAt(value, i + 1)) ++i;
        ok = ParseNanoseconds(value, 1 + i, &nsec, &range_err);
        value.remove_prefix(1 + i);
        break;
      }
      case Std::kNone: break;
    }
    // Range errors are checked before ok, so an hour of 25 reports hour out of range.
    if (!range_err.empty()) {
      return ParseErr(alayout, avalue, c.elem, value, ": " + range_err + " out of range");
    }
    if (!ok) return ParseErr(alayout, avalue, c.elem, hold, "");
  }
  // 1 PM becomes 13 and 12 AM becomes 0; 12 PM stays 12.
  if (pm_set && hour < 12) hour += 12;
  else if (am_set && hour == 12) hour = 0;
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // Checked against the month and year: February 29, 2023 fails. With no year in the layout the
  // year is 0, a leap year, so February 29 passes.
  if (day < 1 || day > DaysIn(month, year)) {
    return ParseErr(alayout, avalue, "", value, ": day out of range");
  }
  // Fields are read as UTC first; the zone is applied to this wall time after.
  const Time wall = Time::FromDateIn(year, month, day, hour, min, sec, nsec, Location::UTC());
  if (utc) return wall;
  if (zone_offset != -1) return ZoneFromOffset(wall, zone_offset, zone_name);
  if (!zone_name.empty()) {
    // A zone abbreviation: the local zone's offset when it uses that name around then.
    const int64_t unix_sec = wall.Unix();
    // Probes at the time and about half a year either side; the offset taken is the one at the
    // probe whose name matched.
    static constexpr int64_t kProbes[] = {0, 182 * kSecPerDay, -182 * kSecPerDay};
    for (int64_t probe : kProbes) {
      int off = 0;
      std::string name;
      if (LocalLookup(unix_sec + probe, &off, &name) && name == zone_name) {
        return WithZone(wall.Add(std::chrono::seconds(-off)), off, std::string(zone_name));
      }
    }
    // An unknown name gets offset 0, except GMT with hours: "GMT+3" gives 10800 s; if Atoi fails
    // the offset stays 0.
    int64_t offset = 0;
    if (zone_name.size() > 3 && zone_name.substr(0, 3) == "GMT") {
      Atoi(zone_name.substr(3), &offset);
      offset *= 3600;
    }
    return WithZone(wall.Add(std::chrono::seconds(-offset)), static_cast<int>(offset),
                    std::string(zone_name));
  }
  // No zone in the text: the wall time is taken as UTC.
  return wall;
}

}  // namespace

Result<Time> ParseLayout(std::string_view layout, std::string_view text) {
  return Parse(layout, text);
}

namespace {

// The usual shape, "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM)" with every field in range, read
// straight into the result; false for anything else, which the general parser then decides.
bool ParseRFC3339Common(std::string_view s, Time* out) {
  // "2006-01-02T15:04:05Z" is the shortest accepted form, 20 bytes.
  if (s.size() < 20) return false;
  const char* p = s.data();
  bool ok = true;
  auto d2 = [&](size_t i) {
    // Unsigned subtraction turns a byte below '0' into a large number, so a <= 9 catches both
    // sides; ok collects failures over every call.
    const unsigned a = static_cast<unsigned char>(p[i]) - '0';
    const unsigned b = static_cast<unsigned char>(p[i + 1]) - '0';
    ok &= a <= 9 && b <= 9;
    return static_cast<int>(a * 10 + b);
  };
  const int year = d2(0) * 100 + d2(2);
  const int month = d2(5), day = d2(8), hour = d2(11), min = d2(14), sec = d2(17);
  // Fields are read first and checked after; values from non-digits are discarded since ok is then
  // false.
  if (!ok || p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':') {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 ||
      min > 59 || sec > 59) {
    return false;
  }
  std::string_view rest = s.substr(19);
  int nsec = 0;
  // ".5" gives 500000000 ns; digits after the ninth are consumed but not counted.
  if (rest.size() >= 2 && rest[0] == '.' && IsDigitAt(rest, 1)) {
    size_t n = 2;
    while (n < rest.size() && IsDigitAt(rest, n)) ++n;
    // Nine digits at most count; the rest are dropped.
    const size_t used = std::min<size_t>(n, 10);
    for (size_t i = 1; i < used; ++i) nsec = nsec * 10 + (rest[i] - '0');
    for (size_t i = used; i < 10; ++i) nsec *= 10;
    rest.remove_prefix(n);
  }
  int offset = 0;
  bool utc = false;
  // Lower-case z is accepted too.
  if (rest.size() == 1 && (rest[0] == 'Z' || rest[0] == 'z')) {
    utc = true;
  } else if (rest.size() == 6 && (rest[0] == '-' || rest[0] == '+') && rest[3] == ':') {
    // Rebased so d2 reads positions within rest.
    p = rest.data();
    const int hr = d2(1), mm = d2(4);
    if (!ok || hr > 23 || mm > 59) return false;
    offset = (hr * 60 + mm) * 60;
    if (rest[0] == '-') offset = -offset;
  } else {
    return false;
  }
  // Days since 1970 (the civil-date algorithm; 400 years added keep every term unsigned).
  const unsigned y = static_cast<unsigned>(year) + 400 - (month <= 2 ? 1 : 0);
  const unsigned era = y / 400;
  const unsigned yoe = y - era * 400;
  const unsigned mp = month > 2 ? month - 3 : month + 9;
  const unsigned doy = (153 * mp + 2) / 5 + static_cast<unsigned>(day) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The last term takes back the 400 years added above; the result counts days since 1970.
  const int64_t days = int64_t{era} * 146097 + doe - 719468 - 146097;
  const Time wall = Time::FromUnix(days * kSecPerDay + hour * 3600 + min * 60 + sec, nsec);
  *out = utc ? wall : ZoneFromOffset(wall, offset, "");
  return true;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  Time t;
  if (ParseRFC3339Common(s, &t)) return t;
  // The general parser's own errors are returned as they are.
  Result<Time> loose = Parse(kRFC3339, s);
  if (!loose) return loose;
  // Forms the general parser lets through but RFC 3339 does not allow.
  auto num2 = [&](size_t i) { return 10 * (s[i] - '0') + (s[i + 1] - '0'); };
  // A one-digit hour ("T1:04:05") is accepted by "15" but not by RFC 3339.
  if (s[12] == ':') return ParseErr(kRFC3339, s, "15", s.substr(11, 1), "");
  if (s[19] == ',') return ParseErr(kRFC3339, s, ".", ",", "");
  // The numeric offset's hour and minute, read from the end of the text, must stay below 24 and
  // 60.
  if (s.back() != 'Z') {
    if (num2(s.size() - 5) >= 24) {
      return ParseErr(kRFC3339, s, "Z07:00", s.substr(s.size() - 6),
                      ": timezone hour out of range");
    }
    if (num2(s.size() - 2) >= 60) {
      return ParseErr(kRFC3339, s, "Z07:00", s.substr(s.size() - 6),
                      ": timezone minute out of range");
    }
  }
  // Any other form the fast reader refused is rejected as a whole.
  return ParseErr(kRFC3339, s, kRFC3339, s, "");
}

}  // namespace kavet
