#include "reports/html/day1/report/report.h"

#include <cstdio>
#include <cstdlib>

#include "base/embed.h"
#include "base/format.h"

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
  auto r = New(assessments, metadata, ruleMap);
  if (!r) return r.error();
  auto text = ToJSON(*r);
  if (!text) return Errorf("marshalling report data: %v", text.error());
  return text;
}

std::string_view Template() {
  static const std::string_view t = [] {
    const auto* f = embed::FindFile({page::kEmbeddedFiles, page::kEmbeddedFileCount},
                                    "day1.html");
    if (f == nullptr) {
      std::fprintf(stderr, "the full report's page template is not built in\n");
      std::abort();
    }
    return f->text();
  }();
  return t;
}

std::string Page(std::string_view data) {
  const std::string_view t = Template();
  const size_t at = t.find(kMarker);
  std::string out;
  if (at == std::string_view::npos) return std::string(t);
  out.reserve(t.size() - kMarker.size() + data.size());
  out.append(t.substr(0, at));
  out.append(data);
  out.append(t.substr(at + kMarker.size()));
  return out;
}

void Register() {
  encoding::Scores();
  assessment::Register();
  Template();
}

Status Format(const assess::Assessments& assessments, const rules::Map& ruleMap,
              types::Writer& out, const utils::ReportMetadata& metadata) {
  auto data = Data(assessments, ruleMap, metadata);
  if (!data) return data.error();
  return out.Write(Page(*data));
}

}  // namespace kavet::day1::report
