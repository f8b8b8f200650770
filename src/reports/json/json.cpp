/*
 * Adapts the schema-1 JSON report to the shared format-function signature.
 */
#include "reports/json/json.h"

#include "reports/json/v1/v1.h"
#include "reports/utils/utils.h"

namespace kavet::jsonreport {

Status Format(const Context&, const assess::Assessments& assessments, const rules::Map& ruleMap,
              types::Writer& out, const types::Options& opts) {
  // Only the report metadata is taken from the options.
  return v1::Format(assessments, ruleMap, out, utils::ReportMetadataFromOptions(opts));
}

const types::FormatFunc Formatter(Format);

}  // namespace kavet::jsonreport
