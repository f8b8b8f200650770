// The evaluator table: rule ID to the function that decides that rule for one asset. It is
// filled once at start-up (RegisterEvaluators, after the catalogue), before any assessment, and
// read-only afterwards; evalRule and IsRuleImplemented read it. A rule without an entry is
// skipped by the engine.
#pragma once

#include <functional>
#include <map>

#include "base/context.h"
#include "fitassessment/assess/assess.h"

namespace kavet::assess {

// Evaluators never fail separately: a rule they cannot decide comes back unmatched, with the
// reason in Error.
using ruleEvaluator = std::function<RuleResult(const Context&, const features::FeatureGetter&)>;

using EvaluatorTable = std::map<rules::RuleID, ruleEvaluator>;

extern EvaluatorTable ruleEvaluatorsMap;

// Each family enters one row per rule ID it decides.
void addPlatformEvaluators(EvaluatorTable& table);  // vSphere platform
void addWorkloadEvaluators(EvaluatorTable& table);  // Tomcat, IIS, Apache, JBoss, WordPress
void addMachineEvaluators(EvaluatorTable& table);   // machines and containers

// Builds ruleEvaluatorsMap from the three families once; later calls do nothing. Called by the
// start-up registration after the catalogue is loaded.
void RegisterEvaluators();

// The context for the rules of one asset: EvalRulesInternal evaluates an asset's rules under it.
// It carries a memo, made afresh per call, through which rules that run the same pure collection
// over the very same feature values collect once; the memo ends with the call, so nothing is
// carried from one asset to the next. Rules evaluated without it compute everything themselves.
Context withEvaluationMemo(const Context& ctx);

}  // namespace kavet::assess
