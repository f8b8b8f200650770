#include "reports/html/day1/report/report.h"

#include "base/embed.h"
#include "base/format.h"
#include "reports/html/common/page.h"

namespace kavet::day1::report::page {
extern const kavet::embed::File kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;
}  // namespace kavet::day1::report::page

namespace kavet::day1::report {

Result<Report> New(const assess::Assessments& assessments, const utils::ReportMetadata& metadata,
                   const rules::Map& ruleMap) {
  if (assessments.empty()) return Errorf("no assessments");
  Report r;
  auto dash = dashboard::New(assessments);
  if (!dash) return dash.error();
  r.Dashboard = std::move(*dash);
  auto section = assessment::New(assessments, ruleMap);
  if (!section) return section.error();
  r.Assessment = std::move(*section);
  r.Header.GeneratedBy = metadata.CreatedBy;
  r.Header.ReportDate = metadata.CreatedAt;
  r.Header.ToolVersion = metadata.ToolVersion;
  r.Header.TargetPlatform = metadata.TargetPlatform;
  r.Encoding = encoding::New(ruleMap);
  return r;
}

Result<std::string> Data(const assess::Assessments& assessments, const rules::Map& ruleMap,
                         const utils::ReportMetadata& metadata) {
  return html::DataText(New(assessments, metadata, ruleMap));
}

std::string_view Template() {
  static const std::string_view t =
      html::BuiltInPage({page::kEmbeddedFiles, page::kEmbeddedFileCount}, "day1.html",
                        "full report");
  return t;
}

void Register() {
  encoding::Scores();
  assessment::Register();
  Template();
}

Status Format(const assess::Assessments& assessments, const rules::Map& ruleMap,
              types::Writer& out, const utils::ReportMetadata& metadata) {
  return html::WritePage(out, Template(), Data(assessments, ruleMap, metadata));
}

}  // namespace kavet::day1::report
