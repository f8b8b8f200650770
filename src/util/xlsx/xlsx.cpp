/*
 * Reads .xlsx workbooks and renders cell values as a spreadsheet shows them. Opening maps the zip
 * entries by name, follows the package and workbook relationships to the workbook part, its
 * sheets, shared strings and styles, and loads them into a shared Impl that readers keep alive.
 * SheetRows hands out a SheetReader that pulls one row at a time from a sheet part, turning each
 * cell into shown text via shared strings, booleans or its style's number format. Number formats
 * are split into sections, tokenized and rendered by FormatValue, with ShortestDecimal as the
 * General form. Part sizes and counts are checked against the Limits given at open.
 */
#include "util/xlsx/xlsx.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "fitassessment/features/guest_xml.h"
#include "util/xlsx/xml_pull.h"
#include "util/zip/zip.h"

namespace kavet::xlsx {

// ---- number formats ----

namespace {

// |v| as its shortest round-trip digits ("4096") and the decimal exponent of the first digit (3).
struct Digits {
  // The exponent is that of the first digit, so 0.05 gives digits "5" and exp -2.
  std::string digits;  // no leading zeros; "0" for zero
  int exp = 0;
};

// Sign is dropped; callers handle it. to_chars in scientific form yields the shortest round-trip
// text, e.g. 4096 gives "4.096e+03": the point is removed from the mantissa for the digits and the
// exponent is parsed after the 'e' and an optional '+'.
Digits decimalDigits(double v) {
  v = std::fabs(v);
  if (v == 0) return {"0", 0};
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = s.find('e');
  Digits d;
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  // Trailing zeros are trimmed so that, say, 1e+20 keeps the single digit "1".
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), d.exp);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// The digits of `d` rounded half away from zero to `decimals` places after the point: the
// integer digits ("" for zero) and exactly `decimals` fraction digits.
std::pair<std::string, std::string> roundFixed(const Digits& d, int decimals) {
  // All digits with the point after position `point` (may be negative or past the end).
  std::string digits = d.digits == "0" ? std::string() : d.digits;
  // point counts the digits before the decimal point: for 12.345 (digits "12345", exp 1) it is 2.
  int point = d.exp + 1;
  // A number below 0.1 gets leading zeros so the point sits at position 0: 0.0042 (digits "42",
  // exp -3) becomes "0042" with point 0.
  if (point < 0) {
    digits.insert(0, static_cast<size_t>(-point), '0');
    point = 0;
  }
  // keep is how many digits survive; the digit at index keep decides the rounding.
  const int keep = point + decimals;
  if (keep < static_cast<int>(digits.size())) {
    // Half away from zero on the shortest digits: 12.345 to 2 places has '5' at index 4, so "1234"
    // becomes "1235", giving "12" and "35".
    const bool up = keep >= 0 && digits[static_cast<size_t>(keep)] >= '5';
    digits.resize(static_cast<size_t>(std::max(keep, 0)));
    // The carry runs left over nines: 9.96 to 1 place turns "99" into "00" and then needs a new
    // leading 1.
    if (up) {
      int i = keep - 1;
      for (; i >= 0; --i) {
        if (digits[static_cast<size_t>(i)] == '9') {
          digits[static_cast<size_t>(i)] = '0';
        } else {
          ++digits[static_cast<size_t>(i)];
          break;
        }
      }
      // A carry out of the first digit adds a '1' in front and moves the point one place right, so
      // 9.96 gives "10" and "0".
      if (i < 0) {
        digits.insert(digits.begin(), '1');
        ++point;
      }
    }
  }
  // Pads with zeros when the value has fewer digits than the places asked for: 2.5 to 3 places
  // gives fraction "500".
  if (static_cast<int>(digits.size()) < point + decimals) {
    digits.append(static_cast<size_t>(point + decimals) - digits.size(), '0');
  }
  std::string ip = digits.substr(0, static_cast<size_t>(point));
  std::string fp = digits.substr(static_cast<size_t>(point), static_cast<size_t>(decimals));
  // Leading zeros of the integer part are stripped, so an integer part of zero comes back as "",
  // which callers treat as nothing left to show.
  const size_t nz = ip.find_first_not_of('0');
  ip = nz == std::string::npos ? std::string() : ip.substr(nz);
  return {ip, fp};
}

// The kinds of pieces a format section breaks into; number and date rendering each act on a subset
// of them.
enum class Tok {
  kLiteral, kDigit, kPoint, kComma, kPercent, kExponent, kDate, kElapsed, kAmPm, kGeneral, kText,
};

struct Token {
  Tok kind;
  std::string text;  // literal text, placeholder char, date letters, "E+"/"E-", AM/PM form
};

// One ;-separated part of a format code with flags that choose how it is rendered; conditional or
// fraction sections make FormatValue fall back to General text.
struct Section {
  std::vector<Token> tokens;
  bool conditional = false;  // a [>100]-style condition: not evaluated
  bool fraction = false;     // "# ?/?": not rendered as a fraction
  bool hasDate = false;
  bool hasAmPm = false;
};

// ASCII case-insensitive comparison; differing lengths never match, so a short remainder of the
// format never matches a longer keyword.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Splits at semicolons outside quotes and brackets, stepping over the character after \, _ or *:
// "\"a;b\";0" yields two sections, not three. An empty code gives one empty section.
std::vector<std::string_view> splitSections(std::string_view code) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool quoted = false, bracket = false;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
    } else if (bracket) {
      if (c == ']') bracket = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[') {
      bracket = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == ';') {
      out.push_back(code.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(code.substr(start));
  return out;
}

// Turns one section into tokens. Adjacent literal text is merged into a single token by lit, which
// is what lets the number renderer copy literals whole.
Section tokenize(std::string_view s) {
  Section sec;
  auto lit = [&](std::string text) {
    if (!sec.tokens.empty() && sec.tokens.back().kind == Tok::kLiteral) {
      sec.tokens.back().text += text;
    } else {
      sec.tokens.push_back({Tok::kLiteral, std::move(text)});
    }
  };
  bool placeholders = false, slash = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '"') {
      const size_t end = s.find('"', i + 1);
      // An unclosed quote takes the rest of the section as literal text.
      lit(std::string(s.substr(i + 1, (end == std::string_view::npos ? s.size() : end) - i - 1)));
      i = end == std::string_view::npos ? s.size() : end;
    } else if (c == '\\') {
      if (i + 1 < s.size()) lit(std::string(1, s[++i]));
    } else if (c == '_') {
      ++i;
      lit(" ");  // the width of the next character
    } else if (c == '*') {
      ++i;  // fill: no width of its own in text
    } else if (c == '[') {
      // Bracket codes: all-same h, m or s letters are elapsed-time units, "$" codes show the text
      // between the "$" and the first dash, and comparisons mark the section conditional.
      const size_t end = s.find(']', i);
      const std::string_view in = s.substr(i + 1, (end == std::string_view::npos ? s.size() : end) - i - 1);
      i = end == std::string_view::npos ? s.size() : end;
      const char f = in.empty() ? 0 : static_cast<char>(std::tolower(static_cast<unsigned char>(in[0])));
      if ((f == 'h' || f == 'm' || f == 's') &&
          std::all_of(in.begin(), in.end(), [&](char x) { return std::tolower(x) == f; })) {
        sec.tokens.push_back({Tok::kElapsed, std::string(in)});
        sec.hasDate = true;
      } else if (!in.empty() && in[0] == '$') {
        const size_t dash = in.find('-');
        lit(std::string(in.substr(1, dash == std::string_view::npos ? std::string_view::npos : dash - 1)));
      } else if (!in.empty() && (in[0] == '<' || in[0] == '>' || in[0] == '=')) {
        sec.conditional = true;
      }  // colours and other bracket codes show nothing
    } else if (c == '0' || c == '#' || c == '?') {
      sec.tokens.push_back({Tok::kDigit, std::string(1, c)});
      placeholders = true;
    } else if (c == '.') {
      sec.tokens.push_back({Tok::kPoint, "."});
    } else if (c == ',') {
      sec.tokens.push_back({Tok::kComma, ","});
    } else if (c == '%') {
      sec.tokens.push_back({Tok::kPercent, "%"});
    } else if ((c == 'E' || c == 'e') && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
      sec.tokens.push_back({Tok::kExponent, std::string{'E', s[i + 1]}});
      ++i;
    } else if (ieq(s.substr(i, 5), "AM/PM")) {
      sec.tokens.push_back({Tok::kAmPm, std::string(s.substr(i, 5))});
      sec.hasAmPm = true;
      i += 4;
    } else if (ieq(s.substr(i, 3), "A/P")) {
      sec.tokens.push_back({Tok::kAmPm, std::string(s.substr(i, 3))});
      sec.hasAmPm = true;
      i += 2;
    } else if (ieq(s.substr(i, 7), "General")) {
      sec.tokens.push_back({Tok::kGeneral, ""});
      i += 6;
    } else if (lc == 'y' || lc == 'm' || lc == 'd' || lc == 'h' || lc == 's') {
      size_t j = i;
      while (j < s.size() && std::tolower(static_cast<unsigned char>(s[j])) == lc) ++j;
      sec.tokens.push_back({Tok::kDate, std::string(j - i, lc)});
      sec.hasDate = true;
      i = j - 1;
    } else if (c == '@') {
      sec.tokens.push_back({Tok::kText, "@"});
    } else {
      if (c == '/') slash = true;
      lit(std::string(1, c));
    }
  }
  // A slash between digit placeholders with no date parts marks a fraction format such as "# ?/?".
  sec.fraction = placeholders && slash && !sec.hasDate;
  return sec;
}

