// The "csv" report format: a summary (one row per VM with its fit score for every journey of the
// report) or, with Options::Full, one row per failed or errored rule result of every asset.
// Records end with "\n"; fields are quoted only where needed. Every cell is valid UTF-8 (invalid
// bytes become U+FFFD), and a cell that a spreadsheet would read as a formula ("=", "+", "-",
// "@", tab or carriage return first) starts with an apostrophe. Stateless.
#pragma once

#include <string>
#include <string_view>

#include "reports/types/types.h"

namespace kavet::csv {

Status Format(const Context& ctx, const assess::Assessments& assessments,
              const rules::Map& ruleMap, types::Writer& out, const types::Options& opts);

extern const types::FormatFunc Formatter;

// One field as the report writes it: made valid UTF-8, defused against formulas, then quoted
// when it holds a comma, a double quote, CR or LF, begins with white space, or is `\.`.
std::string EncodeField(std::string_view field);

}  // namespace kavet::csv
