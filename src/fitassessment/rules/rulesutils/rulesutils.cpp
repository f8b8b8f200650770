/*
 * Orders rule IDs by their catalogue entries and narrows a rule map to chosen journeys.
 * SortedRuleIDs copies the result keys and hands them to SortRuleIDs, which looks up each ID in
 * the map on every comparison. Filter either returns a non-owning alias of the input map, or a new
 * map holding copies of the matching rules.
 */
#include "fitassessment/rules/rulesutils/rulesutils.h"

#include <algorithm>
#include <tuple>

namespace kavet::rulesutils {

std::vector<rules::RuleID> SortedRuleIDs(const assess::JourneyResults& results,
                                         const rules::Map& ruleMap) {
  std::vector<rules::RuleID> ids;
  ids.reserve(results.size());
  for (const auto& [id, r] : results) ids.push_back(id);
  SortRuleIDs(ids, ruleMap);
  return ids;
}

void SortRuleIDs(std::span<rules::RuleID> ids, const rules::Map& ruleMap) {
  std::sort(ids.begin(), ids.end(), [&](const rules::RuleID& a, const rules::RuleID& b) {
    auto ra = ruleMap.find(a);
    auto rb = ruleMap.find(b);
    const bool knownA = ra != ruleMap.end();
    const bool knownB = rb != ruleMap.end();
    if (!knownA || !knownB) {
      // Only one of the two is known here, so returning knownA puts the known ID first: a known
      // and b unknown gives true, the reverse gives false.
      if (knownA != knownB) return knownA;
      return a < b;
    }
    const rules::Rule& x = ra->second;
    const rules::Rule& y = rb->second;
    // Comparing the two tuples checks each field in turn, so a later field decides only when every
    // earlier one is equal.
    return std::tie(x.Journey, x.OS, x.Category, x.Index, a) <
           std::tie(y.Journey, y.OS, y.Category, y.Index, b);
  });
}

std::shared_ptr<const rules::Map> Filter(const rules::Map& ruleMap,
                                         std::span<const rules::Journey> journeys) {
  if (journeys.empty()) return std::shared_ptr<const rules::Map>(std::shared_ptr<void>(), &ruleMap);
  auto out = std::make_shared<rules::Map>();
  for (const auto& [id, rule] : ruleMap) {
    // This is a linear search of journeys for each rule, so the cost grows with rules times
    // journeys, and a journey listed twice makes no difference.
    if (std::find(journeys.begin(), journeys.end(), rule.Journey) != journeys.end()) {
      out->emplace(id, rule);
    }
  }
  return out;
}

}  // namespace kavet::rulesutils
