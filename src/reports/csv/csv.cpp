/*
 * Writes assessments as CSV: either a summary with one row per VM asset and one score column per
 * journey, or, with opts.Full, one row per rule result that has an outcome. Each record goes
 * through recordWriter, which encodes every field with EncodeField, joins the fields with commas
 * and passes the line to a buffered writer. Format flushes the buffer at the end, so the output is
 * complete only once that flush succeeds.
 */
#include "reports/csv/csv.h"

#include <map>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "reports/internal/text.h"
#include "reports/utils/utils.h"
#include "sorvicontracts/metadata.h"

namespace kavet::csv {
namespace {

constexpr size_t kBufferSize = 4096;

bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  // A field that is exactly "\." is quoted.
  if (f == "\\.") return true;
  for (char c : f) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  // A field is also quoted when its first rune decodes to a space rune; for example, " x" becomes
  // "\" x\"".
  auto [r, n] = utf8::DecodeRune(f.data(), f.data() + f.size());
  return r >= 0 && IsSpaceRune(r);
}

// Writes records through the report's buffer.
class recordWriter {
 public:
  explicit recordWriter(types::BufferedWriter& out) : out_(out) {}

  Status Write(const std::vector<std::string>& fields) {
    // line_ is reused, so its capacity carries over from one record to the next.
    line_.clear();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) line_ += ',';
      line_ += EncodeField(fields[i]);
    }
    // Records end with LF alone.
    line_ += '\n';
    return out_.Write(line_);
  }

 private:
  types::BufferedWriter& out_;
  std::string line_;
};

Status writeSummary(const assess::Assessments& assessments, recordWriter& w) {
  // The header and every row list the journey columns in this same order.
  const rules::Journeys journeys = utils::GetAllReferencedJourneys(assessments);
  std::vector<std::string> header = {"ID", "Name", "Platform VM ID", "OS Family", "OS",
                                     "Guest Tools Installed"};
  for (const rules::Journey& j : journeys) header.push_back(j.Name() + " Score");
  if (Status st = w.Write(header); !st) return Errorf("writing CSV header: %v", st.error());

  for (const auto& [id, a] : assessments) {
    const auto* vm = dynamic_cast<const sorvicontracts::VMMetadata*>(a->Metadata.get());
    // Assets whose metadata is not VMMetadata get no row.
    if (vm == nullptr) continue;
    std::map<rules::Journey, assess::FitScore> scores;
    // If a journey appears more than once, its last score is kept.
    for (const assess::JourneyScore& s : a->Scores) scores[s.Journey] = s.Fit;
    std::vector<std::string> row = {id,
                                    vm->Name,
                                    vm->PlatformVMID,
                                    vm->OS.Family.String(),
                                    vm->OS.Name,
                                    vm->VSphere.GuestToolsInstalled ? "true" : "false"};
    for (const rules::Journey& j : journeys) {
      auto it = scores.find(j);
      // A journey with no score for this asset gets "N/A".
      row.push_back(it == scores.end() ? "N/A" : std::to_string(it->second));
    }
    if (Status st = w.Write(row); !st) return Errorf("writing CSV row: %v", st.error());
  }
  return Ok();
}

Status writeFull(const assess::Assessments& assessments, const rules::Map& ruleMap,
                 recordWriter& w) {
  static const std::vector<std::string> kHeader = {
      "Asset ID", "Asset Name", "Asset Type",     "Rule ID", "Journey", "OS",    "Category",
      "Tested Feature", "Severity", "Summary", "Result", "Recommendation", "Error", "Evidence"};
  if (Status st = w.Write(kHeader); !st) return Errorf("writing CSV header: %v", st.error());
  // row is reused by each call of the callback.
  std::vector<std::string> row;
  return utils::IterateRuleResults(
      assessments, ruleMap,
      [&](const sorvicontracts::AssetID& id, const assess::Assessment& a, const rules::Journey&,
          const rules::Rule& rule, const assess::RuleResult& result) -> Status {
        std::string outcome = utils::RuleResultOutcome(result);
        // Rule results with an empty outcome write no row.
        if (outcome.empty()) return Ok();
        row = {id,
               a.Metadata->DisplayName(),
               a.Metadata->AssetType(),
               rule.RuleID(),
               rule.Journey.Name(),
               std::string(rule.OS.Name()),
               rule.Category.Name(),
               rule.TestedFeature,
               std::to_string(rule.Severity),
               rule.Summary,
               std::move(outcome),
               rule.Recommendation,
               result.Error,
               reportsinternal::JoinTexts(result.Evidence, "; ")};
        if (Status st = w.Write(row); !st) return Errorf("writing CSV row: %v", st.error());
        return Ok();
      });
}

}  // namespace

std::string EncodeField(std::string_view field) {
  // The field is first made valid UTF-8, and the checks below run on that text.
  std::string f = reportsinternal::ValidUTF8(field);
  if (!f.empty()) {
    const char c = f[0];
    // A field starting with =, +, -, @, tab or CR gets a leading apostrophe, so "=1+1" becomes
    // "'=1+1". A CR-led field still contains its CR, so it is quoted as well.
    if (c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') f.insert(0, 1, '\'');
  }
  if (!needsQuotes(f)) return f;
  std::string out;
  out.reserve(f.size() + 2);
  out += '"';
  for (char c : f) {
    // Each quote is doubled, so a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Status Format(const Context&, const assess::Assessments& assessments, const rules::Map& ruleMap,
              types::Writer& out, const types::Options& opts) {
  types::BufferedWriter buf(out, kBufferSize);
  recordWriter w(buf);
  Status st = opts.Full ? writeFull(assessments, ruleMap, w) : writeSummary(assessments, w);
  if (!st) return st;
  // The buffer may still hold the last records, so the flush has to happen and succeed before the
  // report counts as written.
  if (Status fl = buf.Flush(); !fl) return Errorf("CSV writer error: %v", fl.error());
  return Ok();
}

// Format is exposed as this package's format function.
const types::FormatFunc Formatter(Format);

}  // namespace kavet::csv
