// The fit-assessment engine: which catalogue rules apply to one asset, their results grouped by
// journey, one fit score per journey and the order of the scores; and the assessment records
// that the assessment driver and the example generator make and the reports read. Pure
// computation over its inputs: every call builds its own maps, the catalogue and the evaluator
// table are read-only after start-up, so assets may be evaluated concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fitassessment/rules/rules.h"
#include "sorvicontracts/types.h"

namespace kavet {
class JsonWriter;
class JsonReader;
}  // namespace kavet
namespace kavet::features {
class FeatureGetter;
}  // namespace kavet::features
namespace kavet::sorvicontracts {
class Metadata;
}  // namespace kavet::sorvicontracts

namespace kavet::assess {

// The outcome of one rule on one asset: matched (with evidence lines), or not matched, with the
// reason in Error when the rule could not be decided.
struct RuleResult {
  bool IsMatched = false;
  std::string Error;
  std::vector<std::string> Evidence;

  friend bool operator==(const RuleResult&, const RuleResult&) = default;
};
// {"isMatched":B,"error":..,"evidence":[..]}; "error" and "evidence" are left out when empty.
void EncodeJSON(JsonWriter& w, const RuleResult& r);
kavet::Status DecodeJSON(JsonReader& r, RuleResult& out);

// Results of one journey, keyed by the rule's formatted ID (Rule::RuleID).
using JourneyResults = std::map<rules::RuleID, RuleResult>;
// Results of one asset.
using RulesResults = std::map<rules::Journey, JourneyResults>;

// Shares its scale with rules::Severity.
using FitScore = uint8_t;
inline constexpr FitScore ExcellentFit = 0;
inline constexpr FitScore NoEffortNeeded = 1;
inline constexpr FitScore NeedsMinimalEffort = 2;
inline constexpr FitScore NeedsModerateEffort = 3;
inline constexpr FitScore NeedsMajorEffort = 4;
inline constexpr FitScore NoFit = 5;
inline constexpr FitScore InsufficientData = 6;
inline constexpr FitScore MinScore = 0;
inline constexpr FitScore MaxScore = 6;

using Effort = int;
inline constexpr Effort MinEffort = 0;
inline constexpr Effort InsufficientDataEffort = 2;

struct JourneyScore {
  rules::Journey Journey;
  FitScore Fit = ExcellentFit;
  assess::Effort Effort = MinEffort;

  friend bool operator==(const JourneyScore&, const JourneyScore&) = default;
};

// Scores in report order: 0, 1, 2, 3, 4, 6 (InsufficientData), 5 (NoFit); equal scores by
// journey rank, higher first.
class JourneyScores : public std::vector<JourneyScore> {
 public:
  using std::vector<JourneyScore>::vector;
  size_t Len() const { return size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
};

struct Assessment {
  std::shared_ptr<const sorvicontracts::Metadata> Metadata;
  JourneyScores Scores;
  RulesResults Results;
};
// Asset ID to assessment.
using Assessments = std::map<sorvicontracts::AssetID, std::shared_ptr<Assessment>>;

// "no evaluator registered for rule"; compared by identity.
const kavet::Error& ErrNoEvaluator();

// Evaluates one rule on one asset. ErrNoEvaluator skips the rule; any other error ends the
// asset's evaluation.
using RuleEvaluationFunc = std::function<Result<RuleResult>(const Context&, const rules::RuleID&,
                                                            const features::FeatureGetter&)>;

// The results of every applicable rule of `rules` for an asset of `assetType`, by journey; a
// journey with OS-specific rules of which none was evaluated is left out. With no evalFn, the
// evaluator table is used (evalRule). An evaluation error other than ErrNoEvaluator is
// returned, with no results.
Result<RulesResults> EvalRulesInternal(const Context& ctx,
                                       const sorvicontracts::AssetType& assetType,
                                       const features::FeatureGetter& getter,
                                       const rules::Map& rules,
                                       const RuleEvaluationFunc& evalFn = nullptr);
Result<RulesResults> EvalRules(const Context& ctx, const sorvicontracts::AssetType& assetType,
                               const features::FeatureGetter& getter, const rules::Map& rules);

// The evaluator table's answer for one rule; ErrNoEvaluator for a rule without an evaluator.
Result<RuleResult> evalRule(const Context& ctx, const rules::RuleID& id,
                            const features::FeatureGetter& getter);
bool IsRuleImplemented(const rules::RuleID& id);

// One score per journey of the results, in the order of JourneyScores::Less.
JourneyScores SortedJourneyScores(const RulesResults& results, const rules::Map& rules);

// False for NoFit and InsufficientData.
bool IsFit(FitScore score);

// The nearest ancestor of the assessed asset whose asset type is "VM", or "".
sorvicontracts::AssetID ParentVM(const Assessment& a, const Assessments& all);

// The asset IDs in ascending byte order.
std::vector<sorvicontracts::AssetID> SortedAssetIDs(const Assessments& all);

}  // namespace kavet::assess
