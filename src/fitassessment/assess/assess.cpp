/*
 * Runs the registered rule evaluators against an asset's features and turns their outcomes into
 * per-journey fit scores. EvalRulesInternal walks the rule map in ID order, drops rules whose
 * status, journey asset type, guest OS or source platform rule them out, calls an evaluator
 * through the shared ruleEvaluatorsMap (or a supplied function), and files each result under its
 * journey through journeyCursor. Journeys with OS-specific rules of which none was evaluated are
 * removed afterwards. SortedJourneyScores then reduces each journey to one score and orders the
 * journeys. ParentVM and SortedAssetIDs are small lookups over a set of assessments.
 */
#include "fitassessment/assess/assess.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "fitassessment/assess/evaluators.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/typed.h"
#include "fitassessment/features/types.h"
#include "logging/applogger/applogger.h"
#include "sorvicontracts/metadata.h"

namespace kavet::assess {

// Empty until the evaluator table is filled at start-up.
std::map<rules::RuleID, ruleEvaluator> ruleEvaluatorsMap;

namespace {

// RuleResult's stored form.
struct ruleResultJSON {
  bool IsMatched = false;
  std::string Error;
  std::vector<std::string> Evidence;
};
KAVET_JSON_FIELDS(ruleResultJSON, (IsMatched, "isMatched"), (Error, "error,omitempty"),
                  (Evidence, "evidence,omitempty"))

Result<bool> isOSApplicable(const Context& ctx, const rules::Rule& rule, const rules::RuleID& id,
                            const features::FeatureGetter& getter) {
  // Rules with no OS apply to every guest without reading the GuestOS feature.
  if (rule.OS == rules::NA) return true;
  // Asked for every OS-specific rule: read in place.
  auto guest = features::TypedValueRef<features::GuestOSType>(ctx, getter, "GuestOS");
  // A missing GuestOS is returned as an error, which EvalRulesInternal stores as the rule's result
  // instead of stopping.
  if (!guest) return Errorf("could not determine whether rule is applicable: %v", guest.error());
  if (rule.OS == rules::Linux) return (*guest)->Family == "Linux";
  if (rule.OS == rules::Windows) return (*guest)->Family == "Windows";
  // Any OS value other than NA, Linux and Windows is an error, not a skip.
  return Errorf("unknown OS Family %q for rule %q", rule.OS.Value(), id);
}

Result<bool> isPlatformApplicable(const Context& ctx, const rules::Rule& rule,
                                  const features::FeatureGetter& getter) {
  // An empty platform list means the rule applies on any platform.
  if (rule.SourcePlatforms.empty()) return true;
  auto platform = features::TypedValueRef<features::PlatformType>(ctx, getter, "Platform");
  if (!platform) {
    // Unlike GuestOS, a missing Platform feature is only logged and makes the rule inapplicable,
    // so that rule gets no result at all.
    applogger::FromContextOrDiscard(ctx).Debug("getting Platform feature", "error",
                                               platform.error());
    return false;
  }
  const features::PlatformType& p = **platform;
  // Maps the platform feature to a source key, e.g. "Azure" becomes "azure"; an unlisted platform
  // returns an error, which becomes the rule's result.
  rules::SourcePlatform source;
  if (p == "AWS")
    source = "aws";
  else if (p == "Azure")
    source = "azure";
  else if (p == "VMware")
    source = "vmware";
  else if (p == "Velmora Cloud")
    source = "vclp";
  else
    return Errorf("unepxected platform type: %v", p.String());
  return std::find(rule.SourcePlatforms.begin(), rule.SourcePlatforms.end(), source) !=
         rule.SourcePlatforms.end();
}

// What one evaluation asks per journey, remembered for the journey of the previous rule: the
// rules come in ID order, so those of one journey mostly follow each other.
class journeyCursor {
 public:
  // Keeps references only, so the asset type and the results map must outlive the cursor.
  journeyCursor(const sorvicontracts::AssetType& assetType, RulesResults& results)
      : assetType_(assetType), results_(results) {}

  bool hasAssetType(const rules::Journey& j) {
    // The cache is keyed on the journey's address but compared by value, so equal journeys held by
    // different rules reuse the stored answer.
    if (!typeJourney_ || *typeJourney_ != j) {
      typeJourney_ = &j;
      typeMatches_ = j.AssetType() == assetType_;
    }
    return typeMatches_;
  }

  JourneyResults& resultsOf(const rules::Journey& j) {
    if (!resultsJourney_ || *resultsJourney_ != j) {
      resultsJourney_ = &j;
      // The first access creates an empty entry, so a journey shows up in the results as soon as
      // any of its rules is stored.
      journeyResults_ = &results_[j];  // map nodes stay put
    }
    return *journeyResults_;
  }