// Number sections: digit placeholders, grouping, scaling, percent and exponent.
std::string formatNumberSection(const Section& sec, double v, bool minus) {
  // Layout of the placeholders.
  std::string intPh, fracPh, expPh;
  // Placeholder strings record which of 0, # and ? stand in the integer, fraction and exponent
  // parts; their lengths set digit counts and their characters set padding.
  std::string expSign;
  bool grouping = false, point = false;
  int scale = 0, percent = 0;
  const std::vector<Token>& t = sec.tokens;
  int firstPh = -1, lastPh = -1;
  // firstPh and lastPh span the tokens the rendered number replaces; a digit after a sign-carrying
  // E goes to the exponent, one after the point to the fraction.
  for (size_t i = 0; i < t.size(); ++i) {
    const Token& k = t[i];
    if (k.kind == Tok::kDigit || k.kind == Tok::kPoint || k.kind == Tok::kExponent) {
      if (firstPh < 0) firstPh = static_cast<int>(i);
      lastPh = static_cast<int>(i);
    }
    if (k.kind == Tok::kDigit) {
      (!expSign.empty() ? expPh : point ? fracPh : intPh) += k.text;
    } else if (k.kind == Tok::kPoint && expSign.empty()) {
      point = true;
    } else if (k.kind == Tok::kExponent) {
      expSign = k.text;
    } else if (k.kind == Tok::kPercent) {
      ++percent;
    } else if (k.kind == Tok::kComma && !intPh.empty() && !point && expSign.empty()) {
      // Between integer placeholders it groups; after the last one it divides by 1,000.
      size_t j = i + 1;
      while (j < t.size() && t[j].kind == Tok::kComma) ++j;
      // In "#,##0,," the first comma is followed by a digit and turns grouping on, while the two
      // trailing commas each add one scale step, dividing by 1,000,000.
      if (j < t.size() && t[j].kind == Tok::kDigit) {
        grouping = true;
      } else {
        ++scale;
      }
    }
  }
  // Each % multiplies by 100 and each scaling comma divides by 1000, before any rounding.
  for (int i = 0; i < percent; ++i) v *= 100;
  for (int i = 0; i < scale; ++i) v /= 1000;
  const int decimals = static_cast<int>(fracPh.size());

  std::string intDigits, fracDigits, expText;
  if (!expSign.empty()) {
    Digits d = decimalDigits(v);
    // n is the number of integer placeholders in the mantissa; with more than one, the exponent is
    // kept to a multiple of n.
    const int n = std::max<int>(1, static_cast<int>(intPh.size()));
    int e = 0;
    if (d.digits != "0") {
      // For "##0.0E+0" and 12345, d.exp is 4 and n is 3, so e is 3 and the mantissa 12.345 rounds
      // to 12.3, giving "12.3E+3".
      e = n > 1 ? static_cast<int>(std::floor(static_cast<double>(d.exp) / n)) * n : d.exp;
      // Round the mantissa; a carry may call for the next exponent.
      for (int pass = 0; pass < 2; ++pass) {
        // The mantissa reuses the digits with the exponent shifted by e.
        Digits m{d.digits, d.exp - e};
        auto [ip, fp] = roundFixed(m, decimals);
        const int limit = n > 1 ? n : 1;
        // A mantissa that rounds to too many integer digits moves up one exponent step and is
        // rounded again: 9.96 with "0.0E+00" first gives "10.0", then 0.996 rounds to 1.0 and the
        // result is "1.0E+01".
        if (static_cast<int>(ip.size()) > limit && pass == 0) {
          e += n;
          continue;
        }
        intDigits = ip;
        fracDigits = fp;
        break;
      }
    } else {
      // Zero keeps exponent 0 and shows all fraction places as zeros.
      fracDigits.assign(static_cast<size_t>(decimals), '0');
    }
    // The exponent is zero-padded to the number of its placeholders; '-' is always shown, '+' only
    // for the E+ form.
    std::string ed = std::to_string(std::abs(e));
    if (ed.size() < expPh.size()) ed.insert(0, expPh.size() - ed.size(), '0');
    expText = std::string("E") + (e < 0 ? "-" : expSign == "E+" ? "+" : "") + ed;
  } else {
    std::tie(intDigits, fracDigits) = roundFixed(decimalDigits(v), decimals);
  }
  // A value that rounds to all zeros shows no minus sign, so -0.001 with "0.00" gives "0.00".
  if (intDigits.empty() && std::all_of(fracDigits.begin(), fracDigits.end(),
                                       [](char c) { return c == '0'; })) {
    minus = false;  // nothing left to be negative
  }

  // Integer part: digits fill the placeholders from the right; extra digits go in front.
  std::string ip;
  {
    // Digits fill placeholders from the right; a spare 0 placeholder shows '0', a spare ? shows a
    // space and a spare # shows nothing. Digits beyond the placeholders go in front, so 1234567
    // with "#,##0" still shows all seven digits.
    int di = static_cast<int>(intDigits.size()) - 1;
    for (int pi = static_cast<int>(intPh.size()) - 1; pi >= 0; --pi) {
      if (di >= 0) {
        ip.insert(ip.begin(), intDigits[static_cast<size_t>(di--)]);
      } else if (intPh[static_cast<size_t>(pi)] == '0') {
        ip.insert(ip.begin(), '0');
      } else if (intPh[static_cast<size_t>(pi)] == '?') {
        ip.insert(ip.begin(), ' ');
      }
    }
    if (di >= 0) ip.insert(0, intDigits.substr(0, static_cast<size_t>(di + 1)));
    // Commas go between every three digits counted from the right, skipping the spaces ?
    // placeholders added.
    if (grouping) {
      std::string g;
      int count = 0;
      for (int i = static_cast<int>(ip.size()) - 1; i >= 0; --i) {
        const char c = ip[static_cast<size_t>(i)];
        if (c >= '0' && c <= '9') {
          if (count > 0 && count % 3 == 0) g.insert(g.begin(), ',');
          ++count;
        }
        g.insert(g.begin(), c);
      }
      ip = g;
    }
  }
  std::string fp = fracDigits;
  // Trailing zero digits under # placeholders are dropped and under ? placeholders become spaces,
  // stopping at the first 0 placeholder or non-zero digit: 2.5 with "0.0#" shows "2.5".
  for (int i = static_cast<int>(fp.size()) - 1; i >= 0 && fp[static_cast<size_t>(i)] == '0'; --i) {
    const char ph = fracPh[static_cast<size_t>(i)];
    if (ph == '0') break;
    if (ph == '#') {
      fp.erase(static_cast<size_t>(i));
    } else {
      fp[static_cast<size_t>(i)] = ' ';
    }
  }
  std::string number = ip;
  if (point) number += "." + fp;
  number += expText;

  // The minus sign comes before everything, including leading literals.
  std::string out = minus ? "-" : "";
  for (size_t i = 0; i < t.size(); ++i) {
    const Token& k = t[i];
    const int ii = static_cast<int>(i);
    // The whole number is emitted at the first placeholder, and the tokens up to the last one are
    // skipped because the number stands for them.
    if (ii == firstPh) {
      out += number;
    } else if (ii > firstPh && ii <= lastPh) {
      continue;  // part of the number
    } else if (k.kind == Tok::kLiteral || k.kind == Tok::kPercent) {
      out += k.text;
    } else if (k.kind == Tok::kComma && firstPh < 0) {
      out += ",";
    } else if (k.kind == Tok::kGeneral) {
      // A General token inside a number section shows the value after % and scaling are applied.
      out += ShortestDecimal(v);
    }
  }
  return out;
}

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

