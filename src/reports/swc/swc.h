// Folds the rule results of every software component into the VM it runs on and scores the VM
// again, so that a VM counts as fit for a component journey when its components are. Only the
// full HTML report's dashboard uses it. Pure; safe from any thread.
#pragma once

#include "fitassessment/assess/assess.h"

namespace kavet::swc {

// A new map with the same asset IDs: every VM is a fresh assessment (its own scores and rule
// results, its components' results merged in, scored again against the whole catalogue); every
// other asset is the caller's own, shared. The caller's map and assessments stay unchanged.
assess::Assessments AddComponentJourneysToVMs(const assess::Assessments& assessments);

// The same VM scores without the merged rule results: every VM with components is a fresh
// assessment holding its metadata and its scores after the merge, and no rule results (each
// VM's merged copy lives only while it is scored); every other asset, VMs without components
// among them, is the caller's own. For readers of the scores alone.
assess::Assessments AddComponentScoresToVMs(const assess::Assessments& assessments);

// The result a VM keeps of its own (`vm`) and a component's (`component`) for one rule: a
// matched one beats one with an error, which beats a plain one; ties by the lower evidence or
// error text, and then the VM's.
const assess::RuleResult& preferredRuleResult(const assess::RuleResult& component,
                                              const assess::RuleResult& vm);

// Merges the component's rule results into the VM's.
void mergeResults(const assess::Assessment& component, assess::Assessment& vm);

}  // namespace kavet::swc
