// The "table" report format: plain text tables for a terminal. The summary prints the totals
// (VMs, rule results, errors) and one line per VM with its fit for every journey of the report;
// Options::Full prints one line per rule result, passed ones included. Only the format registry
// reaches it; the service's report job never asks for it. Stateless.
#pragma once

#include <optional>
#include <string>

#include "reports/types/types.h"

namespace kavet::table {

Status Format(const Context& ctx, const assess::Assessments& assessments,
              const rules::Map& ruleMap, types::Writer& out, const types::Options& opts);

extern const types::FormatFunc Formatter;

// The first score of the list for the journey, or none.
std::optional<assess::JourneyScore> findJourneyScore(const assess::JourneyScores& scores,
                                                     const rules::Journey& journey);
// The score's display name, "N/A" for a score without one.
std::string getFitScoreHumanReadableName(assess::FitScore score);

}  // namespace kavet::table
