// kavet-dev report --format NAME [--summary] --out FILE [--from FILE|-] [--example N [--seed S]]
//   [--created-at RFC3339] [--created-by TEXT] [--tool-version V] [--target P] [--data-only]:
// one report of the assessment lines of --from (as assess and example print them), of a seeded
// example, or of the store of --app-dir, written to FILE (mode 0600) through the report job's
// formatter with the whole catalogue as the rule map. The report date is --created-at, else the
// modification time of the --from file, else now. The result line carries "format", "bytes",
// "assessments" and "ms" (formatting time).
// kavet-dev journey-codes: the full report's journey numbers, one line per code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "cli/cmds/report/common/common.h"
#include "examples/examples.h"
#include "examples/random.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/rules/rules.h"
#include "fitassessment/rules/rulesutils/rulesutils.h"
#include "reports/html/day1/common/common.h"
#include "reports/types/types.h"
#include "service/webserver/server/assesor/assesor.h"
#include "service/webserver/server/formatter/formatter.h"
#include "shared/version/version.h"
#include "sorvicontracts/metadata.h"
#include "tools/kavet-dev/cmd_store.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {
namespace {

struct lineType {
  std::string type;
};
KAVET_JSON_FIELDS(lineType, type)

struct scoreLine {
  std::string journey;
  assess::FitScore fit = 0;
  assess::Effort effort = 0;
};
KAVET_JSON_FIELDS(scoreLine, journey, fit, effort)

struct assessmentLine {
  std::string assetID;
  std::string assetType;
  RawJSON metadata;
  std::vector<scoreLine> scores;
  std::map<std::string, std::map<std::string, assess::RuleResult>> results;
};
KAVET_JSON_FIELDS(assessmentLine, assetID, assetType, metadata, scores, results)

using metadataDecoder = std::function<Result<std::shared_ptr<const sorvicontracts::Metadata>>(
    std::string_view)>;

template <class T>
metadataDecoder decoderOf() {
  return [](std::string_view text) -> Result<std::shared_ptr<const sorvicontracts::Metadata>> {
    auto m = std::make_shared<T>();
    if (Status st = FromJSON(text, *m); !st) return st.error();
    return std::shared_ptr<const sorvicontracts::Metadata>(std::move(m));
  };
}

// Each asset type's metadata record, decoded with the record's own JSON form.
const std::map<std::string, metadataDecoder, std::less<>>& metadataDecoders() {
  using namespace sorvicontracts;
  static const std::map<std::string, metadataDecoder, std::less<>> table = {
      {"ApacheServer", decoderOf<ApacheServerMetadata>()},
      {"ApacheVirtualHost", decoderOf<ApacheVirtualHostMetadata>()},
      {"ESX", decoderOf<ESXMetadata>()},
      {"IISApp", decoderOf<IISAppMetadata>()},
      {"IISSite", decoderOf<IISSiteMetadata>()},
      {"InstalledSoftware", decoderOf<InstalledSoftwareMetadata>()},
      {"JBossApp", decoderOf<JBossAppMetadata>()},
      {"JBossServer", decoderOf<JBossServerMetadata>()},
      {"TomcatApp", decoderOf<TomcatAppMetadata>()},
      {"TomcatServer", decoderOf<TomcatServerMetadata>()},
      {"VCenter", decoderOf<VCMetadata>()},
      {"VM", decoderOf<VMMetadata>()},
      {"WebSphereAppServer", decoderOf<WebSphereAppServerMetadata>()},
      {"WordPressSite", decoderOf<WordPressSiteMetadata>()},
  };
  return table;
}

Status decodeAssessment(std::string_view text, assess::Assessments& out) {
  lineType t;
  if (Status st = FromJSON(text, t); !st) return st;
  if (t.type != "assessment") return Ok();
  assessmentLine l;
  if (Status st = FromJSON(text, l); !st) return st;
  if (l.assetID.empty()) return Errorf("assessment without an asset ID");
  auto dec = metadataDecoders().find(l.assetType);
  if (dec == metadataDecoders().end()) return Errorf("unsupported asset type %q", l.assetType);
  if (l.metadata.text.empty() || l.metadata.text == "null") {
    return Errorf("assessment %q has no metadata", l.assetID);
  }
  auto md = dec->second(l.metadata.text);
  if (!md) return Errorf("metadata: %v", md.error());
  auto a = std::make_shared<assess::Assessment>();
  a->Metadata = std::move(*md);
  for (scoreLine& s : l.scores) {
    a->Scores.push_back(assess::JourneyScore{rules::Journey(std::move(s.journey)), s.fit, s.effort});
  }
  for (auto& [journey, results] : l.results) {
    a->Results[rules::Journey(journey)] =
        assess::JourneyResults(std::make_move_iterator(results.begin()),
                               std::make_move_iterator(results.end()));
  }
  out.insert_or_assign(l.assetID, std::move(a));
  return Ok();
}

Result<assess::Assessments> readAssessments(std::istream& in) {
  assess::Assessments out;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (TrimSpace(line).empty()) continue;
    if (Status st = decodeAssessment(line, out); !st) return Errorf("line %d: %v", n, st.error());
  }
  if (in.bad()) return Errorf("reading assessments: %s", std::strerror(errno));
  return out;
}

}  // namespace

