// The "json" report format: the schema-1 document of reports/json/v1 with the report metadata
// from the options (Options::Full is ignored). Stateless.
#pragma once

#include "reports/types/types.h"

namespace kavet::jsonreport {

Status Format(const Context& ctx, const assess::Assessments& assessments,
              const rules::Map& ruleMap, types::Writer& out, const types::Options& opts);

extern const types::FormatFunc Formatter;

}  // namespace kavet::jsonreport
