/*
 * Writes the console report in two shapes. The summary counts every rule result of every asset, VM
 * or not, and prints those totals as a two-column table. When any rule was evaluated, it then
 * prints a blank line and one row per VM with its fit for each referenced journey, sorted by
 * lowered VM name. The full shape lists one row per rule result in two passes over the results:
 * one sizes the columns, the other streams the rows.
 */
#include "reports/table/table.h"

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "reports/internal/text.h"
#include "reports/table/styling/styling.h"
#include "reports/utils/utils.h"
#include "sorvicontracts/metadata.h"

namespace kavet::table {
namespace {

// Lowers ASCII letters only; other bytes stay, so non-ASCII names sort by their bytes.
std::string lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Status writeSummary(const Context&, const assess::Assessments& assessments, const rules::Map&,
                    types::Writer& out) {
  const rules::Journeys journeys = utils::GetAllReferencedJourneys(assessments);
  styling::TableWriter main;
  styling::ApplyTableStyle(main, styling::TableStyle::NoBorders);
  std::vector<std::string> header = {"ID", "VM NAME", "PLATFORM VM ID", "OS"};
  for (const rules::Journey& j : journeys) header.push_back(j.Name());
  main.SetHeader(std::move(header));

  int64_t vms = 0, evaluated = 0, errors = 0;
  // Each row with its sort key, the lowered VM name.
  std::vector<std::pair<std::string, std::vector<std::string>>> rows;
  for (const auto& [id, a] : assessments) {
    for (const auto& [journey, results] : a->Results) {
      for (const auto& [rule, result] : results) {
        ++evaluated;
        // An error counts whether or not the rule also matched.
        if (!result.Error.empty()) ++errors;
      }
    }
    const auto* vm = dynamic_cast<const sorvicontracts::VMMetadata*>(a->Metadata.get());
    // Non-VM assets count in the rule totals above, but they get no row and do not count as VMs.
    if (vm == nullptr) continue;
    std::vector<std::string> row = {id, vm->Name, vm->PlatformVMID, vm->OS.Family.String()};
    for (const rules::Journey& j : journeys) {
      auto score = findJourneyScore(a->Scores, j);
      // Shows "N/A" both for a journey the VM has no score for and for a score without a display
      // name.
      row.push_back(score ? getFitScoreHumanReadableName(score->Fit) : "N/A");
    }
    rows.emplace_back(lowered(vm->Name), std::move(row));
    ++vms;
  }
  // Equal names keep asset-ID order, so the listing is reproducible.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [key, row] : rows) main.Append(row);

  styling::TableWriter totals;
  styling::ApplyTableStyle(totals, styling::TableStyle::NoBorders);
  totals.Append({"VMs assessed:", std::to_string(vms)});
  totals.Append({"Rules evaluated:", std::to_string(evaluated)});
  totals.Append({"Errors:", std::to_string(errors)});
  if (Status st = totals.Render(out); !st) return st;
  // With no rule results the VM table is left out, and only the three total lines are written.
  if (evaluated == 0) return Ok();
  if (Status st = out.Write("\n"); !st) return st;
  return main.Render(out);
}

Status writeFull(const Context&, const assess::Assessments& assessments,
                 const rules::Map& ruleMap, types::Writer& out) {
  styling::TableWriter t;
  styling::ApplyTableStyle(t, styling::TableStyle::NoBorders);
  t.SetHeader({"Asset ID", "Asset Name", "Asset Type", "Rule ID", "Journey", "Tested Feature",
               "Severity", "Result", "Error", "Evidence"});
  // A listing of every rule result can be long: one pass sizes the columns, a second writes
  // the rows, and no row is kept.
  auto eachRow = [&](const std::function<Status(std::span<const std::string_view>)>& fn) {
    return utils::IterateRuleResults(
        assessments, ruleMap,
        [&](const sorvicontracts::AssetID& id, const assess::Assessment& a,
            const rules::Journey&, const rules::Rule& rule,
            const assess::RuleResult& result) -> Status {
          // The error wins over the match: a matched result with an error shows as "Error", with
          // its evidence still listed.
          const char* outcome =
              !result.Error.empty() ? "Error" : result.IsMatched ? "Fail" : "Pass";
          const std::string name = a.Metadata->DisplayName(), type = a.Metadata->AssetType(),
                            ruleID = rule.RuleID(), journey = rule.Journey.Name(),
                            severity = std::to_string(rule.Severity),
                            evidence = reportsinternal::JoinTexts(result.Evidence, "; ");
          // Views into locals of this call that live only until fn returns. That is long enough,
          // because Measure keeps only widths and Row writes the line at once.
          const std::string_view row[] = {id,       name,    type,         ruleID,
                                          journey,  rule.TestedFeature, severity,
                                          outcome,  result.Error,       evidence};
          return fn(row);
        });
  };
  Status st = eachRow([&](std::span<const std::string_view> row) -> Status {
    t.Measure(row);
    return Ok();
  });
  if (!st) return st;
  // Built only after the measuring pass, since the stream copies the measured widths when it is
  // made.
  styling::TableWriter::Stream s(t, out);
  st = eachRow([&](std::span<const std::string_view> row) { return s.Row(row); });
  if (!st) return st;
  return s.Close();
}

}  // namespace

std::optional<assess::JourneyScore> findJourneyScore(const assess::JourneyScores& scores,
                                                     const rules::Journey& journey) {
  for (const assess::JourneyScore& s : scores) {
    // Returns a copy of the first score for the journey; later ones for the same journey are never
    // looked at.
    if (s.Journey == journey) return s;
  }
  return std::nullopt;
}

std::string getFitScoreHumanReadableName(assess::FitScore score) {
  auto it = utils::FitScoreNames.find(score);
  return it == utils::FitScoreNames.end() ? "N/A" : it->second;
}

Status Format(const Context& ctx, const assess::Assessments& assessments,
              const rules::Map& ruleMap, types::Writer& out, const types::Options& opts) {
  // The listing itself cannot fail; only the sink can.
  return opts.Full ? writeFull(ctx, assessments, ruleMap, out)
                   : writeSummary(ctx, assessments, ruleMap, out);
}

const types::FormatFunc Formatter(Format);

}  // namespace kavet::table
