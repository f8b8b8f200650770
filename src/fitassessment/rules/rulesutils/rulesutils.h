// Ordering and filtering of catalogue rules for the reports. SortRuleIDs orders rule IDs by
// journey code (as bytes), guest family, category and numeric index, with IDs unknown to the
// rule map last. Reentrant; the maps passed in are only read.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "fitassessment/assess/assess.h"
#include "fitassessment/rules/rules.h"

namespace kavet::rulesutils {

// The rule IDs of the results, in SortRuleIDs order.
std::vector<rules::RuleID> SortedRuleIDs(const assess::JourneyResults& results,
                                         const rules::Map& ruleMap);

// Sorts in place. Both IDs unknown to ruleMap: byte order; an unknown ID after a known one;
// both known: journey code (bytes, so A10 before A2), OS (NA, Linux, Windows), category
// (bytes), index (number), and the IDs' bytes last, so the order is total for distinct IDs.
void SortRuleIDs(std::span<rules::RuleID> ids, const rules::Map& ruleMap);

// The rules of ruleMap whose journey is listed. An empty list gives ruleMap itself, not a copy:
// the result then points at ruleMap and owns nothing, so ruleMap must outlive it.
std::shared_ptr<const rules::Map> Filter(const rules::Map& ruleMap,
                                         std::span<const rules::Journey> journeys);

}  // namespace kavet::rulesutils
