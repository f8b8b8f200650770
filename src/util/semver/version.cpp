/*
 * Parses lenient version text with one anchored regular expression into numeric segments, a
 * pre-release part and build metadata, orders versions, and checks comma-separated constraint
 * lists against them. NewVersion is the only code here that fills a Version's private fields.
 * Compare orders by segments and then by pre-release through ComparePrereleases and ComparePart,
 * which reuse ParseInt64 to tell numeric parts from lettered ones. JSON stores String(), so
 * decoding runs the text through NewVersion again.
 */
#include "util/semver/version.h"

#include <re2/re2.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"

namespace kavet::semver {
namespace {

const RE2& VersionRegexp() {
  // Built once on first call and shared after. After a "-" the pre-release may start with a digit
  // ("1.2.3-4.x"), while one starting with a letter may leave out the dash ("1.0beta"); metadata
  // follows a "+". With ^, $ and FullMatch, any text around the version fails.
  static const RE2 re(
      "^v?([0-9]+(\\.[0-9]+)*?)"
      "(-([0-9]+[0-9A-Za-z\\-~]*(\\.[0-9A-Za-z\\-~]+)*)|"
      "(-?([A-Za-z\\-~]+[0-9A-Za-z\\-~]*(\\.[0-9A-Za-z\\-~]+)*)))?"
      "(\\+([0-9A-Za-z\\-~]+(\\.[0-9A-Za-z\\-~]+)*))??$");
  return re;
}

// A decimal int64 with an optional sign, as the version numbers and pre-release parts are read.
bool ParseInt64(std::string_view s, int64_t& out, std::string* err) {
  std::string text(s);
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Empty text or a lone sign has no digits and counts as not a number; ComparePart relies on this
  // for the empty part that pads a shorter pre-release.
  bool digits = i < text.size();
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') digits = false;
  }
  if (!digits) {
    if (err) *err = Sprintf("strconv.ParseInt: parsing %s: invalid syntax", Quote(text));
    return false;
  }
  // strtoll leaves errno alone on success, so it is cleared first; ERANGE then means the value did
  // not fit, as for "99999999999999999999".
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    if (err) *err = Sprintf("strconv.ParseInt: parsing %s: value out of range", Quote(text));
    return false;
  }
  out = v;
  return true;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// An empty part (past the end of the shorter list) ranks below a numeric part and above a lettered
// one, and a numeric part ranks below any lettered one. Two lettered parts go by byte order, two
// numeric parts by value, so "2" < "10" although "2" > "10" as text.
int ComparePart(std::string_view self, std::string_view other) {
  if (self == other) return 0;
  int64_t self_int = 0, other_int = 0;
  bool self_numeric = ParseInt64(self, self_int, nullptr);
  bool other_numeric = ParseInt64(other, other_int, nullptr);
  if (self.empty()) return other_numeric ? -1 : 1;
  if (other.empty()) return self_numeric ? 1 : -1;
  if (self_numeric && !other_numeric) return -1;
  if (!self_numeric && other_numeric) return 1;
  if (!self_numeric && !other_numeric && self > other) return 1;
  if (self_int > other_int) return 1;
  return -1;
}

// Walks to the longer list's length, padding the shorter with empty parts; the first part that
// differs decides, so "alpha.2" vs "alpha.10" gives -1.
int ComparePrereleases(std::string_view self, std::string_view other) {
  if (self == other) return 0;
  auto a = Split(self, '.');
  auto b = Split(other, '.');
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    std::string_view pa = i < a.size() ? a[i] : std::string_view();
    std::string_view pb = i < b.size() ? b[i] : std::string_view();
    int c = ComparePart(pa, pb);
    if (c != 0) return c;
  }
  return 0;
}

bool AllZero(const std::vector<int64_t>& s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] != 0) return false;
  }
  return true;
}

}  // namespace

