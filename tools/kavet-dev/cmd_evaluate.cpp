// kavet-dev evaluate --asset-type T --features FILE [--journey J]... [--target P]: the rule
// engine over fixed features. FILE ("-" for standard input) is one JSON object from feature ID
// to that feature's value in its stored JSON form; the values are served as they are by a
// FakeValueMapFeatureGetter. One line per recorded rule result, in rule-ID order; the result
// line carries the journey scores in report order.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/rules/rules.h"
#include "fitassessment/rules/rulesutils/rulesutils.h"
#include "sorvicontracts/types.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {
namespace {

constexpr const char* kUsage =
    "usage: evaluate --asset-type T --features FILE [--journey J]... [--target P]";

// Reads the file and validates the whole text before walking it, so the member loop only meets
// JSON that parses. Each top-level member's raw value is decoded according to its feature ID. With
// a duplicate ID, the last value wins through insert_or_assign.
Result<features::FakeValueMapFeatureGetter> LoadFeatures(const std::string& path) {
  auto text = ReadInput(path);
  if (!text) return text.error();
  if (Status st = ValidateJSON(*text); !st) return Errorf("%s: %v", path, st.error());
  JsonReader r(*text);
  // An array or a scalar at the top is refused before any member is read.
  if (r.Peek() != JsonKind::kObject) {
    return Errorf("%s: want a JSON object from feature ID to value", path);
  }
  std::map<features::FeatureID, features::AnyValue, std::less<>> values;
  r.BeginObject();
  std::string_view key;
  while (r.NextMember(key)) {
    const std::string id(key);
    const std::string_view raw = r.RawValue();
    // A reader error stops the loop and is reported after it, with the path.
    if (r.Err()) break;
    auto v = features::UnmarshalFeatureValueFromJSON(raw, id);
    if (!v) return Errorf("%s: %v", path, v.error());
    values.insert_or_assign(id, std::move(*v));
  }
  if (r.Err()) return Errorf("%s: %v", path, r.Err());
  return features::FakeValueMapFeatureGetter(std::move(values));
}

// A recorded result becomes one "ruleResult" line. An empty error string prints as null, and
// evidence keeps the result's order.
JsonValue ResultLine(const rules::Journey& journey, const rules::RuleID& id,
                     const assess::RuleResult& result) {
  JsonValue evidence = JsonValue::Array();
  for (const std::string& e : result.Evidence) evidence.Append(JsonValue::String(e));
  return JsonValue::Object(
      {{"type", JsonValue::String("ruleResult")},
       {"journey", JsonValue::String(journey.String())},
       {"rule", JsonValue::String(id)},
       {"isMatched", JsonValue::Bool(result.IsMatched)},
       {"error", result.Error.empty() ? JsonValue() : JsonValue::String(result.Error)},
       {"evidence", std::move(evidence)}});
}

}  // namespace

// Checks the flags, selects the rules, evaluates them over the file's fixed values, then prints
// rule lines sorted by rule ID and one result line with the journey scores.
int RunEvaluate(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError(kUsage);
  const auto assetType = a.Get("asset-type");
  const auto file = a.Get("features");
  if (!assetType || !file) throw UsageError(kUsage);
  const auto& known = sorvicontracts::AssessableTypes;
  // The message lists every assessable type, comma-separated.
  if (std::find(known.begin(), known.end(), *assetType) == known.end()) {
    std::string list;
    for (std::string_view t : known) list += (list.empty() ? "" : ", ") + std::string(t);
    throw UsageError(Sprintf("--asset-type %q: want one of %s", *assetType, list));
  }
  EnsureRegistered();

  // The journeys as the rules and assess subcommands select them: those named, else the
  // target's, else all.
  const std::string target = a.Get("target").value_or("all");
  // Resolved even when --target is absent; the default "all" keeps this lookup from failing on a
  // missing flag.
  auto listed = rules::TargetPlatformJourneys(target);
  if (!listed) return d.Finish(listed.error());
  std::vector<rules::Journey> selected;
  for (const std::string& j : a.GetAll("journey")) {
    rules::Journey journey(j);
    // A journey whose name comes back empty is taken as unknown and is a usage error.
    if (journey.Name().empty()) {
      throw UsageError(Sprintf("--journey %q: no such journey", j));
    }
    selected.push_back(std::move(journey));
  }
  // The target's journeys apply only when no --journey was given. With --journey A --target X,
  // only A is evaluated; with --target X alone, X's journeys are.
  if (selected.empty() && a.Has("target")) selected.assign(listed->begin(), listed->end());
  auto ruleMap = rulesutils::Filter(rules::All, selected);

  auto getter = LoadFeatures(*file);
  if (!getter) return d.Finish(getter.error());
  auto results = assess::EvalRules(d.ctx(), *assetType, *getter, *ruleMap);
  if (!results) return d.Finish(results.error());

  // ids gathers every rule across all journeys, and journeyOf records the journey that holds each
  // rule, keeping the last one seen.
  std::vector<rules::RuleID> ids;
  std::map<rules::RuleID, rules::Journey> journeyOf;
  for (const auto& [journey, byRule] : *results) {
    for (const auto& [id, r] : byRule) {
      ids.push_back(id);
      journeyOf.insert_or_assign(id, journey);
    }
  }
  // Ordered as rules::All orders them, not by journey.
  rulesutils::SortRuleIDs(ids, rules::All);
  for (const rules::RuleID& id : ids) {
    const rules::Journey& journey = journeyOf.at(id);
    // Both at() lookups hit, because ids and journeyOf were built from results itself.
    d.Emit(ResultLine(journey, id, results->at(journey).at(id)));
  }

  JsonValue scores = JsonValue::Array();
  for (const assess::JourneyScore& s : assess::SortedJourneyScores(*results, rules::All)) {
    scores.Append(JsonValue::Object({{"journey", JsonValue::String(s.Journey.String())},
                                     {"fit", JsonValue::Uint(s.Fit)},
                                     {"effort", JsonValue::Int(s.Effort)}}));
  }
  // "results" counts the lines printed above.
  return d.Finish(Ok(), JsonValue::Object({{"results", JsonValue::Uint(ids.size())},
                                           {"scores", std::move(scores)}}));
}

}  // namespace kavet::dev