// The assessment lines of a file, or of standard input for "-".
Result<assess::Assessments> ReadAssessmentsFrom(const std::string& from) {
  if (from == "-") return readAssessments(std::cin);
  std::ifstream in(from);
  if (!in) return Errorf("open %s: %s", from, std::strerror(errno));
  return readAssessments(in);
}

// A made-up example of `vms` VMs; with a seed, the same example every time.
Result<assess::Assessments> ExampleAssessments(const Context& ctx, int vms,
                                               std::optional<int64_t> seed,
                                               const std::vector<rules::Journey>& journeys) {
  if (!seed) return examples::GenerateRandomExample(ctx, vms, journeys).Assessments;
  examples::SeedGlobalSource(*seed);
  return examples::generateRandomExample(ctx, vms, *seed, journeys);
}

int RunReport(Driver& d, const Args& a) {
  static constexpr const char* kUsage =
      "usage: report --format NAME [--summary] --out FILE [--from FILE|-] [--example N "
      "[--seed S]] [--created-at RFC3339] [--created-by TEXT] [--tool-version V] [--target P] "
      "[--data-only]";
  if (!a.positional.empty()) throw UsageError(kUsage);
  const std::optional<std::string> format = a.Get("format");
  const std::optional<std::string> outPath = a.Get("out");
  if (!format || !outPath || outPath->empty()) throw UsageError(kUsage);
  if (a.Has("from") && a.Has("example")) throw UsageError("--from and --example exclude each other");
  if (a.Has("seed") && !a.Has("example")) throw UsageError("--seed needs --example");
  const std::optional<int64_t> exampleVMs = a.GetInt("example");
  if (exampleVMs && (*exampleVMs < 0 || *exampleVMs > 100000)) {
    throw UsageError("--example must be between 0 and 100000");
  }
  const std::optional<int64_t> seed = a.GetInt("seed");
  const bool dataOnly = a.Has("data-only");
  if (dataOnly && *format != "html") throw UsageError("--data-only is for the html format only");
  // Without --created-at, a report of an assessment file is dated by that file's modification
  // time, so two reports of one file carry the same date; otherwise it is now.
  Time createdAt = Time::Now();
  if (auto from = a.Get("from"); from && *from != "-" && !a.Has("created-at")) {
    struct stat fromStat {};
    if (::stat(from->c_str(), &fromStat) == 0) {
      createdAt = Time::FromUnix(fromStat.st_mtim.tv_sec, fromStat.st_mtim.tv_nsec);
    }
  }
  if (auto t = a.Get("created-at")) {
    auto parsed = ParseRFC3339(*t);
    if (!parsed) throw UsageError("--created-at: " + parsed.error().Message());
    createdAt = *parsed;
  }
  EnsureRegistered();

  // The rules of the target's journeys (all of them by default) are assessed.
  const std::string target = a.Get("target").value_or("all");
  auto listed = rules::TargetPlatformJourneys(target);
  if (!listed) return d.Finish(listed.error());
  const std::vector<rules::Journey> journeys(listed->begin(), listed->end());

  // An unknown format is refused before anything is read or written.
  auto found = dataOnly ? common::GetDataFormatter(*format) : common::GetFormatter(*format);
  if (!found) return d.Finish(found.error());

  Result<assess::Assessments> assessments;
  if (auto from = a.Get("from")) {
    assessments = ReadAssessmentsFrom(*from);
  } else if (exampleVMs) {
    assessments = ExampleAssessments(d.ctx(), static_cast<int>(*exampleVMs), seed, journeys);
  } else {
    auto db = OpenAppStore(d);
    if (!db) return d.Finish(db.error());
    auto ruleMap = rulesutils::Filter(rules::All, journeys);
    assessments = assesor::DefaultAssesor().AssessAll(d.ctx(), **db, *ruleMap);
    (*db)->Close(d.ctx());
  }
  if (!assessments) return d.Finish(assessments.error());

  types::Options opts;
  opts.Full = !a.Has("summary");
  opts.CreatedBy = a.Get("created-by").value_or("");
  opts.CreatedAt = createdAt;
  opts.ToolVersion = a.Get("tool-version").value_or(version::GetVersion().String());
  opts.TargetPlatform = "all";

  // Written under a temporary name beside the file and renamed at the end: a report that fails
  // leaves neither a partial file nor a truncated earlier one.
  std::string tmpPath = *outPath + ".part-XXXXXX";
  const int fd = ::mkostemp(tmpPath.data(), O_CLOEXEC);
  if (fd < 0) return d.Finish(Errorf("open %s: %s", tmpPath, std::strerror(errno)));
  types::FdWriter out(fd);
  const auto start = std::chrono::steady_clock::now();
  Status st = dataOnly ? (*found)->Format(d.ctx(), *assessments, rules::All, out, opts)
                       : formatter::DefaultFormatter().Format(d.ctx(), *format, *assessments,
                                                              rules::All, out, opts);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  if (::close(fd) != 0 && st) st = Errorf("close %s: %s", tmpPath, std::strerror(errno));
  if (st && ::rename(tmpPath.c_str(), outPath->c_str()) != 0) {
    st = Errorf("rename %s: %s", *outPath, std::strerror(errno));
  }
  if (!st) ::unlink(tmpPath.c_str());
  return d.Finish(st, JsonValue::Object({
                          {"format", JsonValue::String(*format)},
                          {"bytes", JsonValue::Uint(out.Written())},
                          {"assessments", JsonValue::Int(int64_t(assessments->size()))},
                          {"ms", JsonValue::Int(ms)},
                      }));
}

int RunJourneyCodes(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("usage: journey-codes");
  EnsureRegistered();
  for (size_t code = 0; code < day1::common::JourneyByCodeIndex.size(); ++code) {
    const rules::Journey& j = day1::common::JourneyByCodeIndex[code];
    d.Emit(JsonValue::Object({
        {"type", JsonValue::String("journeyCode")},
        {"code", JsonValue::Int(static_cast<int64_t>(code))},
        {"journey", JsonValue::String(j.String())},
        {"rank", JsonValue::Int(j.Rank())},
        {"target", JsonValue::String(j.Target())},
    }));
  }
  std::vector<JsonValue> all;
  for (const rules::Journey& j : rules::AllJourneys) all.push_back(JsonValue::String(j.String()));
  return d.Finish(Ok(), JsonValue::Object({{"allJourneys", JsonValue::Array(std::move(all))}}));
}

}  // namespace kavet::dev