// Zero-pads to two digits; 7 gives "07", 123 stays "123".
std::string pad2(int64_t n) { return n < 10 ? '0' + std::to_string(n) : std::to_string(n); }

// Renders a date or time section from a day serial whose fraction is the time of day; the 1900
// system keeps its phantom leap day as serial 60.
std::string formatDateSection(const Section& sec, double v, bool date1904) {
  // Sub-second digits: "0" placeholders after a point that follows seconds.
  int subDigits = 0;
  // Counts the digit placeholders after a point that follows a seconds token, capped at three, to
  // set the sub-second precision.
  for (size_t i = 0; i + 1 < sec.tokens.size(); ++i) {
    if (sec.tokens[i].kind == Tok::kPoint && i > 0 &&
        (sec.tokens[i - 1].kind == Tok::kDate || sec.tokens[i - 1].kind == Tok::kElapsed) &&
        sec.tokens[i - 1].text[0] == 's') {
      for (size_t j = i + 1; j < sec.tokens.size() && sec.tokens[j].kind == Tok::kDigit; ++j) {
        ++subDigits;
      }
    }
  }
  subDigits = std::min(subDigits, 3);
  int64_t unit = 1;
  for (int i = 0; i < subDigits; ++i) unit *= 10;
  // The value is rounded to whole ticks before being split into day and time, so 0.9999999 days
  // with no sub-second digits rounds up to the next day at 00:00:00 rather than showing 23:59:60.
  const double total = std::llround(v * 86400.0 * static_cast<double>(unit));
  const int64_t ticks = static_cast<int64_t>(total);
  const int64_t perDay = 86400 * unit;
  int64_t day = ticks / perDay;
  const int64_t inDay = ticks % perDay;
  const int64_t secs = inDay / unit;
  const int64_t sub = inDay % unit;

  using namespace std::chrono;
  year_month_day ymd;
  // In the 1904 system serial 0 is 1904-01-01.
  if (date1904) {
    ymd = year_month_day(sys_days(year(1904) / 1 / 1) + days(day));
  } else if (day == 60) {
    ymd = year(1900) / 2 / 29;  // the 1900 leap day the format keeps
  } else {
    // In the 1900 system serials before 60 count from 1899-12-31 (1 is 1900-01-01) and later ones
    // from 1899-12-30, so serial 61 is 1900-03-01 and the phantom day 60 needs no real date.
    ymd = year_month_day(sys_days(year(1899) / 12 / (day < 60 ? 31 : 30)) + days(day));
  }
  // Serial 60 has no real date, so its weekday is fixed at 3, Wednesday in chrono's Sunday-first
  // encoding.
  const weekday wd = day == 60 ? weekday(3) : weekday(sys_days(ymd));
  const int64_t hour = secs / 3600, minute = secs / 60 % 60, second = secs % 60;

  std::string out;
  const std::vector<Token>& t = sec.tokens;
  // prevDate and nextDate find the nearest date or elapsed token on each side, ignoring literals
  // between them; they decide whether an m means minutes.
  auto prevDate = [&](size_t i) -> char {
    for (size_t j = i; j-- > 0;) {
      if (t[j].kind == Tok::kDate || t[j].kind == Tok::kElapsed) return t[j].text[0];
    }
    return 0;
  };
  auto nextDate = [&](size_t i) -> char {
    for (size_t j = i + 1; j < t.size(); ++j) {
      if (t[j].kind == Tok::kDate || t[j].kind == Tok::kElapsed) return t[j].text[0];
    }
    return 0;
  };
  for (size_t i = 0; i < t.size(); ++i) {
    const Token& k = t[i];
    const size_t n = k.text.size();
    switch (k.kind) {
      case Tok::kDate: {
        const char c = k.text[0];
        if (c == 'y') {
          const int y = static_cast<int>(ymd.year());
          out += n >= 3 ? std::to_string(y) : pad2(y % 100);
        } else if (c == 'm' && n <= 2 && (prevDate(i) == 'h' || nextDate(i) == 's')) {
          out += n == 2 ? pad2(minute) : std::to_string(minute);
        } else if (c == 'm') {
          const unsigned m = static_cast<unsigned>(ymd.month());
          const std::string name = kMonths[m - 1];
          // m is the month number, mm zero-padded, mmm the short name, mmmm the full name and five
          // or more the first letter.
          out += n == 1 ? std::to_string(m) : n == 2 ? pad2(m) : n == 3 ? name.substr(0, 3)
                 : n == 4 ? name : name.substr(0, 1);
        } else if (c == 'd') {
          const unsigned d = static_cast<unsigned>(ymd.day());
          const std::string name = kDays[wd.c_encoding()];
          // d and dd give the day of the month, ddd the short weekday name and four or more
          // letters the full name.
          out += n == 1 ? std::to_string(d) : n == 2 ? pad2(d) : n == 3 ? name.substr(0, 3) : name;
        } else if (c == 'h') {
          int64_t h = hour;
          // With AM/PM present hours run 1 to 12, so hour 0 shows as 12 and hour 13 as 1.
          if (sec.hasAmPm) h = h % 12 == 0 ? 12 : h % 12;
          out += n >= 2 ? pad2(h) : std::to_string(h);
        } else if (c == 's') {
          out += n >= 2 ? pad2(second) : std::to_string(second);
        }
        break;
      }
      // Elapsed units count from serial zero, days included: [h] for 1.5 days shows 36, padded to
      // the bracket's letter count.
      case Tok::kElapsed: {
        const int64_t all = day * 86400 + secs;
        const int64_t val = k.text[0] == 'h' ? all / 3600 : k.text[0] == 'm' ? all / 60 : all;
        std::string s = std::to_string(val);
        if (s.size() < n) s.insert(0, n - s.size(), '0');
        out += s;
        break;
      }
      case Tok::kAmPm: {
        const bool pm = hour >= 12;
        if (n == 5) {
          const bool lower = std::islower(static_cast<unsigned char>(k.text[0]));
          out += pm ? (lower ? "pm" : "PM") : (lower ? "am" : "AM");
        } else {
          // In the A/P form the letter shown is taken as written, index 0 before noon and index 2
          // after.
          out += pm ? k.text[2] : k.text[0];
        }
        break;
      }
      case Tok::kPoint:
        // A point after seconds prints the rounded sub-second ticks padded to the placeholder
        // count and swallows those placeholders; any other point is shown as is.
        if (subDigits > 0 && i > 0 && t[i - 1].kind != Tok::kLiteral) {
          std::string s = std::to_string(sub);
          if (static_cast<int>(s.size()) < subDigits) s.insert(0, static_cast<size_t>(subDigits) - s.size(), '0');
          out += "." + s;
          while (i + 1 < t.size() && t[i + 1].kind == Tok::kDigit) ++i;
        } else {
          out += ".";
        }
        break;
      case Tok::kGeneral:
        out += ShortestDecimal(v);
        break;
      case Tok::kText:
        break;
      // Remaining tokens, including literals, show their own text.
      default:
        out += k.text;
    }
  }
  return out;
}

}  // namespace

