/*
 * Merges the answers of several feature sources into one. MultiFeatureGetter::Get asks each source
 * in order and silently drops missing-data answers. It converts every other value through
 * ToExpectedType to the type registered for the identifier, and records failures as errors. With
 * no usable value the joined errors, or a fresh missing-data error, are returned. Otherwise
 * failures are only logged, and one candidate is chosen by confidence, then by creation time;
 * available raw data types are concatenated instead. FakeValueMapFeatureGetter serves a fixed map
 * through the same conversion.
 */
#include "fitassessment/features/getter.h"

#include <set>

#include "base/format.h"
#include "fitassessment/features/registry.h"
#include "logging/applogger/applogger.h"
#include "util/multierror/multierror.h"

namespace kavet::features {
namespace {

// Declared here because Get uses it, but it is defined in the second anonymous namespace at the
// end of the file.
void WarnSomeGettersFailed(const Context& ctx, std::string_view id, const Error& err);

// Whether candidate should replace the current best of an ordinary feature.
bool Better(const Feature& candidate, const Feature& best) {
  // Higher confidence wins outright: confidence 5 beats 3 whatever the times.
  if (candidate.Confidence != best.Confidence) return candidate.Confidence > best.Confidence;
  // At equal confidence an untimed candidate never replaces the best, so the earlier source keeps
  // the place.
  if (!candidate.CreatedAt) return false;
  // A timed candidate replaces an untimed best, or a timed best only when strictly later. Best at
  // 1000 and candidate at 2000 replaces; equal times keep the earlier source.
  return !best.CreatedAt || best.CreatedAt->Before(*candidate.CreatedAt);
}

// Reached only with two or more candidates. Lists are appended in source order with duplicates
// kept, and a candidate holding neither list type adds nothing. The result has confidence 5, empty
// evidence and no time.
FeaturePtr JoinAvailableRawDataTypes(const std::vector<FeaturePtr>& candidates) {
  ListOf<std::string> joined;  // absent unless some source names a type
  for (const FeaturePtr& c : candidates) {
    const std::vector<std::string>* list = c->Value.Get<ListOf<std::string>>();
    if (!list) list = c->Value.Get<std::vector<std::string>>();
    if (list) joined.insert(joined.end(), list->begin(), list->end());
  }
  auto f = std::make_shared<Feature>();
  f->Value = std::move(joined);
  f->Confidence = 5;
  return f;
}

}  // namespace

Result<FeaturePtr> ToExpectedType(std::string_view id, const Feature& f) {
  // An identifier without a registry entry fails here for every source that answers it.
  const TypeInfo* expected = ValueType(id);
  if (!expected) return Errorf("missing type info for feature %v", id);
  if (!f.Value.HasValue()) return Errorf("feature %v has no value", id);
  // Works on a fresh value: an int32 8 becomes an int64 8 while the source's feature keeps its
  // int32.
  std::optional<AnyValue> converted = ConvertTo(f.Value, *expected);
  if (!converted) {
    return Errorf("incorrect type returned for feature %v: got: %v, expected: %v", id,
                  f.Value.TypeName(), expected->name);
  }
  // Built with the converted value at once: every feature read of every rule comes here.
  return FeaturePtr(std::make_shared<const Feature>(
      Feature{std::move(*converted), f.Evidence, f.Confidence, f.CreatedAt}));
}

std::shared_ptr<MultiFeatureGetter> NewMultiFeatureGetter(std::vector<FeatureGetterPtr> getters) {
  return std::make_shared<MultiFeatureGetter>(std::move(getters));
}

std::vector<FeatureID> MultiFeatureGetter::FeatureIDs() const {
  std::vector<FeatureID> out;
  std::set<FeatureID, std::less<>> seen;
  for (const FeatureGetterPtr& g : featureGetters_) {
    for (FeatureID& id : g->FeatureIDs()) {
      // insert reports false for a repeat, so each identifier stays at its first place; the set
      // holds its own copy, so moving id afterwards is fine.
      if (seen.insert(id).second) out.push_back(std::move(id));
    }
  }
  return out;
}

Result<FeaturePtr> MultiFeatureGetter::Get(const Context& ctx, std::string_view id) const {
  // A distinct error, so callers can tell "no sources at all" from "no source knew the feature".
  if (featureGetters_.empty()) return ErrorNoFeatureGetters();
  std::vector<FeaturePtr> candidates;
  std::vector<Error> errs;
  for (const FeatureGetterPtr& g : featureGetters_) {
    Result<FeaturePtr> got = g->Get(ctx, id);
    if (!got) {
      // Is also matches a missing-data error wrapped in another error, so wrapped ones are dropped
      // too.
      if (!Is<ErrorFeatureDataMissing>(got.error())) errs.push_back(got.error());
      continue;
    }
    // A success that carries a null pointer counts as a failure, not as missing data.
    if (!*got) {
      errs.push_back(Errorf("feature %v has no value", id));
      continue;
    }
    Result<FeaturePtr> converted = ToExpectedType(id, **got);
    if (!converted) {
      errs.push_back(converted.error());
      continue;
    }
    candidates.push_back(std::move(*converted));
  }
  Error joined;
  // Errors are joined in source order; the message separates them with ", ".
  if (!errs.empty()) joined = SetMultierrorFormat(multierror::Append(Error(), errs));
  if (candidates.empty()) {
    if (joined) return joined;
    return NewErrorFeatureDataMissing(id);
  }
  // Errors are logged only when some value survived; otherwise they are the return value.
  if (joined) WarnSomeGettersFailed(ctx, id, joined);
  // A single candidate is returned as converted, which also skips the raw-data-type join.
  if (candidates.size() == 1) return candidates[0];
  if (id == kAvailableRawDataTypes) return JoinAvailableRawDataTypes(candidates);
  // Linear scan; ties that Better does not break keep the earlier source.
  FeaturePtr best = candidates[0];
  for (size_t i = 1; i < candidates.size(); ++i) {
    if (Better(*candidates[i], *best)) best = candidates[i];
  }
  return best;
}

std::vector<FeatureID> FakeValueMapFeatureGetter::FeatureIDs() const {
  std::vector<FeatureID> out;
  out.reserve(values_.size());
  for (const auto& [id, v] : values_) out.push_back(id);
  return out;
}

Result<FeaturePtr> FakeValueMapFeatureGetter::Get(const Context& /*ctx*/,
                                                  std::string_view id) const {
  auto it = values_.find(id);
  if (it == values_.end()) return NewErrorFeatureDataMissing(id);
  Feature f;
  f.Value = it->second;
  // An entry holding an Error fails conversion, so it falls through to the checks below.
  Result<FeaturePtr> converted = ToExpectedType(id, f);
  if (converted) return converted;
  // A stored non-null Error is returned as is, so the fake acts like a failing source rather than
  // one with an ill-typed value.
  if (const Error* stored = it->second.Get<Error>(); stored && *stored) return *stored;
  return converted.error();
}

namespace {

// With no logger in the context the warning is discarded.
void WarnSomeGettersFailed(const Context& ctx, std::string_view id, const Error& err) {
  applogger::FromContextOrDiscard(ctx).Warning("some feature getters failed", "featureID", id,
                                               "error", err);
}

}  // namespace

}  // namespace kavet::features
