/*
 * Builds the full report's encoding dictionary: the journey names and descriptions in code-index
 * order, the rules of a rule map, and copies of fixed text tables that are built once and shared
 * by every call.
 */
#include "reports/html/day1/encoding/encoding.h"

#include "reports/html/day1/common/common.h"

namespace kavet::day1::encoding {
namespace {

// Holds the fixed texts; scores are looked up by position, the four maps by the int64_t value of
// their enumerators.
struct tables {
  std::vector<std::string> scores = {"Excellent fit",         "No effort needed",
                                     "Needs minimal effort",  "Needs moderate effort",
                                     "Needs major effort",    "No fit",
                                     "Insufficient data",     "No information"};
  std::map<int64_t, std::string> collectionTypes = {
      {int64_t(CollectionType::Inventory), "Inventory"}, {int64_t(CollectionType::Guest), "Guest"}};
  std::map<int64_t, std::string> states = {{int64_t(PowerState::On), "On"},
                                           {int64_t(PowerState::Off), "Off"}};
  std::map<int64_t, std::string> platforms = {{int64_t(PlatformType::VSphere), "VSphere"},
                                              {int64_t(PlatformType::AWS), "AWS"},
                                              {int64_t(PlatformType::VCLP), "VCLP"}};
  std::map<int64_t, std::string> osTypes = {{int64_t(OSType::Linux), "Linux"},
                                            {int64_t(OSType::Windows), "Windows"},
                                            {int64_t(OSType::Other), "Other"}};
};

const tables& startUpTables() {
  // A function-local static is built on first use and, by the language rules, only once even when
  // several threads call at the same time.
  static const tables t;
  return t;
}

}  // namespace

const std::vector<std::string>& Scores() { return startUpTables().scores; }

Encoding New(const rules::Map& ruleMap) {
  const tables& t = startUpTables();
  Encoding e;
  e.Journeys.reserve(common::JourneyByCodeIndex.size());
  // The journeys keep the order of common::JourneyByCodeIndex, so each entry's position matches
  // its index there.
  for (const rules::Journey& j : common::JourneyByCodeIndex) {
    e.Journeys.push_back(JourneyInfo{j.Name(), j.Description()});
  }
  e.Rules.emplace();
  e.Rules->reserve(ruleMap.size());
  for (const auto& [id, r] : ruleMap) {
    // Rules follow ruleMap's iteration order; Name is filled from the rule's TestedFeature.
    e.Rules->push_back(Rule{id, r.TestedFeature, r.Summary, r.Recommendation});
  }
  // Copies, so a caller may change its Encoding without touching the shared tables.
  e.Scores = t.scores;
  e.CollectionTypes = t.collectionTypes;
  e.State = t.states;
  e.Platform = t.platforms;
  e.OSType = t.osTypes;
  return e;
}

}  // namespace kavet::day1::encoding