// Formats a finite value in its shortest round-trip digits: plain notation for decimal exponents
// from -7 to 20, otherwise scientific with at least two exponent digits; non-finite values get
// fixed words.
std::string ShortestDecimal(double v) {
  if (v == 0) return "0";
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
  const Digits d = decimalDigits(v);
  std::string out = v < 0 ? "-" : "";
  // 1e21 gives "1e+21" and 1.5e-8 gives "1.5e-08".
  if (d.exp >= 21 || d.exp < -7) {
    out += d.digits.substr(0, 1);
    if (d.digits.size() > 1) out += "." + d.digits.substr(1);
    out += (d.exp < 0 ? "e-" : "e+") + pad2(std::abs(d.exp));
    return out;
  }
  // 0.00012 (digits "12", exp -4) gives "0." plus three zeros plus "12".
  if (d.exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-d.exp - 1), '0') + d.digits;
  } else if (static_cast<size_t>(d.exp) + 1 >= d.digits.size()) {
    out += d.digits + std::string(static_cast<size_t>(d.exp) + 1 - d.digits.size(), '0');
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.exp) + 1) + "." +
           d.digits.substr(static_cast<size_t>(d.exp) + 1);
  }
  return out;
}

// The format codes of the built-in number format ids; ids not listed give "", which callers
// replace with General.
std::string_view BuiltinFormat(int64_t id) {
  switch (id) {
    case 0: return "General";
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 5: return "\"$\"#,##0_);(\"$\"#,##0)";
    case 6: return "\"$\"#,##0_);[Red](\"$\"#,##0)";
    case 7: return "\"$\"#,##0.00_);(\"$\"#,##0.00)";
    case 8: return "\"$\"#,##0.00_);[Red](\"$\"#,##0.00)";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?\?/?\?";
    case 14: return "mm-dd-yy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yy h:mm";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mmss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return "";
  }
}

// Renders a numeric cell value with a format code; text that is not wholly a finite number is
// returned unchanged.
std::string FormatValue(std::string_view value, std::string_view format_code, bool date1904) {
  double v = 0;
  const char* end = value.data() + value.size();
  auto r = std::from_chars(value.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(v)) return std::string(value);
  // Turns -0 into 0 so the zero branches below take it and no minus sign appears.
  if (v == 0) v = 0;  // no negative zero
  const std::vector<std::string_view> parts = splitSections(format_code);
  std::vector<Section> secs;
  for (std::string_view p : parts) secs.push_back(tokenize(p));
  for (const Section& s : secs) {
    // Conditions and fractions are not rendered: such cells show their General text.
    if (s.conditional || s.fraction) return ShortestDecimal(v);
  }
  const Section* sec = &secs[0];
  bool minus = false;
  // A negative value with a second section uses that section on its absolute value, so the
  // section's own text (such as parentheses) marks the sign.
  if (v < 0 && secs.size() >= 2) {
    sec = &secs[1];
    v = -v;
  } else if (v == 0 && secs.size() >= 3) {
    sec = &secs[2];
  } else if (v < 0) {
    minus = true;
    v = -v;
  }
  // An empty chosen section, as in "0;;", shows nothing.
  if (sec->tokens.empty()) return "";
  if (sec->tokens.size() == 1 && sec->tokens[0].kind == Tok::kGeneral) {
    return (minus ? "-" : "") + ShortestDecimal(v);
  }
  // A section holding only @ shows the number's General text.
  if (sec->tokens.size() == 1 && sec->tokens[0].kind == Tok::kText) {
    return (minus ? "-" : "") + ShortestDecimal(v);
  }
  if (sec->hasDate) {
    // No negative dates, none past 9999-12-31: such cells show their General text.
    if (minus) return ShortestDecimal(-v);
    // 2958466 is the first serial past 9999-12-31.
    if (v >= 2958466) return ShortestDecimal(v);
    return formatDateSection(*sec, v, date1904);
  }
  return formatNumberSection(*sec, v, minus);
}

// ---- the workbook ----

struct Workbook::Impl {
  std::string owned;  // the container's bytes when the workbook keeps them
  std::shared_ptr<const zip::Reader> zip;
  Limits limits;
  std::map<std::string, size_t, std::less<>> entries;       // part name -> entry
  std::map<std::string, size_t, std::less<>> lowerEntries;  // lower-cased part name -> entry
  std::vector<std::pair<std::string, std::string>> sheets;  // title, part name
  // Shared strings: their texts back to back, and where each one ends.
  std::string sharedText;
  // sharedEnds[i] is where string i ends in sharedText; ends 3, 3, 8 make string 1 empty and
  // string 2 the bytes 3 to 8.
  std::vector<uint32_t> sharedEnds;
  std::vector<NumberFormat> styles;  // per cellXfs index
  // Set from the workbook's date1904 property; selects the date system for date formats.
  bool date1904 = false;

  Result<std::string> readPart(std::string_view name) const;

  // The caller must keep i below sharedEnds.size(); string 0 starts at offset 0.
  std::string_view sharedString(size_t i) const {
    const uint32_t begin = i == 0 ? 0 : sharedEnds[i - 1];
    return std::string_view(sharedText).substr(begin, sharedEnds[i] - begin);
  }
};