Result<Version> NewVersion(std::string_view v) {
  re2::StringPiece numbers, pre_numeric, pre_text, metadata;
  // Groups: 1 numbers, 4 numeric pre-release, 7 lettered pre-release, 10 metadata.
  if (!RE2::FullMatch(re2::StringPiece(v.data(), v.size()), VersionRegexp(), &numbers, nullptr,
                      nullptr, &pre_numeric, nullptr, nullptr, &pre_text, nullptr, nullptr,
                      &metadata)) {
    return Errorf("Malformed version: %s", v);
  }
  Version out;
  // A default Version holds {0, 0, 0}; cleared so the parsed numbers are not appended after those.
  out.segments_.clear();
  for (std::string_view part : Split(std::string_view(numbers.data(), numbers.size()), '.')) {
    int64_t n = 0;
    std::string err;
    if (!ParseInt64(part, n, &err)) return Errorf("Error parsing version: %s", err);
    out.segments_.push_back(n);
  }
  while (out.segments_.size() < 3) out.segments_.push_back(0);
  out.pre_ = std::string(pre_text.data(), pre_text.size());
  // At most one of the two pre-release groups matches and an unmatched group is empty, so the
  // lettered one is used when present and the numeric one otherwise.
  if (out.pre_.empty()) out.pre_ = std::string(pre_numeric.data(), pre_numeric.size());
  out.metadata_ = std::string(metadata.data(), metadata.size());
  out.original_ = std::string(v);
  return out;
}

// Rebuilt from the parsed parts, not from Original: "22.04" gives "22.4.0" and "1.0beta" gains its
// dash as "1.0.0-beta".
std::string Version::String() const {
  std::string s;
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (i) s += '.';
    s += std::to_string(segments_[i]);
  }
  if (!pre_.empty()) {
    s += '-';
    s += pre_;
  }
  if (!metadata_.empty()) {
    s += '+';
    s += metadata_;
  }
  return s;
}

int Version::Compare(const Version& other) const {
  if (String() == other.String()) return 0;
  const auto& a = segments_;
  const auto& b = other.segments_;
  if (a == b) {
    if (pre_.empty() && other.pre_.empty()) return 0;
    if (pre_.empty()) return 1;
    if (other.pre_.empty()) return -1;
    return ComparePrereleases(pre_, other.pre_);
  }
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (i >= a.size()) return AllZero(b, i) ? 0 : -1;
    if (i >= b.size()) return AllZero(a, i) ? 0 : 1;
    if (a[i] == b[i]) continue;
    return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Constraints> NewConstraint(std::string_view text) {
  // Two-character operators come before their one-character prefixes, so ">=2.4" is not read as
  // ">" and "=2.4"; with no operator the term keeps "=".
  static constexpr std::string_view kOps[] = {">=", "<=", "!=", ">", "<", "="};
  Constraints out;
  for (std::string_view raw : Split(text, ',')) {
    const std::string_view term = TrimBlanks(raw);
    std::string_view rest = term;
    std::string op = "=";
    for (std::string_view candidate : kOps) {
      if (rest.starts_with(candidate)) {
        op = std::string(candidate);
        rest.remove_prefix(candidate.size());
        break;
      }
    }
    rest = TrimBlanks(rest);
    auto v = NewVersion(rest);
    // The message names the trimmed term: for "<<2.5", "<" is taken as the operator, "<2.5" fails
    // NewVersion, and "<<2.5" is reported.
    if (rest.empty() || !v) return Errorf("Malformed constraint: %s", term);
    out.terms_.push_back({std::move(op), std::move(*v)});
  }
  return out;
}

bool Constraints::Check(const Version& v) const {
  for (const Term& t : terms_) {
    const int c = v.Compare(t.version);
    bool ok = false;
    if (t.op == "=") {
      ok = c == 0;
    } else if (t.op == "!=") {
      ok = c != 0;
    } else {
      // A pre-release is no step on a plain version's scale: "2.4.1-beta" is neither inside
      // nor outside ">= 2.4, < 2.5".
      if (!v.Prerelease().empty() && t.version.Prerelease().empty()) return false;
      if (t.op == ">") ok = c > 0;
      else if (t.op == "<") ok = c < 0;
      else if (t.op == ">=") ok = c >= 0;
      else ok = c <= 0;  // "<="
    }
    if (!ok) return false;
  }
  return true;
}

std::string Constraints::String() const {
  std::string out;
  for (const Term& t : terms_) {
    if (!out.empty()) out += ", ";
    out += t.op + " " + t.version.String();
  }
  return out;
}

void EncodeJSON(JsonWriter& w, const Version& v) { w.String(v.String()); }

Status DecodeJSON(JsonReader& r, Version& v) {
  // When ConsumeNull reports true, v is left as it was and the decode succeeds.
  if (r.ConsumeNull()) return Ok();
  std::string text;
  r.Read(text);
  if (r.Err()) return r.Err();
  auto parsed = NewVersion(text);
  if (!parsed) return parsed.error();
  v = std::move(*parsed);
  return Ok();
}

}  // namespace kavet::semver
