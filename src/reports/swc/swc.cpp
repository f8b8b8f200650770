/*
 * Folds the rule results of each non-VM asset into the assessment of the VM that assess::ParentVM
 * names, then rescores that VM against rules::All. AddComponentJourneysToVMs returns copied VM
 * assessments holding the merged results and new scores, with every other entry shared from the
 * input. AddComponentScoresToVMs reaches the same scores but keeps only Metadata and Scores for
 * VMs that had components. Both skip a component whose parent ID is empty or absent from the map.
 */
#include "reports/swc/swc.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fitassessment/rules/rules.h"
#include "sorvicontracts/metadata.h"

namespace kavet::swc {
namespace {

bool isVM(const assess::Assessment& a) { return a.Metadata && a.Metadata->AssetType() == "VM"; }

// Concatenates without a separator, so {"ab"} and {"a", "b"} give the same key; it serves only to
// compare evidence.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

// Copies only VM assessments, the only ones merged into, so the caller's map is left untouched;
// null and non-VM entries are shared.
assess::Assessments cloneAssessments(const assess::Assessments& assessments) {
  assess::Assessments out;
  for (const auto& [id, a] : assessments) {
    // std::map copies of Scores and Results copy every journey's results too.
    out.emplace(id, a && isVM(*a) ? std::make_shared<assess::Assessment>(*a) : a);
  }
  return out;
}

}  // namespace

// Picks between two results for one rule. A matched result beats an unmatched one, and between
// matched ones the smaller concatenated evidence wins. Between unmatched ones, an error beats none
// and the smaller error text wins. For matched evidence {"b"} and {"a"}, the second is returned.
const assess::RuleResult& preferredRuleResult(const assess::RuleResult& a,
                                              const assess::RuleResult& b) {
  if (a.IsMatched != b.IsMatched) return a.IsMatched ? a : b;
  if (a.IsMatched) return joined(a.Evidence) < joined(b.Evidence) ? a : b;
  const bool aErr = !a.Error.empty();
  const bool bErr = !b.Error.empty();
  if (aErr != bErr) return aErr ? a : b;
  if (aErr) return a.Error < b.Error ? a : b;
  return a;
}

// A journey the VM lacks is copied whole; otherwise each rule is added, or, if already held,
// replaced by the preferred of the two.
void mergeResults(const assess::Assessment& component, assess::Assessment& vm) {
  for (const auto& [journey, results] : component.Results) {
    auto it = vm.Results.find(journey);
    if (it == vm.Results.end()) {
      vm.Results.emplace(journey, results);
      continue;
    }
    for (const auto& [id, r] : results) {
      auto held = it->second.find(id);
      if (held == it->second.end()) {
        it->second.emplace(id, r);
      } else {
        // Copy first: the preferred result may be the held one.
        assess::RuleResult keep = preferredRuleResult(r, held->second);
        held->second = std::move(keep);
      }
    }
  }
}

assess::Assessments AddComponentJourneysToVMs(const assess::Assessments& assessments) {
  assess::Assessments out = cloneAssessments(assessments);
  // A set, so a VM with several components is rescored once.
  std::set<assess::Assessment*> merged;
  for (const auto& [id, a] : out) {
    if (!a || isVM(*a)) continue;
    const sorvicontracts::AssetID vmID = assess::ParentVM(*a, out);
    if (vmID.empty()) continue;
    auto vm = out.find(vmID);
    if (vm == out.end()) continue;
    mergeResults(*a, *vm->second);
    merged.insert(vm->second.get());
  }
  // A VM's scores depend only on its merged results, so each is scored once, after its merges.
  for (assess::Assessment* vm : merged) {
    vm->Scores = assess::SortedJourneyScores(vm->Results, rules::All);
  }
  return out;
}

assess::Assessments AddComponentScoresToVMs(const assess::Assessments& assessments) {
  // Each VM's components, in the order AddComponentJourneysToVMs merges them.
  std::map<sorvicontracts::AssetID, std::vector<const assess::Assessment*>> components;
  for (const auto& [id, a] : assessments) {
    if (!a || isVM(*a)) continue;
    const sorvicontracts::AssetID vmID = assess::ParentVM(*a, assessments);
    // The same skip rules as above, so the same components reach each VM.
    if (vmID.empty() || !assessments.contains(vmID)) continue;
    components[vmID].push_back(a.get());
  }
  assess::Assessments out;
  for (const auto& [id, a] : assessments) {
    auto found = components.find(id);
    if (found == components.end()) {
      out.emplace(id, a);
      continue;
    }
    // A temporary holding the VM's own results plus its components'. Only the scores computed from
    // it survive; the new VM assessment gets Metadata and Scores and leaves Results empty.
    assess::Assessment merged{a->Metadata, {}, a->Results};
    for (const assess::Assessment* c : found->second) mergeResults(*c, merged);
    auto vm = std::make_shared<assess::Assessment>();
    vm->Metadata = a->Metadata;
    vm->Scores = assess::SortedJourneyScores(merged.Results, rules::All);
    out.emplace(id, std::move(vm));
  }
  return out;
}

}  // namespace kavet::swc