namespace {

// The guest XML options (no DOCTYPE, only the predefined and numeric entities), keeping text that
// is only white space: a cell may hold just blanks.
constexpr unsigned kParseOptions = features::kGuestXMLParseOptions | pugi::parse_ws_pcdata;

// Parses in place: the document points into `text`, so the string must outlive the document and is
// changed by parsing.
Status loadXML(pugi::xml_document& doc, std::string& text, std::string_view part, uint64_t max) {
  if (text.size() > max) {
    return Errorf("xlsx: part %s of %d bytes exceeds the limit of %d bytes", part, text.size(), max);
  }
  pugi::xml_parse_result res =
      doc.load_buffer_inplace(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
  if (!res) {
    return Errorf("xlsx: %s: XML syntax error at offset %d: %s", part,
                  static_cast<int64_t>(res.offset), res.description());
  }
  return Ok();
}

// Drops any namespace prefix, so "x:sheet" and "sheet" both give "sheet".
std::string_view localName(const char* name) {
  std::string_view s(name);
  const size_t p = s.find(':');
  return p == std::string_view::npos ? s : s.substr(p + 1);
}

// The first element child with that local name, or a null node that later lookups also treat as
// empty.
pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
  }
  return {};
}

// The root element whatever its prefix.
pugi::xml_node root(const pugi::xml_document& doc, std::string_view name) { return child(doc, name); }

// An attribute by its local name; prefixed only when `prefixed` (r:id).
std::string_view attr(const pugi::xml_node& n, std::string_view name, bool prefixed = false) {
  // An attribute without a prefix is not matched by a prefixed lookup and the reverse, so "id"
  // never matches "r:id". An absent attribute gives an empty view.
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view full(a.name());
    const bool hasPrefix = full.find(':') != std::string_view::npos;
    if (hasPrefix == prefixed && localName(a.name()) == name) return a.value();
  }
  return {};
}

