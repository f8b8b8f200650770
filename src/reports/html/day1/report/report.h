// The full HTML report: the data object (header, dashboard, assessment section, encoding
// dictionary) and the page, the built-in template with its marker replaced by the object's
// JSON text. Keeps no state; several report tasks may run Format at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/rules/rules.h"
#include "reports/html/common/page.h"
#include "reports/html/day1/assessment/assessment.h"
#include "reports/html/day1/dashboard/dashboard.h"
#include "reports/html/day1/encoding/encoding.h"
#include "reports/types/types.h"
#include "reports/utils/utils.h"

namespace kavet::day1::report {

struct Header {
  std::string GeneratedBy;
  Time ReportDate;
  std::string ToolVersion;
  std::string TargetPlatform;
};
KAVET_JSON_FIELDS(Header, (GeneratedBy, "generatedBy"), (ReportDate, "reportDate"),
                  (ToolVersion, "fitAssessmentToolVersion"), (TargetPlatform, "analysisScope"))

struct Report {
  report::Header Header;
  dashboard::Dashboard Dashboard;
  assessment::Assessment Assessment;
  encoding::Encoding Encoding;
};
KAVET_JSON_FIELDS(Report, (Header, "header"), (Dashboard, "dashboard"),
                  (Assessment, "assessment"), (Encoding, "encoding"))

// Errors: "no assessments", then the dashboard's and the assessment section's, unchanged.
Result<Report> New(const assess::Assessments& assessments, const utils::ReportMetadata& metadata,
                   const rules::Map& ruleMap);

// The data object's JSON text; "marshalling report data: %v" when it cannot be encoded.
Result<std::string> Data(const assess::Assessments& assessments, const rules::Map& ruleMap,
                         const utils::ReportMetadata& metadata);

// The page template, built into the program; it holds kMarker exactly once.
inline constexpr std::string_view kMarker = html::kMarker;
std::string_view Template();

// Builds the start-up tables (encoding, containerize journey codes) and checks that the
// template is built in; after the journey codes. Later calls do nothing.
void Register();

// Writes the page as it goes: the template up to the marker, the data object member by member
// and asset by asset, the rest of the template, so that the rule results are never held
// whole. Every error of New is found before anything is written; a write failure leaves what
// was written before it.
Status Format(const assess::Assessments& assessments, const rules::Map& ruleMap,
              types::Writer& out, const utils::ReportMetadata& metadata);

// The same bytes, built whole in memory and written in one write; nothing is written when the
// report cannot be built. The reference that the streamed form is checked against.
Status FormatWholeText(const assess::Assessments& assessments, const rules::Map& ruleMap,
                       types::Writer& out, const utils::ReportMetadata& metadata);

}  // namespace kavet::day1::report
