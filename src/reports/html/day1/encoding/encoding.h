// The full report's encoding dictionary: the texts the rest of the data object refers to by
// number (journeys by code, score texts, the four enumerations) and the rules by ID. The tables
// are built once and only read afterwards; New may run from several report tasks at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "fitassessment/rules/rules.h"

namespace kavet::day1::encoding {

enum class CollectionType : int64_t { Inventory = 0, Guest = 1 };
enum class PowerState : int64_t { On = 0, Off = 1 };
enum class PlatformType : int64_t { VSphere = 0, AWS = 1, VCLP = 2 };
enum class OSType : int64_t { Linux = 0, Windows = 1, Other = 2 };

struct JourneyInfo {
  std::string Name;
  std::string Description;
};
KAVET_JSON_FIELDS(JourneyInfo, (Name, "name"), (Description, "description"))

struct Rule {
  std::string ID;
  std::string Name;
  std::string Summary;
  std::string Recommendation;
};
KAVET_JSON_FIELDS(Rule, (ID, "id"), (Name, "name"), (Summary, "summary"),
                  (Recommendation, "recommendation"))

struct Encoding {
  std::vector<JourneyInfo> Journeys;
  std::optional<std::vector<Rule>> Rules;  // [] for an empty rule map
  std::vector<std::string> Scores;
  std::map<int64_t, std::string> CollectionTypes;
  std::map<int64_t, std::string> State;
  std::map<int64_t, std::string> Platform;
  std::map<int64_t, std::string> OSType;
};
KAVET_JSON_FIELDS(Encoding, (Journeys, "journeys"), (Rules, "rules"), (Scores, "scores"),
                  (CollectionTypes, "collectionTypes"), (State, "state"),
                  (Platform, "platform"), (OSType, "osType"))

// The 8 score texts, indexed by rule fit score (7: the rule could not be evaluated).
const std::vector<std::string>& Scores();

// The dictionary of the journey codes and of the rules of `ruleMap`.
Encoding New(const rules::Map& ruleMap);

}  // namespace kavet::day1::encoding