// The value of one hex digit, or -1 for any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Code points here come from four hex digits, so at most 0xFFFF and three bytes are needed.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Strings escape characters XML cannot hold as "_xHHHH_".
std::string unescapeXString(std::string s) {
  // Most strings have no escapes and are returned without rebuilding.
  if (s.find("_x") == std::string::npos) return s;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape is "_x" plus four hex digits plus "_": "_x000D_" becomes a carriage return.
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      uint32_t cp = 0;
      bool ok = true;
      for (size_t j = i + 2; j < i + 6; ++j) {
        const int h = hexValue(s[j]);
        // Any non-hex digit leaves the whole sequence as literal text.
        if (h < 0) ok = false;
        cp = cp * 16 + static_cast<uint32_t>(std::max(h, 0));
      }
      if (ok) {
        appendUTF8(out, cp);
        i += 6;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The folder of a part with its trailing slash, or "" for a part at the root.
std::string dirOf(std::string_view part) {
  const size_t p = part.rfind('/');
  return p == std::string_view::npos ? std::string() : std::string(part.substr(0, p + 1));
}

// A relationship target against the folder of its source part; "/x" is from the root.
std::string resolve(std::string_view base_dir, std::string_view target) {
  // From base "xl/worksheets/", "../media/a.png" resolves to "xl/media/a.png"; a leading slash
  // starts at the package root instead.
  std::string path = !target.empty() && target[0] == '/' ? std::string(target.substr(1))
                                                         : std::string(base_dir) + std::string(target);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string seg = path.substr(start, end - start);
    // ".." above the root is dropped; empty and "." segments are skipped.
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// In the list built by relationships, type also carries "#" and the relationship Id after it.
struct Relationship {
  std::string type;
  std::string target;  // resolved part name
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The whole string must be a decimal integer; an empty string or trailing text gives nullopt.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Style indexes outside the cellXfs list fall back to General, id 0.
NumberFormat styleFormat(const Workbook::Impl& wb, int64_t style) {
  if (style < 0 || static_cast<uint64_t>(style) >= wb.styles.size()) return {0, "General"};
  return wb.styles[static_cast<size_t>(style)];
}

std::string formatStyled(const Workbook::Impl& wb, std::string_view value, int64_t style) {
  const NumberFormat f = styleFormat(wb, style);
  // A General style shows the shortest decimal with -0 shown as "0"; a value that is not a finite
  // number is returned unchanged.
  if (f.id == 0 || ieq(f.code, "General")) {
    double v = 0;
    const char* end = value.data() + value.size();
    auto r = std::from_chars(value.data(), end, v);
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(v)) return std::string(value);
    return ShortestDecimal(v == 0 ? 0 : v);
  }
  return FormatValue(value, f.code, wb.date1904);
}

// Reads to the end of the element whose start tag `p` just gave.
Status skipElement(xml::Pull& p) {
  // The start tag already raised the depth, so reading stops once the depth drops back to the
  // parent's.
  const int depth = p.Depth() - 1;
  xml::Token t;
  // Stops early at end of input, so a truncated element ends the skip without an error here.
  while (p.Depth() > depth) {
    if (Status st = p.Next(t); !st) return st;
    if (t.kind == xml::Token::kEof) break;
  }
  return Ok();
}

// The text of the element whose start tag `p` just gave (its text children, decoded), read to
// its end.
Status readText(xml::Pull& p, std::string& out) {
  // Only text directly inside the element is collected; text of nested elements is read past.
  const int depth = p.Depth();
  xml::Token t;
  while (p.Depth() >= depth) {
    if (Status st = p.Next(t); !st) return st;
    if (t.kind == xml::Token::kEof) break;
    if (t.kind == xml::Token::kText && p.Depth() == depth) xml::AppendDecoded(out, t.text);
  }
  return Ok();
}

// The text of a shared-string item or an inline string whose start tag `p` just gave: its own
// <t> and those of its runs (phonetic runs left out), read to its end.
Status readStringItem(xml::Pull& p, std::string& out) {
  // Appends to `out`, and the whole of `out` is unescaped at the end, so callers pass an empty
  // string.
  const int depth = p.Depth();
  xml::Token t;
  while (true) {
    if (Status st = p.Next(t); !st) return st;
    // Leaving the item's depth means its end tag was read.
    if (t.kind == xml::Token::kEof || p.Depth() < depth) break;
    if (t.kind != xml::Token::kStart) continue;
    const std::string_view name = xml::LocalName(t.name);
    // Plain <t> children are read whole, and runs give only their first <t>; phonetic runs and any
    // other children are skipped.
    if (p.Depth() == depth + 1 && name == "t") {
      if (Status st = readText(p, out); !st) return st;
    } else if (p.Depth() == depth + 1 && name == "r") {
      bool first = true;  // only a run's first <t>
      while (p.Depth() > depth) {
        if (Status st = p.Next(t); !st) return st;
        if (t.kind == xml::Token::kEof) break;
        // Inside a run, only direct children are looked at; run properties and further <t>
        // elements are skipped.
        if (t.kind == xml::Token::kStart && p.Depth() == depth + 2) {
          if (first && xml::LocalName(t.name) == "t") {
            first = false;
            if (Status st = readText(p, out); !st) return st;
          } else if (Status st = skipElement(p); !st) {
            return st;
          }
        }
      }
    } else if (Status st = skipElement(p); !st) {
      return st;
    }
  }
  std::string text = unescapeXString(std::move(out));
  out = std::move(text);
  return Ok();
}

// Reads a sheet part's rows as they are asked for: the part is checked whole first (well-formed,
// a worksheet), then its rows are tokenized one at a time, so no more than the current row's
// cells is ever kept and a row past the format's limits is refused at the cell that passes them.
class SheetReader final : public Rows {
 public:
  // Holds the workbook Impl shared, so shared strings and styles stay valid while rows are read.
  SheetReader(std::shared_ptr<const Workbook::Impl> wb, std::string part)
      : wb_(std::move(wb)), part_(std::move(part)) {}

  // Walks the whole part once with a pull parser: an XML error anywhere fails the load before any
  // row is served. The offset of the first sheetData inside the first worksheet root is kept for
  // the row parser.
  Status Load(std::string xml) {
    xml_ = std::move(xml);
    const uint64_t max = wb_->limits.maxPartBytes;
    if (xml_.size() > max) {
      return Errorf("xlsx: part %s of %d bytes exceeds the limit of %d bytes", part_, xml_.size(), max);
    }
    // The sheet data of the first worksheet element.
    xml::Pull p(xml_, part_);
    xml::Token t;
    bool worksheet = false, inWorksheet = false;
    size_t data = std::string::npos;
    while (true) {
      if (Status st = p.Next(t); !st) return st;
      if (t.kind == xml::Token::kEof) break;
      if (t.kind == xml::Token::kStart) {
        // Only the first root element counts; a later top-level element is not a worksheet, and
        // inWorksheet goes false when the root closes.
        if (p.Depth() == 1 && !worksheet && xml::LocalName(t.name) == "worksheet") {
          worksheet = inWorksheet = true;
        } else if (p.Depth() == 2 && inWorksheet && data == std::string::npos &&
                   xml::LocalName(t.name) == "sheetData") {
          data = p.Offset();
        }
      } else if (t.kind == xml::Token::kEnd && p.Depth() == 0) {
        inWorksheet = false;
      }
    }
    // A worksheet with no sheetData is accepted and simply has no rows.
    if (!worksheet) return Errorf("xlsx: %s is not a worksheet", part_);
    if (data != std::string::npos) {
      // A second pull parser starts at the sheetData offset, so depth 1 is sheetData, 2 a row and
      // 3 a cell.
      rows_.emplace(xml_, part_, data);
      // Consumes the sheetData start tag so findRow can look for rows at depth 2.
      if (Status st = rows_->Next(t); !st) return st;  // <sheetData>
      if (Status st = findRow(); !st) return st;
    }
    return Ok();
  }

  // Returns each row number from 1 up in turn, rows the sheet leaves out included, and false once
  // no row element remains.
  Result<bool> Next() override {
    if (!haveRow_) {
      cells_.clear();
      return false;
    }
    // A row without an r attribute follows the last row element read, not the last number
    // returned.
    int64_t num = lastNode_ + 1;
    if (std::string_view r = xml::Attr(rowAttrs_, "r", scratch_); !r.empty()) {
      std::optional<int64_t> n = parseInt(r);
      if (!n || *n < 1) return Errorf("xlsx: %s: bad row number %q", part_, r);
      num = *n;
    }
    // Checked before order, so a number past the limit is reported as such even when it is also
    // out of order.
    if (num > kMaxRows) {
      return Errorf("xlsx: %s: row number %d exceeds the limit of %d rows", part_, num, kMaxRows);
    }
    // A duplicate row number counts as out of order.
    if (num <= current_) return Errorf("xlsx: %s: row %d out of order", part_, num);
    cells_.clear();
    // For row elements 1 and 4, calls return row 1 with cells, rows 2 and 3 empty, then row 4; the
    // pending row element stays unread meanwhile.
    if (num > current_ + 1) {  // a row the sheet leaves out
      ++current_;
      return true;
    }
    if (Status st = readCells(num); !st) return st.error();
    // lastNode_ moves only when a row element is read, so skipped gaps do not shift rows without
    // numbers.
    current_ = lastNode_ = num;
    if (Status st = findRow(); !st) return st.error();
    return true;
  }

  const std::vector<std::string>& Cells() const override { return cells_; }
  int64_t RowNumber() const override { return current_; }

 private:
  // Moves to the start tag of the next row of the sheet data, if any.
  Status findRow() {
    // haveRow_ stays false when the sheet data ends; the parser is then released.
    haveRow_ = false;
    xml::Token t;
    while (rows_) {
      if (Status st = rows_->Next(t); !st) return st;
      // Depth 0 after an end tag means sheetData itself closed.
      if (t.kind == xml::Token::kEof || (t.kind == xml::Token::kEnd && rows_->Depth() == 0)) {
        rows_.reset();
        break;
      }
      if (t.kind == xml::Token::kStart && rows_->Depth() == 2) {
        if (xml::LocalName(t.name) == "row") {
          haveRow_ = true;
          rowAttrs_ = t.attrs;
          break;
        }
        // Other elements directly in sheetData are skipped whole.
        if (Status st = skipElement(*rows_); !st) return st;
      }
    }
    return Ok();
  }

  // The cells of the row whose start tag was read last, to its end tag.
  Status readCells(int64_t rowNum) {
    xml::Pull& p = *rows_;
    // col is the last column filled, so a cell without r goes in the next column and the first
    // such cell in column 0.
    int64_t col = -1;
    xml::Token t;
    while (p.Depth() >= 2) {
      if (Status st = p.Next(t); !st) return st;
      if (t.kind == xml::Token::kEof) break;
      if (t.kind != xml::Token::kStart || p.Depth() != 3) continue;
      if (xml::LocalName(t.name) != "c") {
        if (Status st = skipElement(p); !st) return st;
        continue;
      }
      int64_t at = col + 1;
      if (std::string_view ref = xml::Attr(t.attrs, "r", scratch_); !ref.empty()) {
        Result<int64_t> parsed = column(ref);
        if (!parsed) return parsed.error();
        at = *parsed;
      }
      // The limit is checked before order; the message numbers columns from 1.
      if (at >= kMaxColumns) {
        return Errorf("xlsx: %s: column %d of row %d exceeds the limit of %d columns", part_,
                      at + 1, rowNum, kMaxColumns);
      }
      // Cells must move right: a repeated or earlier column fails the row.
      if (at <= col) return Errorf("xlsx: %s: cells of row %d out of order", part_, rowNum);
      col = at;
      Result<std::string> text = cellText(p, t.attrs);
      if (!text) return text.error();
      // Columns skipped before this cell are filled with empty strings: cells at A and C give "a",
      // "", "c".
      cells_.resize(static_cast<size_t>(col) + 1);
      cells_.back() = std::move(*text);
    }
    return Ok();
  }

  // "B3" -> 1.
  Result<int64_t> column(std::string_view ref) const {
    // Letters are case-insensitive, at most three of them, and must be followed by digits only;
    // the row digits are not checked against the row.
    int64_t n = 0;
    size_t i = 0;
    for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])); ++i) {
      if (i >= 3) {
        return Errorf("xlsx: %s: cell reference %q exceeds the limit of %d columns", part_, ref,
                      kMaxColumns);
      }
      // Base 26 with A as 1: "AB" gives 28, returned as 27 after the final minus one.
      n = n * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    }
    if (i == 0 || i == ref.size() ||
        !std::all_of(ref.begin() + static_cast<std::ptrdiff_t>(i), ref.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      return Errorf("xlsx: %s: bad cell reference %q", part_, ref);
    }
    return n - 1;
  }

  // The shown text of the cell whose start tag (with `attrs`) `p` just gave, read to its end.
  Result<std::string> cellText(xml::Pull& p, std::string_view attrs) {
    // The type is copied out because scratch is reused by the style lookup that follows.
    std::string scratch;
    const std::string t(xml::Attr(attrs, "t", scratch));
    int64_t style = 0;
    // An s attribute that is not an integer means style 0.
    if (std::string_view s = xml::Attr(attrs, "s", scratch); !s.empty()) style = parseInt(s).value_or(0);
    // The first <v> and the first <is> of the cell.
    std::string v, inlined;
    // Only the first <v> and the first <is> of a cell are read; later ones and any other children
    // are skipped.
    bool haveV = false, haveIs = false;
    const int depth = p.Depth();
    xml::Token tok;
    while (p.Depth() >= depth) {
      if (Status st = p.Next(tok); !st) return st.error();
      if (tok.kind == xml::Token::kEof) break;
      if (tok.kind != xml::Token::kStart || p.Depth() != depth + 1) continue;
      const std::string_view name = xml::LocalName(tok.name);
      Status st = Ok();
      if (name == "v" && !haveV) {
        haveV = true;
        st = readText(p, v);
      } else if (name == "is" && !haveIs) {
        haveIs = true;
        st = readStringItem(p, inlined);
      } else {
        st = skipElement(p);
      }
      if (!st) return st.error();
    }
    // Inline strings use <is> and ignore <v>.
    if (t == "inlineStr") return inlined;
    if (t == "s") {
      std::optional<int64_t> i = parseInt(v);
      // The index must name an existing shared string; an empty or non-numeric <v> fails too.
      if (!i || *i < 0 || static_cast<uint64_t>(*i) >= wb_->sharedEnds.size()) {
        return Errorf("xlsx: %s: shared string index %q out of range", part_, v);
      }
      return std::string(wb_->sharedString(static_cast<size_t>(*i)));
    }
    if (t == "b") {
      // Booleans show as TRUE or FALSE; other values are shown as written.
      if (v == "1" || v == "true") return std::string("TRUE");
      if (v == "0" || v == "false") return std::string("FALSE");
      return v;
    }
    // str is a formula's cached text and may hold _xHHHH_ escapes.
    if (t == "str") return unescapeXString(v);
    // Errors and ISO date texts are shown as written.
    if (t == "e" || t == "d") return v;
    if (v.empty()) return std::string();
    // Everything else is a number, shown through the cell's style format.
    return formatStyled(*wb_, v, style);
  }

  std::shared_ptr<const Workbook::Impl> wb_;
  std::string part_;
  std::string xml_;
  // Reset once the sheet data has ended.
  std::optional<xml::Pull> rows_;  // at the sheet data, while rows remain
  bool haveRow_ = false;
  // Kept from the row's start token until Next reads that row, which may take several calls when
  // rows are left out.
  std::string_view rowAttrs_;  // of the next row's start tag
  std::string scratch_;
  // The row number last returned; 0 before the first row.
  int64_t current_ = 0;
  int64_t lastNode_ = 0;
  std::vector<std::string> cells_;
};

