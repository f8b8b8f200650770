// The rule catalogue of the fit assessment: migration journeys, rule categories and rules, built
// into the program as three gzip-compressed JSON documents and decoded once at start-up
// (Register, called first by the start-up registration). Everything here is read-only after
// start-up and may then be read from any thread without locks; Load replaces the catalogue and
// is for start-up and tests only. Unknown journey codes and categories give empty values.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sorvicontracts/types.h"

namespace kavet::rules {

// A journey code such as "A1" or "C2". The methods look the code up in the catalogue.
class Journey {
 public:
  Journey() = default;
  Journey(std::string code) : code_(std::move(code)) {}  // NOLINT: a code is a journey
  Journey(std::string_view code) : code_(code) {}        // NOLINT
  Journey(const char* code) : code_(code) {}             // NOLINT

  const std::string& String() const { return code_; }
  bool empty() const { return code_.empty(); }

  // The journey record's fields ("" / empty / 0 for a code the catalogue does not know).
  std::string Name() const;  // the full name
  std::string Description() const;
  std::vector<std::string> SourcePlatforms() const;
  std::string Target() const;
  std::vector<std::string> TargetPlatforms() const;
  sorvicontracts::AssetType AssetType() const;
  int8_t Rank() const;

  friend bool operator==(const Journey&, const Journey&) = default;
  friend auto operator<=>(const Journey&, const Journey&) = default;

 private:
  std::string code_;
};

using Journeys = std::vector<Journey>;
using JourneyTarget = std::string;   // "hvx", "selk", "containerize", "wyn"
using TargetPlatform = std::string;  // "vclp", "wyn", "containers", or "all"
using SourcePlatform = std::string;  // "vmware", "aws", "azure", "vclp"

// A three-letter rule category code.
class Category {
 public:
  Category() = default;
  Category(std::string code) : code_(std::move(code)) {}  // NOLINT
  Category(std::string_view code) : code_(code) {}        // NOLINT
  Category(const char* code) : code_(code) {}             // NOLINT

  const std::string& String() const { return code_; }
  // The display name; "" for an unknown code.
  std::string Name() const;

  friend bool operator==(const Category&, const Category&) = default;
  friend auto operator<=>(const Category&, const Category&) = default;

 private:
  std::string code_;
};

// The guest family a rule is written for: NA (any guest), Linux or Windows.
class OSFamily {
 public:
  constexpr OSFamily() = default;
  constexpr explicit OSFamily(int v) : v_(v) {}
  constexpr int Value() const { return v_; }
  // "N", "L", "W" / "N/A", "Linux", "Windows"; "" for any other value.
  std::string_view ID() const;
  std::string_view Name() const;

  friend constexpr bool operator==(OSFamily, OSFamily) = default;
  friend constexpr auto operator<=>(OSFamily, OSFamily) = default;

 private:
  int v_ = 0;
};
inline constexpr OSFamily NA{0};
inline constexpr OSFamily Linux{1};
inline constexpr OSFamily Windows{2};

// 1 (mildest) to 5 (no fit); 6 means the data needed to decide was missing.
using Severity = unsigned int;
inline constexpr Severity InsufficientData = 6;

// "implemented" (evaluated), "pending" or "deprecated" (never evaluated).
using Status = std::string;
inline constexpr std::string_view kStatusImplemented = "implemented";

// Journey code, OS letter, "-", category, "-", index: "A1N-FIT-1", "A10N-APP-2".
using RuleID = std::string;

struct Rule {
  rules::Journey Journey;
  OSFamily OS;
  rules::Category Category;
  uint64_t Index = 0;
  std::string TestedFeature;
  rules::Severity Severity = 0;
  std::string Summary;
  std::string Recommendation;  // "" when the rule has none
  rules::Status Status;
  std::vector<SourcePlatform> SourcePlatforms;  // the journey's, copied at load
  bool IsSourceAssetIssue = false;

  // "%s%s-%s-%d" of Journey, OS letter, Category and Index.
  rules::RuleID RuleID() const;
};

// Rule ID (as written in the catalogue) to rule.
using Map = std::map<RuleID, Rule>;

// Package state, filled by Load and read-only afterwards.
extern Map All;                                      // the whole catalogue
extern Journeys AllJourneys;                         // the non-deprecated journeys
extern const std::vector<JourneyTarget> AllTargets;  // hvx, selk, containerize, wyn
extern std::map<JourneyTarget, Journeys> JourneyTargetToJourneys;
extern Journeys ShiftWYNVMJourneys;    // target "wyn"
extern Journeys ContainerizeJourneys;  // target "containerize"
extern Journeys ShiftVCLPVMJourneys;   // target "hvx", then "selk"

// The journeys of a target platform: "all" gives AllJourneys itself (the same storage, which
// the report start-up sorts in place), another platform its own list. Error: "unsupported
// target platform: %v".
Result<std::span<Journey>> TargetPlatformJourneys(std::string_view target);

// The category codes of the catalogue, in code order (for listings).
std::vector<Category> CategoryCodes();

// Sorts in place, stable, by rank, higher rank first.
void SortJourneys(std::span<Journey> journeys);

// The parts of a rule ID. Errors: "parsing rule ID %s", "invalid OS identifier %s", or the
// integer conversion's error for an index too large.
struct RuleIDParts {
  rules::Journey Journey;
  OSFamily OS;
  rules::Category Category;
  uint64_t Index = 0;
};
Result<RuleIDParts> parseRuleID(std::string_view id);
Result<OSFamily> osFromRuleID(std::string_view letter);

// Decodes the three compressed documents (one gzip member each) and, when all of them decode,
// makes them the catalogue and builds the journey lists. On failure the catalogue is left as it
// was. Errors: "parsing journeys: %v", "parsing categories: %v", "parsing rules: %v".
kavet::Status Load(std::span<const unsigned char> journeysJSONGZ,
                   std::span<const unsigned char> categoriesJSONGZ,
                   std::span<const unsigned char> rulesJSONGZ);

// Load, or the end of the process: "loading rules failed: %v" on stderr and exit status 1.
void MustLoad(std::span<const unsigned char> journeysJSONGZ,
              std::span<const unsigned char> categoriesJSONGZ,
              std::span<const unsigned char> rulesJSONGZ);

// The compressed documents built into the program ("journeys.json", "categories.json",
// "rules.json").
std::span<const unsigned char> EmbeddedDocument(std::string_view name);

// Loads the built-in catalogue once (MustLoad); later calls do nothing.
void Register();

}  // namespace kavet::rules

template <>
struct std::hash<kavet::rules::Journey> {
  size_t operator()(const kavet::rules::Journey& j) const noexcept {
    return std::hash<std::string>()(j.String());
  }
};
template <>
struct std::hash<kavet::rules::Category> {
  size_t operator()(const kavet::rules::Category& c) const noexcept {
    return std::hash<std::string>()(c.String());
  }
};
