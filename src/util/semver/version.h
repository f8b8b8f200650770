// Software versions in the lenient form the program reads everywhere: an optional "v", one or
// more dot-separated numbers (padded with zero segments to at least three), an optional
// pre-release part and optional build metadata ("1.2", "v6.3.14-alpha+42", "22.04").
// `Original` keeps the text as parsed; `String` gives the normalised text ("22.4.0").
// Values are immutable plain data, safe to copy and share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavet::semver {

class Version {
 public:
  static constexpr const char* kGoTypeName = "version.Version";

  Version() = default;  // 0.0.0

  const std::vector<int64_t>& Segments() const { return segments_; }
  const std::string& Prerelease() const { return pre_; }
  const std::string& Metadata() const { return metadata_; }
  // The text this version was parsed from.
  const std::string& Original() const { return original_; }
  // The numbers joined by "." (at least three), then "-pre" and "+metadata" when present.
  std::string String() const;

  // -1, 0 or 1: by segments (missing ones count as zero), then by pre-release (a version
  // without one is greater). Metadata does not count.
  int Compare(const Version& other) const;
  bool Equal(const Version& other) const { return Compare(other) == 0; }
  bool LessThan(const Version& other) const { return Compare(other) < 0; }
  bool GreaterThan(const Version& other) const { return Compare(other) > 0; }

  friend bool operator==(const Version& a, const Version& b) { return a.Equal(b); }

 private:
  friend Result<Version> NewVersion(std::string_view v);

  std::vector<int64_t> segments_{0, 0, 0};
  std::string pre_;
  std::string metadata_;
  std::string original_;
};

// Parses the whole text (nothing else around it, not even blanks). Errors:
// "Malformed version: <text>" or "Error parsing version: <number parse error>".
Result<Version> NewVersion(std::string_view v);

// Comparisons that must all hold, written as comma-separated "OP VERSION" terms (">= 2.4, < 2.5";
// OP is one of = != > < >= <=, "=" when left out). A version with a pre-release part satisfies
// no ordering comparison against a plain version. Immutable once parsed.
class Constraints {
 public:
  struct Term {
    std::string op;
    Version version;
  };

  bool Check(const Version& v) const;
  // The terms as parsed, normalised: ">= 2.4.0, < 2.5.0".
  std::string String() const;
  const std::vector<Term>& Terms() const { return terms_; }

 private:
  friend Result<Constraints> NewConstraint(std::string_view text);
  std::vector<Term> terms_;
};

// Errors: "Malformed constraint: <term>" for a term that is not OP VERSION.
Result<Constraints> NewConstraint(std::string_view text);

// Stored form: the normalised text; decoding parses it.
void EncodeJSON(JsonWriter& w, const Version& v);
Status DecodeJSON(JsonReader& r, Version& v);

}  // namespace kavet::semver