// The shared strings part into `wb`, item by item, under the caps.
Status readSharedStrings(Workbook::Impl& wb, const std::string& text, std::string_view part) {
  // The size check comes before any parsing.
  const Limits& lim = wb.limits;
  if (text.size() > lim.maxPartBytes) {
    return Errorf("xlsx: part %s of %d bytes exceeds the limit of %d bytes", part, text.size(),
                  lim.maxPartBytes);
  }
  // Ends are stored as uint32, so the byte cap cannot exceed UINT32_MAX.
  const uint64_t maxBytes = std::min<uint64_t>(lim.maxSharedStringBytes, UINT32_MAX);
  xml::Pull p(text, part);
  xml::Token t;
  bool sst = false, inSst = false;
  std::string item;
  while (true) {
    if (Status st = p.Next(t); !st) return st;
    if (t.kind == xml::Token::kEof) break;
    // Closing the root ends the sst scope, so <si> elements after it are ignored.
    if (t.kind == xml::Token::kEnd && p.Depth() == 0) inSst = false;
    if (t.kind != xml::Token::kStart) continue;
    if (p.Depth() == 1 && !sst && xml::LocalName(t.name) == "sst") {
      sst = inSst = true;
      continue;
    }
    // Only <si> directly under the first sst root are items; other elements are passed over here.
    if (!inSst || p.Depth() != 2 || xml::LocalName(t.name) != "si") continue;
    item.clear();
    if (Status st = readStringItem(p, item); !st) return st;
    // Both caps are checked after the item is read and before it is appended, so the totals never
    // exceed them.
    if (wb.sharedEnds.size() >= lim.maxSharedStrings) {
      return Errorf("xlsx: shared strings exceed the limit of %d strings", lim.maxSharedStrings);
    }
    if (wb.sharedText.size() + item.size() > maxBytes) {
      return Errorf("xlsx: shared strings exceed the limit of %d bytes", maxBytes);
    }
    wb.sharedText += item;
    // Each end is the total length after appending, so strings are found by consecutive ends.
    wb.sharedEnds.push_back(static_cast<uint32_t>(wb.sharedText.size()));
  }
  // shrink_to_fit releases the growth slack once all items are in.
  wb.sharedText.shrink_to_fit();
  wb.sharedEnds.shrink_to_fit();
  return Ok();
}

}  // namespace

// Looks up the exact name first and falls back to a case-insensitive match; open and read failures
// are wrapped with the part name.
Result<std::string> Workbook::Impl::readPart(std::string_view name) const {
  auto it = entries.find(name);
  if (it == entries.end()) {
    it = lowerEntries.find(lower(name));
    if (it == lowerEntries.end()) return Errorf("xlsx: part %s not found", name);
  }
  Result<std::unique_ptr<zip::EntryStream>> s = zip->OpenEntry(it->second);
  if (!s) return Errorf("xlsx: part %s: %w", name, s.error());
  Result<std::string> text = zip::ReadAll(**s);
  if (!text) return Errorf("xlsx: part %s: %w", name, text.error());
  return text;
}

namespace {

// The relationships of `part` (its _rels/<name>.rels); none when that part is absent.
Result<std::vector<Relationship>> relationships(const Workbook::Impl& wb, std::string_view part) {
  // The part "xl/workbook.xml" reads "xl/_rels/workbook.xml.rels"; the package part "" reads
  // "_rels/.rels".
  const std::string dir = dirOf(part);
  const std::string relsName = dir + "_rels/" + std::string(part.substr(dir.size())) + ".rels";
  std::vector<Relationship> out;
  // A missing rels part means no relationships rather than an error.
  if (!wb.entries.contains(relsName) && !wb.lowerEntries.contains(lower(relsName))) return out;
  Result<std::string> text = wb.readPart(relsName);
  if (!text) return text.error();
  pugi::xml_document doc;
  if (Status st = loadXML(doc, *text, relsName, wb.limits.maxPartBytes); !st) return st.error();
  for (pugi::xml_node r = root(doc, "Relationships").first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || localName(r.name()) != "Relationship") continue;
    // External targets are not parts of the package and are skipped.
    if (attr(r, "TargetMode") == "External") continue;
    out.push_back({std::string(attr(r, "Type")), resolve(dir, attr(r, "Target"))});
    // The Id rides on the type after a '#' so idOf can find the relationship later.
    out.back().type += "#" + std::string(attr(r, "Id"));
  }
  return out;
}

