// Text primitives of the artifact parsers, with the rules of the readers the guest outputs were
// first parsed with: a line scanner that gives up on over-long lines, splitting at a pattern into
// at most N parts, splitting into fields, and floating-point conversion with its error texts.
// Bytes that are not UTF-8 pass through unchanged. Stateless and reentrant.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "featureextractors/bash/artifacts/budget.h"

namespace re2 {
class RE2;
}

namespace kavet::artifacts::textscan {

// A line whose bytes before its line feed reach this size ends the reading.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Calls fn(line) for each line of content, split at line feeds, with one carriage return
// before each dropped; an empty text after the last line feed is no line. fn returns false to
// stop. A line of kMaxLineBytes or more ends the scan without calling fn for it, as does a line
// past the thread's parse budget (budget.h). Returns false when the scan ended at such a line.
template <bool kCharge = true, class F>
bool ScanLines(std::string_view content, F&& fn) {
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    size_t end = nl == std::string_view::npos ? content.size() : nl;
    std::string_view line = content.substr(pos, end - pos);
    if (line.size() >= kMaxLineBytes) return false;
    if constexpr (kCharge) {
      if (!ChargeLine(line)) return false;  // past the parse's budget: its step fails the input
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return true;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return true;
}

// ScanLines' lines, no more than max of them, without charging the budget: for a first look at
// content that a charged scan then reads (max from LineCountHint keeps it within the budget).
template <class F>
void PeekLines(std::string_view content, size_t max, F&& fn) {
  size_t seen = 0;
  ScanLines<false>(content, [&](std::string_view line) { return seen++ < max && fn(line); });
}

// How many lines ScanLines may hand its fn for content, at most: its lines, but no more than
// the thread's parse budget (or a fresh one) lets through. For reserving a parser's records up
// front, so that a long listing is not copied as its vector doubles.
size_t LineCountHint(std::string_view content);

// Splits s at the matches of re (a pattern that never matches the empty text) into at most n
// parts (all of them when n < 0), the last part keeping the rest of s. An empty s gives one
// empty part; n == 0 gives none.
std::vector<std::string_view> SplitN(const re2::RE2& re, std::string_view s, int n);

// SplitN at runs of the pattern "\s+" (tab, line feed, form feed, carriage return and space),
// without the pattern engine, into out (cleared first).
void SplitSpaceN(std::string_view s, int n, std::vector<std::string_view>& out);
std::vector<std::string_view> SplitSpaceN(std::string_view s, int n);

// The parts of s between runs of white space (Unicode's White_Space), none empty.
std::vector<std::string_view> Fields(std::string_view s);

// The first parts of Fields(s), at most max of them, into out (cleared first).
void FieldsN(std::string_view s, size_t max, std::vector<std::string_view>& out);

// s as a 64-bit float: decimal with optional sign and exponent, or "inf", "infinity", "nan" in
// any case. Errors read `strconv.ParseFloat: parsing "x": invalid syntax` (or "value out of
// range" for magnitudes beyond the float's range).
Result<double> ParseFloat(std::string_view s);

}  // namespace kavet::artifacts::textscan
