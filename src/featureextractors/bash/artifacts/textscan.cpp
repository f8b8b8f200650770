/*
 * Splits text and parses numbers for the artifact parsers. LineCountHint caps a line count by what
 * the current parse budget can still pay for. SplitN and SplitSpaceN cut around separator matches,
 * keep empty edge parts and stop at n parts. FieldsN splits on runs of ASCII or Unicode space and
 * never yields an empty field. ParseFloat checks decimal syntax itself, accepts inf, infinity and
 * unsigned nan, and builds its error texts in the strconv.ParseFloat form.
 */
#include "featureextractors/bash/artifacts/textscan.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kavet::artifacts::textscan {

// Line feeds plus one for a last line without one, so a\nb and a\nb\n both count 2.
size_t LineCountHint(std::string_view content) {
  size_t lines = static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
  if (!content.empty() && content.back() != '\n') ++lines;
  const ParseBudget* budget = CurrentBudget();
  const int64_t left = budget != nullptr ? budget->Left() : ParseBudget::kLimit;
  // A line is charged at least kBytesPerLine before it is handed on.
  const size_t allowed = static_cast<size_t>(std::max<int64_t>(left, 0) / ParseBudget::kBytesPerLine);
  return std::min(lines, allowed);
}

// n == 0 gives nothing and an empty s gives one empty part. n < 0 takes every part, and n > 0
// gives at most n parts, the last holding the rest unsplit.
std::vector<std::string_view> SplitN(const re2::RE2& re, std::string_view s, int n) {
  std::vector<std::string_view> out;
  if (n == 0) return out;
  if (s.empty()) {
    out.emplace_back();
    return out;
  }
  const re2::StringPiece text(s.data(), s.size());
  size_t beg = 0;
  size_t end = 0;
  size_t pos = 0;
  int matches = 0;
  while (pos <= s.size() && (n < 0 || matches < n)) {
    re2::StringPiece m;
    if (!re.Match(text, pos, s.size(), re2::RE2::UNANCHORED, &m, 1)) break;
    ++matches;
    const size_t mstart = static_cast<size_t>(m.data() - s.data());
    const size_t mend = mstart + m.size();
    // Once n-1 parts are taken, the loop stops before cutting, so the text from beg on becomes the
    // last part.
    if (n > 0 && out.size() == static_cast<size_t>(n - 1)) break;
    end = mstart;
    if (mend != 0) out.push_back(s.substr(beg, end - beg));
    beg = mend;
    // The patterns used here never match the empty text; step on anyway so a loop cannot stall.
    pos = m.empty() ? mend + 1 : mend;
  }
  // With no match, end is still 0 and the whole of s is the only part.
  if (end != s.size()) out.push_back(s.substr(beg));
  return out;
}

namespace {

bool isPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

// For example, "a  b c" with n = 2 gives a and "b c"; a leading space gives an empty first part
// and a trailing space an empty last part. Vertical tab is not a separator here.
void SplitSpaceN(std::string_view s, int n, std::vector<std::string_view>& out) {
  // The steps of SplitN, with each match found by scanning for the next run of spaces.
  out.clear();
  if (n == 0) return;
  if (s.empty()) {
    out.emplace_back();
    return;
  }
  const size_t len = s.size();
  size_t beg = 0;
  size_t end = 0;
  size_t pos = 0;
  int matches = 0;
  while (n < 0 || matches < n) {
    size_t mstart = pos;
    while (mstart < len && !isPatternSpace(s[mstart])) ++mstart;
    if (mstart >= len) break;
    size_t mend = mstart + 1;
    while (mend < len && isPatternSpace(s[mend])) ++mend;
    ++matches;
    if (n > 0 && out.size() == static_cast<size_t>(n - 1)) break;
    end = mstart;
    out.push_back(s.substr(beg, end - beg));
    beg = mend;
    pos = mend;
  }
  if (end != len) out.push_back(s.substr(beg));
}

std::vector<std::string_view> SplitSpaceN(std::string_view s, int n) {
  std::vector<std::string_view> out;
  SplitSpaceN(s, n, out);
  return out;
}

// Unlike SplitSpaceN, runs of space never make empty fields, and text after the max-th field is
// dropped: "a b c" with max 2 gives a and b.
void FieldsN(std::string_view s, size_t max, std::vector<std::string_view>& out) {
  out.clear();
  if (max == 0) return;
  const char* p = s.data();
  const char* const e = s.data() + s.size();
  const char* start = nullptr;
  while (p < e) {
    bool space;
    int len = 1;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      space = c == ' ' || (c >= '\t' && c <= '\r');
    } else {
      // A negative rune is treated as field text, and p moves on by the length DecodeRune reports.
      auto [r, n] = utf8::DecodeRune(p, e);
      space = r >= 0 && IsSpaceRune(r);
      len = n;
    }
    if (space && start != nullptr) {
      out.emplace_back(start, static_cast<size_t>(p - start));
      start = nullptr;
      if (out.size() == max) return;
    } else if (!space && start == nullptr) {
      start = p;
    }
    p += len;
  }
  if (start != nullptr && out.size() < max) out.emplace_back(start, static_cast<size_t>(e - start));
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // size_t(-1) is the largest size_t, so no limit stops the split.
  FieldsN(s, static_cast<size_t>(-1), out);
  return out;
}

namespace {

// Only a is folded, so b must already be lower case, as the literals passed to it are.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// digits [. digits] [(e|E) [sign] digits], at least one mantissa digit.
bool IsDecimalSyntax(std::string_view s) {
  size_t i = 0;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // A lone dot or an empty text has no mantissa digit and fails; .5 and 5. both pass.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    // An e without digits, as in 1e or 1e+, fails.
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

// The sign is removed first and applied at the end, so -0 gives negative zero. inf and infinity
// match in any case with either sign, while nan is accepted only without a sign.
Result<double> ParseFloat(std::string_view s) {
  auto fail = [&](const char* why) -> Result<double> {
    return Errorf("strconv.ParseFloat: parsing %s: %s", Quote(s), why);
  };
  std::string_view body = s;
  bool neg = false;
  bool signed_ = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    signed_ = true;
    body.remove_prefix(1);
  }
  if (EqualFoldASCII(body, "inf") || EqualFoldASCII(body, "infinity")) {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  if (!signed_ && EqualFoldASCII(body, "nan")) return std::nan("");
  if (!IsDecimalSyntax(body)) return fail("invalid syntax");
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow rounds to zero (or a subnormal) as the reference does.
    std::string copy(body);
    // The copy gives strtod a NUL-terminated text. 1e400 reads as infinity and fails as out of
    // range, while 1e-400 reads as 0 and is returned.
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return fail("value out of range");
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return fail("invalid syntax");
  }
  return neg ? -v : v;
}

}  // namespace kavet::artifacts::textscan