// Matches the last path segment of the type URI before the '#', so "sharedStrings" matches
// ".../sharedStrings#rId3".
bool typeIs(const Relationship& r, std::string_view kind) {
  const std::string_view type = std::string_view(r.type).substr(0, r.type.rfind('#'));
  return type.ends_with('/' + std::string(kind));
}
// The text after the last '#', which relationships set to the Id.
std::string_view idOf(const Relationship& r) {
  return std::string_view(r.type).substr(r.type.rfind('#') + 1);
}

}  // namespace

namespace {
Result<std::shared_ptr<const Workbook>> openWith(std::shared_ptr<Workbook::Impl> impl,
                                                 std::string_view data, Limits limits);
}  // namespace

// The bytes are moved into the Impl before the view is taken, so the view refers to storage that
// lives as long as the Impl.
Result<std::shared_ptr<const Workbook>> Workbook::Open(std::string&& data, Limits limits) {
  auto impl = std::make_shared<Impl>();
  impl->owned = std::move(data);
  const std::string_view view = impl->owned;
  return openWith(std::move(impl), view, limits);
}

Result<std::shared_ptr<const Workbook>> Workbook::Open(std::string_view data, Limits limits) {
  return openWith(std::make_shared<Impl>(), data, limits);
}

namespace {
// The Limits map onto the zip reader's caps, so entry count and sizes are bounded before any part
// is read.
Result<std::shared_ptr<const Workbook>> openWith(std::shared_ptr<Workbook::Impl> impl,
                                                 std::string_view data, Limits limits) {
  impl->limits = limits;
  zip::Limits zl;
  zl.maxEntries = limits.maxEntries;
  zl.maxEntryBytes = limits.maxPartBytes;
  zl.maxTotalBytes = limits.maxWorkbookBytes;
  auto z = zip::Reader::Open(data, zl);
  if (!z) return Errorf("xlsx: %w", z.error());
  impl->zip = std::move(*z);
  const std::vector<zip::Entry>& entries = impl->zip->Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string name = entries[i].name;
    // Entry names are stored without a leading slash, matching resolved targets; in lowerEntries a
    // later entry with the same lower-cased name replaces an earlier one.
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    impl->lowerEntries[lower(name)] = i;
    impl->entries[std::move(name)] = i;
  }

  // The workbook part: named by the package relationships, else the usual place.
  std::string wbPart = "xl/workbook.xml";
  {
    // The first officeDocument relationship of the package names the workbook part; without one
    // "xl/workbook.xml" is used.
    Result<std::vector<Relationship>> rels = relationships(*impl, "");
    if (!rels) return rels.error();
    for (const Relationship& r : *rels) {
      if (typeIs(r, "officeDocument")) {
        wbPart = r.target;
        break;
      }
    }
  }
  Result<std::string> wbText = impl->readPart(wbPart);
  if (!wbText) return wbText.error();
  Result<std::vector<Relationship>> rels = relationships(*impl, wbPart);
  if (!rels) return rels.error();

  pugi::xml_document wbDoc;
  if (Status st = loadXML(wbDoc, *wbText, wbPart, limits.maxPartBytes); !st) return st.error();
  pugi::xml_node wb = root(wbDoc, "workbook");
  if (!wb) return Errorf("xlsx: %s is not a workbook", wbPart);
  // date1904 is on only for "1" or "true".
  if (pugi::xml_node pr = child(wb, "workbookPr")) {
    const std::string_view d = attr(pr, "date1904");
    impl->date1904 = d == "1" || d == "true";
  }
  for (pugi::xml_node s = child(wb, "sheets").first_child(); s; s = s.next_sibling()) {
    if (s.type() != pugi::node_element || localName(s.name()) != "sheet") continue;
    // Sheets link to parts through their r:id; a sheet with no matching relationship keeps an
    // empty part, which SheetRows reports.
    const std::string_view id = attr(s, "id", true);
    std::string part;
    // The loop does not stop at a match, so the last relationship with that Id wins.
    for (const Relationship& r : *rels) {
      if (idOf(r) == id) part = r.target;
    }
    // Sheets are kept in workbook order; SheetNames and SheetRows rely on that order.
    impl->sheets.emplace_back(std::string(attr(s, "name")), std::move(part));
  }

  // Shared strings and styles are loaded for each relationship of those types.
  for (const Relationship& r : *rels) {
    if (typeIs(r, "sharedStrings")) {
      Result<std::string> text = impl->readPart(r.target);
      if (!text) return text.error();
      if (Status st = readSharedStrings(*impl, *text, r.target); !st) return st.error();
    } else if (typeIs(r, "styles")) {
      Result<std::string> text = impl->readPart(r.target);
      if (!text) return text.error();
      pugi::xml_document doc;
      if (Status st = loadXML(doc, *text, r.target, limits.maxPartBytes); !st) return st.error();
      pugi::xml_node ss = root(doc, "styleSheet");
      // Custom formats from numFmts, keyed by id; an entry whose id is not an integer is ignored.
      std::map<int64_t, std::string> custom;
      for (pugi::xml_node f = child(ss, "numFmts").first_child(); f; f = f.next_sibling()) {
        if (f.type() != pugi::node_element || localName(f.name()) != "numFmt") continue;
        if (std::optional<int64_t> id = parseInt(attr(f, "numFmtId"))) {
          custom[*id] = std::string(attr(f, "formatCode"));
        }
      }
      // Each xf in cellXfs becomes one NumberFormat in document order, so a cell's s attribute
      // indexes this list directly.
      for (pugi::xml_node x = child(ss, "cellXfs").first_child(); x; x = x.next_sibling()) {
        if (x.type() != pugi::node_element || localName(x.name()) != "xf") continue;
        NumberFormat nf;
        nf.id = parseInt(attr(x, "numFmtId")).value_or(0);
        auto it = custom.find(nf.id);
        // A custom code takes precedence over the built-in one for the same id; an unknown id and
        // an empty code both end as "General".
        nf.code = it != custom.end() ? it->second : std::string(BuiltinFormat(nf.id));
        if (nf.code.empty()) nf.code = "General";
        impl->styles.push_back(std::move(nf));
      }
    }
  }

  return Workbook::FromImpl(std::move(impl));
}
}  // namespace

// The Impl is shared, so readers from SheetRows keep it alive after the Workbook goes.
std::shared_ptr<const Workbook> Workbook::FromImpl(std::shared_ptr<const Impl> impl) {
  auto book = std::make_shared<Workbook>();
  book->impl_ = std::move(impl);
  return book;
}

std::vector<std::string> Workbook::SheetNames() const {
  std::vector<std::string> out;
  for (const auto& [name, part] : impl_->sheets) out.push_back(name);
  return out;
}

// The first sheet with that exact title is used; its part is read and checked whole before any row
// is returned.
Result<std::unique_ptr<Rows>> Workbook::SheetRows(std::string_view name) const {
  for (const auto& [title, part] : impl_->sheets) {
    if (title != name) continue;
    if (part.empty()) return Errorf("xlsx: sheet %q has no part", name);
    Result<std::string> xml = impl_->readPart(part);
    if (!xml) return xml.error();
    auto rows = std::make_unique<SheetReader>(impl_, part);
    if (Status st = rows->Load(std::move(*xml)); !st) return st.error();
    return std::unique_ptr<Rows>(std::move(rows));
  }
  return Errorf("xlsx: sheet %q does not exist", name);
}

NumberFormat Workbook::StyleFormat(int64_t style) const { return styleFormat(*impl_, style); }

std::string Workbook::FormatNumber(std::string_view value, int64_t style) const {
  return formatStyled(*impl_, value, style);
}

}  // namespace kavet::xlsx
