// kavet-dev example [--vms N] [--seed S] [--journey J]...: a made-up assessment as an example
// report gets it, one line per asset as assess prints them, in asset-ID order. Without --seed
// the seed comes from the clock; the result line carries "seed" and "assessments".
#include <string>
#include <vector>

#include "base/json.h"
#include "examples/examples.h"
#include "examples/random.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/rules/rules.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {

Result<std::string> AssessmentLine(const std::string& assetID, const assess::Assessment& a);

int RunExample(Driver& d, const Args& a) {
  static constexpr const char* kUsage = "usage: example [--vms N] [--seed S] [--journey J]...";
  if (!a.positional.empty()) throw UsageError(kUsage);
  const int64_t vms = a.GetInt("vms").value_or(10);
  if (vms < 0 || vms > 100000) throw UsageError("--vms must be between 0 and 100000");
  const std::optional<int64_t> seed = a.GetInt("seed");
  EnsureRegistered();
  std::vector<rules::Journey> journeys;
  for (const std::string& j : a.GetAll("journey")) {
    rules::Journey journey(j);
    if (journey.Name().empty()) throw UsageError("unknown journey " + j);
    journeys.push_back(std::move(journey));
  }

  int64_t usedSeed = 0;
  Result<assess::Assessments> got;
  if (seed) {
    usedSeed = *seed;
    // The process-wide draws (hosts, evidence counts) follow the seed too: one seed, one example.
    examples::SeedGlobalSource(*seed);
    got = examples::generateRandomExample(d.ctx(), static_cast<int>(vms), *seed, journeys);
  } else {
    examples::RandomExample ex =
        examples::GenerateRandomExample(d.ctx(), static_cast<int>(vms), journeys);
    usedSeed = ex.Seed;
    got = std::move(ex.Assessments);
  }
  const JsonValue seedMember = JsonValue::Int(usedSeed);
  if (!got) return d.Finish(got.error(), JsonValue::Object({{"seed", seedMember}}));

  Status st = Ok();
  for (const std::string& id : assess::SortedAssetIDs(*got)) {
    auto line = AssessmentLine(id, *got->at(id));
    if (!line) {
      st = line.error();
      break;
    }
    d.EmitRaw(*line);
  }
  return d.Finish(st, JsonValue::Object({{"seed", seedMember},
                                         {"assessments", JsonValue::Int(int64_t(got->size()))}}));
}

}  // namespace kavet::dev
