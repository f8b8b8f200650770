// kavet-dev assess [--target P] [--journey J]...: the fit assessment of everything in the store
// of --app-dir, one line per assessed asset in asset-ID order. The progress bar goes to stderr.
#include <string>
#include <vector>

#include "base/json.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/rules/rules.h"
#include "fitassessment/rules/rulesutils/rulesutils.h"
#include "shared/assets/assess/assess.h"
#include "shared/assets/assess/metadata/metadata.h"
#include "sorvicontracts/metadata.h"
#include "tools/kavet-dev/cmd_store.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {
namespace {

Result<std::string> assessmentLine(const std::string& assetID, const assess::Assessment& a) {
  JsonWriter w;
  w.BeginObject();
  w.Key("type");
  w.String("assessment");
  w.Key("assetID");
  w.String(assetID);
  w.Key("assetType");
  w.String(a.Metadata ? a.Metadata->AssetType() : "");
  w.Key("displayName");
  w.String(a.Metadata ? a.Metadata->DisplayName() : "");
  w.Key("parentID");
  w.String(a.Metadata ? a.Metadata->ParentAssetID() : "");
  w.Key("metadata");
  if (a.Metadata) {
    auto md = metadata::MetadataJSON(*a.Metadata);
    if (!md) return md.error();
    w.Raw(*md);
  } else {
    w.Null();
  }
  w.Key("scores");
  w.BeginArray();
  for (const assess::JourneyScore& s : a.Scores) {
    w.BeginObject();
    w.Key("journey");
    w.String(s.Journey.String());
    w.Key("fit");
    w.Uint(s.Fit);
    w.Key("effort");
    w.Int(s.Effort);
    w.EndObject();
  }
  w.EndArray();
  w.Key("results");
  w.BeginObject();
  for (const auto& [journey, results] : a.Results) {
    w.Key(journey.String());
    w.BeginObject();
    for (const auto& [rule, result] : results) {
      w.Key(rule);
      w.Value(result);
    }
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  if (w.Failed()) return w.Err();
  return w.Take();
}

}  // namespace

// One assessment line as assess prints it; the example subcommand prints the same lines.
Result<std::string> AssessmentLine(const std::string& assetID, const assess::Assessment& a) {
  return assessmentLine(assetID, a);
}

int RunAssess(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("usage: assess [--target P] [--journey J]...");
  EnsureRegistered();

  // The journeys as the rules subcommand selects them: those named, else the target's.
  const std::string target = a.Get("target").value_or("all");
  auto listed = rules::TargetPlatformJourneys(target);
  if (!listed) return d.Finish(listed.error());
  std::vector<rules::Journey> selected;
  for (const std::string& j : a.GetAll("journey")) selected.emplace_back(j);
  if (selected.empty() && a.Has("target")) selected.assign(listed->begin(), listed->end());
  auto ruleMap = rulesutils::Filter(rules::All, selected);

  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  auto assessments = assetassess::AssessAll(d.ctx(), **db, *ruleMap);
  (*db)->Close(d.ctx());
  if (!assessments) return d.Finish(assessments.error());

  Status st = Ok();
  for (const std::string& id : assess::SortedAssetIDs(*assessments)) {
    auto line = assessmentLine(id, *assessments->at(id));
    if (!line) {
      st = line.error();
      break;
    }
    d.EmitRaw(*line);
  }
  return d.Finish(
      st, JsonValue::Object({{"assessments", JsonValue::Int(int64_t(assessments->size()))}}));
}

}  // namespace kavet::dev