 private:
  const sorvicontracts::AssetType& assetType_;
  RulesResults& results_;
  const rules::Journey* typeJourney_ = nullptr;
  bool typeMatches_ = false;
  const rules::Journey* resultsJourney_ = nullptr;
  JourneyResults* journeyResults_ = nullptr;
};

Result<bool> isApplicable(const Context& ctx, const rules::Rule& rule, const rules::RuleID& id,
                          journeyCursor& journeys, const features::FeatureGetter& getter) {
  // Cheap checks come first; the feature getter is read only for implemented rules of the asset's
  // journeys.
  if (rule.Status != rules::kStatusImplemented) return false;
  if (!journeys.hasAssetType(rule.Journey)) return false;
  auto os = isOSApplicable(ctx, rule, id, getter);
  // An error or a false OS check is passed on unchanged, so Platform is never read for a rule of
  // another guest family.
  if (!os || !*os) return os;
  return isPlatformApplicable(ctx, rule, getter);
}

void setRuleResult(journeyCursor& journeys, const rules::Rule& rule, RuleResult result) {
  // Rules come in ID order, so a result mostly belongs at the end of its journey's map.
  JourneyResults& jr = journeys.resultsOf(rule.Journey);
  // The end hint fits the ID order; a duplicate rule ID replaces the earlier result.
  jr.insert_or_assign(jr.end(), rule.RuleID(), std::move(result));
}

// The worst matched severity in the order of the scores, so a matched NoFit rule is never
// hidden by a matched InsufficientData one. A journey whose results all failed to decide scores
// InsufficientData: nothing about it is known.
FitScore journeyScore(const JourneyResults& results, const rules::Map& rules) {
  FitScore score = ExcellentFit;
  bool noFit = false;
  bool decided = false;
  for (const auto& [id, r] : results) {
    // A result counts as decided when it matched or carries no error; e.g. three unmatched results
    // that all carry errors give InsufficientData, while an empty journey keeps ExcellentFit.
    if (r.IsMatched || r.Error.empty()) decided = true;
    if (!r.IsMatched) continue;
    FitScore severity = 0;
    // A matched rule missing from the map contributes severity 0.
    if (auto it = rules.find(id); it != rules.end()) {
      severity = static_cast<FitScore>(it->second.Severity);
    }
    if (severity == NoFit) noFit = true;
    score = std::max(score, severity);
  }
  if (!results.empty() && !decided) return InsufficientData;
  // When the maximum landed on InsufficientData but a NoFit rule matched, NoFit is returned
  // instead.
  if (noFit && score == InsufficientData) return NoFit;
  return score;
}

// Orders NoFit last, InsufficientData just before it, other scores ascending; equal scores put the
// higher Rank first.
bool lessScore(const JourneyScore& a, const JourneyScore& b) {
  if (a.Fit == NoFit || b.Fit == NoFit) {
    if (a.Fit != b.Fit) return b.Fit == NoFit;
  } else if (a.Fit == InsufficientData || b.Fit == InsufficientData) {
    if (a.Fit != b.Fit) return b.Fit == InsufficientData;
  } else if (a.Fit != b.Fit) {
    return a.Fit < b.Fit;
  }
  return a.Journey.Rank() > b.Journey.Rank();
}

}  // namespace

void EncodeJSON(JsonWriter& w, const RuleResult& r) {
  w.Value(ruleResultJSON{r.IsMatched, r.Error, r.Evidence});
}

kavet::Status DecodeJSON(JsonReader& r, RuleResult& out) {
  // Seeded from the current values, so keys absent from the JSON keep them.
  ruleResultJSON v{out.IsMatched, out.Error, out.Evidence};
  if (kavet::Status st = r.Read(v); !st) return st;
  // The output is only overwritten after a successful read.
  out = RuleResult{v.IsMatched, std::move(v.Error), std::move(v.Evidence)};
  return Ok();
}

bool JourneyScores::Less(size_t i, size_t j) const { return lessScore((*this)[i], (*this)[j]); }

const kavet::Error& ErrNoEvaluator() {
  // A single shared instance, which EvalRulesInternal compares against to skip rules without an
  // evaluator.
  static const kavet::Error err = NewError("no evaluator registered for rule");
  return err;
}

Result<RuleResult> evalRule(const Context& ctx, const rules::RuleID& id,
                            const features::FeatureGetter& getter) {
  auto it = ruleEvaluatorsMap.find(id);
  if (it == ruleEvaluatorsMap.end()) return ErrNoEvaluator();
  return it->second(ctx, getter);
}

bool IsRuleImplemented(const rules::RuleID& id) { return ruleEvaluatorsMap.contains(id); }

Result<RulesResults> EvalRulesInternal(const Context& ctx,
                                       const sorvicontracts::AssetType& assetType,
                                       const features::FeatureGetter& getter,
                                       const rules::Map& rules, const RuleEvaluationFunc& evalFn) {
  RulesResults results;
  journeyCursor journeys(assetType, results);
  // Only the evaluators get the memo-wrapped context; applicability checks use ctx.
  const Context evalCtx = withEvaluationMemo(ctx);
  std::set<rules::Journey> withOSRules;
  std::set<rules::Journey> withEvaluatedOSRule;
  // The journey each set last took, as the rules of a journey mostly follow each other.
  const rules::Journey* lastWithOSRules = nullptr;
  const rules::Journey* lastWithEvaluatedOSRule = nullptr;
  auto insertOnce = [](std::set<rules::Journey>& set, const rules::Journey*& last,
                       const rules::Journey& j) {
    // Skips the set lookup when the journey repeats; set.insert would ignore the duplicate anyway.
    if (last && *last == j) return;
    set.insert(j);
    last = &j;
  };
  for (const auto& [id, rule] : rules) {
    const bool osSpecific = rule.OS != rules::NA;
    // Recorded before the applicability check, so a journey counts as having OS rules even when
    // none of them applies.
    if (osSpecific) insertOnce(withOSRules, lastWithOSRules, rule.Journey);
    auto applies = isApplicable(ctx, rule, id, journeys, getter);
    if (!applies) {
      // An applicability error is stored as an unmatched result with its message, and evaluation
      // goes on.
      setRuleResult(journeys, rule, RuleResult{false, applies.error().Message(), {}});
      continue;
    }
    // Inapplicable rules leave no result behind.
    if (!*applies) continue;
    auto result = evalFn ? evalFn(evalCtx, id, getter) : evalRule(evalCtx, id, getter);
    if (!result) {
      // A rule without an evaluator is skipped; any other evaluator error aborts and discards all
      // results gathered so far.
      if (result.error() == ErrNoEvaluator()) continue;
      return result.error();
    }
    if (osSpecific) insertOnce(withEvaluatedOSRule, lastWithEvaluatedOSRule, rule.Journey);
    setRuleResult(journeys, rule, std::move(*result));
  }
  // A journey written for particular guest families says nothing about a guest that matched
  // none of them.
  for (const rules::Journey& j : withOSRules) {
    // E.g. a journey with only Linux and Windows rules, assessed for a guest of another family, is
    // dropped even if its OS-neutral rules produced results.
    if (!withEvaluatedOSRule.contains(j)) results.erase(j);
  }
  return results;
}

Result<RulesResults> EvalRules(const Context& ctx, const sorvicontracts::AssetType& assetType,
                               const features::FeatureGetter& getter, const rules::Map& rules) {
  return EvalRulesInternal(ctx, assetType, getter, rules, nullptr);
}

JourneyScores SortedJourneyScores(const RulesResults& results, const rules::Map& rules) {
  JourneyScores scores;
  scores.reserve(results.size());
  for (const auto& [journey, jr] : results) {
    // Every journey gets MinEffort here; only the fit is computed.
    scores.push_back(JourneyScore{journey, journeyScore(jr, rules), MinEffort});
  }
  // Sorted with lessScore, so the least fit journeys end up last.
  std::sort(scores.begin(), scores.end(), lessScore);
  return scores;
}

bool IsFit(FitScore score) { return score != NoFit && score != InsufficientData; }

sorvicontracts::AssetID ParentVM(const Assessment& a, const Assessments& all) {
  // Walks ParentAssetID links upward; the starting assessment itself is never checked, so a VM
  // yields its nearest VM ancestor, not itself.
  const Assessment* cur = &a;
  // Parent links have no cycles; the bound only keeps a damaged chain from looping.
  for (size_t steps = 0; steps <= all.size() && cur->Metadata; ++steps) {
    sorvicontracts::AssetID parent = cur->Metadata->ParentAssetID();
    if (parent.empty()) return {};
    auto it = all.find(parent);
    // A parent that is absent or null ends the walk with an empty ID.
    if (it == all.end() || !it->second) return {};
    if (it->second->Metadata && it->second->Metadata->AssetType() == "VM") return parent;
    cur = it->second.get();
  }
  return {};
}

std::vector<sorvicontracts::AssetID> SortedAssetIDs(const Assessments& all) {
  std::vector<sorvicontracts::AssetID> ids;
  ids.reserve(all.size());
  for (const auto& [id, a] : all) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace kavet::assess
