// kavet-dev rules and score: the rule catalogue as JSON lines, rule-ID ordering, and journey
// scores for results given on the command line.
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/rules/rules.h"
#include "fitassessment/rules/rulesutils/rulesutils.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {
namespace {

JsonValue Strings(const std::vector<std::string>& list) {
  JsonValue out = JsonValue::Array();
  for (const std::string& s : list) out.Append(JsonValue::String(s));
  return out;
}

// Reads the whole file in binary mode, so an empty file gives an empty string. An open failure or
// a bad stream gives an errno-based error.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Errorf("read %s: %s", path, std::strerror(errno));
  return ss.str();
}

// One gzip member at the best level, as the build compresses the documents.
Result<std::vector<unsigned char>> Gzip(const std::string& text) {
  // windowBits 15+16 makes zlib write a gzip wrapper instead of a zlib one, at level 9 with
  // memLevel 8.
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return NewError("gzip: cannot initialise the compressor");
  }
  // The buffer is deflateBound plus 32 bytes, so that the single deflate call with Z_FINISH can
  // finish. total_out then trims the buffer to the bytes actually written.
  std::vector<unsigned char> out(deflateBound(&zs, text.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // deflateEnd has already freed the compressor, and any result other than Z_STREAM_END counts as
  // a failure.
  if (rc != Z_STREAM_END) return Errorf("gzip: compression failed (%d)", rc);
  return out;
}

// Compresses the three documents of dir and loads them as the catalogue.
Status LoadDocuments(const std::string& dir) {
  // The three documents are passed to rules::Load by position (journeys, categories, rules). The
  // first file that cannot be read or compressed ends the load before Load runs.
  std::vector<unsigned char> docs[3];
  const char* names[3] = {"journeys.json", "categories.json", "rules.json"};
  for (int i = 0; i < 3; ++i) {
    auto text = ReadFile(dir + "/" + names[i]);
    if (!text) return text.error();
    auto gz = Gzip(*text);
    if (!gz) return gz.error();
    docs[i] = std::move(*gz);
  }
  if (Status st = rules::Load(docs[0], docs[1], docs[2]); !st) {
    return Errorf("loading rules failed: %v", st.error());
  }
  return Ok();
}

// An empty string gives no pieces rather than one empty piece. Otherwise n separators give n+1
// pieces with empties kept: "a,,b" gives {"a","","b"} and "a," gives {"a",""}.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    const size_t end = s.find(sep, start);
    // On the last piece end is npos, so end - start wraps to a huge count and substr takes the
    // rest of the string.
    out.push_back(s.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

JsonValue JourneyLine(const rules::Journey& j) {
  return JsonValue::Object({{"type", JsonValue::String("journey")},
                            {"code", JsonValue::String(j.String())},
                            {"name", JsonValue::String(j.Name())},
                            {"description", JsonValue::String(j.Description())},
                            {"target", JsonValue::String(j.Target())},
                            {"targetPlatforms", Strings(j.TargetPlatforms())},
                            {"sourcePlatforms", Strings(j.SourcePlatforms())},
                            {"assetType", JsonValue::String(j.AssetType())},
                            {"rank", JsonValue::Int(j.Rank())}});
}

// An empty recommendation prints as null. hasEvaluator tells whether assess has an implementation
// for this rule ID.
JsonValue RuleLine(const rules::RuleID& id, const rules::Rule& r) {
  return JsonValue::Object(
      {{"type", JsonValue::String("rule")},
       {"id", JsonValue::String(id)},
       {"journey", JsonValue::String(r.Journey.String())},
       {"os", JsonValue::String(std::string(r.OS.ID()))},
       {"category", JsonValue::String(r.Category.String())},
       {"index", JsonValue::Uint(r.Index)},
       {"testedFeature", JsonValue::String(r.TestedFeature)},
       {"severity", JsonValue::Uint(r.Severity)},
       {"summary", JsonValue::String(r.Summary)},
       {"recommendation",
        r.Recommendation.empty() ? JsonValue() : JsonValue::String(r.Recommendation)},
       {"status", JsonValue::String(r.Status)},
       {"isSourceAssetIssue", JsonValue::Bool(r.IsSourceAssetIssue)},
       {"sourcePlatforms", Strings(r.SourcePlatforms)},
       {"hasEvaluator", JsonValue::Bool(assess::IsRuleImplemented(id))}});
}

int SortIDs(Driver& d, const std::string& list) {
  // The comma list is sorted against rules::All, and an empty --sort-ids value gives "ids":[].
  std::vector<rules::RuleID> ids = Split(list, ',');
  rulesutils::SortRuleIDs(ids, rules::All);
  return d.Finish(Ok(), JsonValue::Object({{"ids", Strings(ids)}}));
}

}  // namespace

int RunRules(Driver& d, const Args& a) {
  if (!a.positional.empty()) {
    throw UsageError(
        "usage: rules [--target P] [--journey J]... [--documents DIR] | rules --sort-ids ID,...");
  }
  EnsureRegistered();
  rules::Register();
  // --documents is loaded after Register and before --sort-ids is handled, so sorting and listing
  // both see the loaded catalogue. A load failure ends the command.
  if (auto dir = a.Get("documents")) {
    if (Status st = LoadDocuments(*dir); !st) return d.Finish(st);
  }
  // --sort-ids returns before any target or journey handling, so --target and --journey are
  // ignored with it.
  if (auto ids = a.Get("sort-ids")) return SortIDs(d, *ids);

  const std::string target = a.Get("target").value_or("all");
  auto listed = rules::TargetPlatformJourneys(target);
  if (!listed) return d.Finish(listed.error());
  rules::Journeys journeys(listed->begin(), listed->end());
  rules::SortJourneys(journeys);

  std::vector<rules::Journey> selected;
  for (const std::string& j : a.GetAll("journey")) selected.emplace_back(j);
  // Explicit --journey values win. With only --target, the selection is every journey of that
  // target. With neither, an empty selection is passed to Filter.
  if (selected.empty() && a.Has("target")) selected = journeys;
  auto ruleMap = rulesutils::Filter(rules::All, selected);
  std::vector<rules::RuleID> ids;
  for (const auto& [id, r] : *ruleMap) ids.push_back(id);
  rulesutils::SortRuleIDs(ids, rules::All);

  // Lines come out in the order journeys, then categories, then rules. The journey lines cover
  // every journey of the target, not only the selected ones.
  for (const rules::Journey& j : journeys) d.Emit(JourneyLine(j));
  const std::vector<rules::Category> categories = rules::CategoryCodes();
  for (const rules::Category& c : categories) {
    d.Emit(JsonValue::Object({{"type", JsonValue::String("category")},
                              {"code", JsonValue::String(c.String())},
                              {"name", JsonValue::String(c.Name())}}));
  }
  // at cannot throw here, because every ID was collected from ruleMap itself.
  for (const rules::RuleID& id : ids) d.Emit(RuleLine(id, ruleMap->at(id)));
  return d.Finish(Ok(), JsonValue::Object({{"journeys", JsonValue::Uint(journeys.size())},
                                           {"categories", JsonValue::Uint(categories.size())},
                                           {"rules", JsonValue::Uint(ids.size())}}));
}

int RunScore(Driver& d, const Args& a) {
  const char* usage = "usage: score RULE=matched|unmatched|error...";
  if (a.positional.empty()) throw UsageError(usage);
  struct Given {
    std::string id;
    assess::RuleResult result;
  };
  std::vector<Given> given;
  // Each argument is split at its first '='. "matched" sets IsMatched with one evidence line,
  // "error" sets Error, and "unmatched" keeps a default RuleResult.
  for (const std::string& arg : a.positional) {
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) throw UsageError(Sprintf("%q: want RULE=OUTCOME; %s", arg, usage));
    const std::string id = arg.substr(0, eq);
    const std::string outcome = arg.substr(eq + 1);
    assess::RuleResult r;
    if (outcome == "matched") {
      r.IsMatched = true;
      r.Evidence = {Sprintf("%s matched on the command line", id)};
    } else if (outcome == "error") {
      r.Error = Sprintf("%s failed on the command line", id);
    } else if (outcome != "unmatched") {
      throw UsageError(Sprintf("%q: the outcome is matched, unmatched or error", arg));
    }
    given.push_back({id, std::move(r)});
  }
  // Every argument is parsed before the catalogue is registered, so usage errors are reported
  // first.
  EnsureRegistered();
  rules::Register();
  assess::RulesResults results;
  for (Given& g : given) {
    // parseRuleID supplies the journey that groups each result. Repeating a rule ID keeps the last
    // outcome given, because of insert_or_assign.
    auto parts = rules::parseRuleID(g.id);
    if (!parts) return d.Finish(parts.error());
    results[parts->Journey].insert_or_assign(g.id, std::move(g.result));
  }
  JsonValue scores = JsonValue::Array();
  // Scores are computed against the whole catalogue and printed in the order SortedJourneyScores
  // returns, each with its fit and effort.
  for (const assess::JourneyScore& s : assess::SortedJourneyScores(results, rules::All)) {
    scores.Append(JsonValue::Object({{"journey", JsonValue::String(s.Journey.String())},
                                     {"fit", JsonValue::Uint(s.Fit)},
                                     {"effort", JsonValue::Int(s.Effort)}}));
  }
  return d.Finish(Ok(), JsonValue::Object({{"scores", std::move(scores)}}));
}

}  // namespace kavet::dev
