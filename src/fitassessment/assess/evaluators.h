// The evaluator table: rule ID to the function that decides that rule for one asset. It is
// filled once at start-up, before any assessment, and read-only afterwards; evalRule and
// IsRuleImplemented read it. A rule without an entry is skipped by the engine.
#pragma once

#include <functional>
#include <map>

#include "base/context.h"
#include "fitassessment/assess/assess.h"

namespace kavet::assess {

// Evaluators never fail separately: a rule they cannot decide comes back unmatched, with the
// reason in Error.
using ruleEvaluator = std::function<RuleResult(const Context&, const features::FeatureGetter&)>;

extern std::map<rules::RuleID, ruleEvaluator> ruleEvaluatorsMap;

}  // namespace kavet::assess
