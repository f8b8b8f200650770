// The full report's assessment section: the VMs' resource totals, the VMs as trees of the assets
// found on them with the attributes the page shows, and per asset and journey the fit score and
// the rule results worth showing. Reads the assessments only. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/rules/rules.h"
#include "reports/html/day1/common/common.h"
#include "reports/html/day1/encoding/encoding.h"
#include "util/semver/version.h"

namespace kavet::day1::assessment {

struct Summary {
  int64_t VMs = 0;
  int32_t CPU = 0;
  int32_t MemoryMiB = 0;
  int64_t StorageGiB = 0;
};
KAVET_JSON_FIELDS(Summary, (VMs, "vms"), (CPU, "cpu"), (MemoryMiB, "memoryMiB"),
                  (StorageGiB, "storageGiB"))

struct VMAttributes {
  int32_t CPU = 0;
  int32_t MemoryMiB = 0;
  int64_t StorageGiB = 0;
  std::vector<encoding::CollectionType> Collections;  // null when empty
  std::optional<encoding::PowerState> PowerState;
  std::optional<encoding::PlatformType> PlatformType;
  std::string PlatformName;
  std::optional<encoding::OSType> OSType;
  std::string OS;
  std::vector<std::string> AppComponents;
  int64_t AppComponentsCount = 0;
  bool Shiftable = false;
  bool Containerizable = false;
};

struct AppComponentAttributes {
  std::string Path;
  std::optional<bool> Running;
  std::optional<semver::Version> Version;
};

// Written as one object holding the members of whichever part is present.
struct Attributes {
  std::optional<VMAttributes> VM;
  std::optional<AppComponentAttributes> App;
};
void EncodeJSON(JsonWriter& w, const Attributes& a);
// The data object is only written; reading it back is refused.
Status DecodeJSON(JsonReader& r, Attributes& a);

struct Asset;
using Assets = std::vector<std::shared_ptr<Asset>>;

struct Asset {
  std::string ID;
  std::string Name;
  std::string AssetType;
  std::vector<common::JourneyCode> FitJourneys;
  std::string ParentAssetID;
  assessment::Attributes Attributes;
  Assets Children;
};
void EncodeJSON(JsonWriter& w, const Asset& a);
Status DecodeJSON(JsonReader& r, Asset& a);

using ruleFitScore = uint8_t;
inline constexpr ruleFitScore NoInformation = 7;

struct RuleResult {
  rules::RuleID RuleID;
  ruleFitScore RuleFitScore = 0;
  std::vector<std::string> Evidence;
};
KAVET_JSON_FIELDS(RuleResult, (RuleID, "ruleID"), (RuleFitScore, "ruleFitScore"),
                  (Evidence, "evidence"))

struct JourneyRuleResults {
  assess::FitScore FitScore = 0;
  std::vector<RuleResult> Results;
};
KAVET_JSON_FIELDS(JourneyRuleResults, (FitScore, "fitScore"), (Results, "results,omitempty"))

using JourneysRuleResults = std::map<common::JourneyCode, JourneyRuleResults>;
using RuleResults = std::map<std::string, JourneysRuleResults>;

struct Assessment {
  assessment::Summary Summary;
  assessment::Assets Assets;
  assessment::RuleResults RuleResults;
};
KAVET_JSON_FIELDS(Assessment, (Summary, "summary"), (Assets, "assets"),
                  (RuleResults, "ruleResults"))

// Errors: "undefined journey: %s", "undefined rule ID: %q", "missing score in assessment for
// journey: %s".
Result<Assessment> New(const assess::Assessments& assessments, const rules::Map& ruleMap);

// The streamed form of New. NewWithoutRuleResults gives the section with an empty RuleResults
// and the error New would give, and WriteRuleResults then appends the "ruleResults" object to
// `buf` asset by asset, calling `flush` (which takes the text out of `buf`) whenever `buf`
// holds `chunk` bytes or more; a flush error is returned unchanged.
Result<Assessment> NewWithoutRuleResults(const assess::Assessments& assessments,
                                         const rules::Map& ruleMap);
Status WriteRuleResults(const assess::Assessments& assessments, const rules::Map& ruleMap,
                        std::string& buf, const std::function<Status()>& flush, size_t chunk);

// Builds the start-up table of the containerize journeys' codes (after the journey codes); a
// containerize journey without a code ends the program. Later calls do nothing.
void Register();

// Sorts rule results by the first 8 characters of their IDs, then by the rest read as a signed
// integer (0 when it is not one). Stable.
void sortByRuleIDs(std::vector<RuleResult>& results);

}  // namespace kavet::day1::assessment
