/*
 * Builds the full HTML report's data object and writes its page, the built-in template with the
 * marker replaced by the object's JSON. New builds the object whole; Format emits the same members
 * in the same order into a buffer that goes to the writer whenever it reaches kStreamChunk bytes,
 * so rule results are never held whole.
 */
#include "reports/html/day1/report/report.h"

#include <functional>

#include "base/embed.h"
#include "base/format.h"
#include "reports/html/common/page.h"

namespace kavet::day1::report::page {
// Defined in another translation unit; Template takes day1.html from them.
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
  // Built on the first call only; later calls return the same view.
  static const std::string_view t =
      html::BuiltInPage({page::kEmbeddedFiles, page::kEmbeddedFileCount}, "day1.html",
                        "full report");
  return t;
}

void Register() {
  // Each call is made for its side effect of building a function-local static, so later report
  // tasks find the tables ready.
  encoding::Scores();
  assessment::Register();
  Template();
}

Status FormatWholeText(const assess::Assessments& assessments, const rules::Map& ruleMap,
                       types::Writer& out, const utils::ReportMetadata& metadata) {
  return html::WritePage(out, Template(), Data(assessments, ruleMap, metadata));
}

namespace {

// Past this many bytes the page text gathered so far goes to the writer.
constexpr size_t kStreamChunk = 256 * 1024;

}  // namespace

Status Format(const assess::Assessments& assessments, const rules::Map& ruleMap,
              types::Writer& out, const utils::ReportMetadata& metadata) {
  // Every error of New comes before the first byte.
  if (assessments.empty()) return Errorf("no assessments");
  // The same checks, in the same order, as New, but the section is built without its rule results,
  // which WriteRuleResults streams later.
  auto dash = dashboard::New(assessments);
  if (!dash) return dash.error();
  auto section = assessment::NewWithoutRuleResults(assessments, ruleMap);
  if (!section) return section.error();
  Header header;
  header.GeneratedBy = metadata.CreatedBy;
  header.ReportDate = metadata.CreatedAt;
  header.ToolVersion = metadata.ToolVersion;
  header.TargetPlatform = metadata.TargetPlatform;

  const std::string_view tmpl = Template();
  const size_t at = tmpl.find(kMarker);
  // With no marker there is nowhere to put the data, so the template goes out unchanged.
  if (at == std::string_view::npos) return out.Write(tmpl);

  std::string buf(tmpl.substr(0, at));
  // The buffer is cleared even when the write fails; the caller sees the failure status.
  const std::function<Status()> flush = [&]() -> Status {
    Status st = out.Write(buf);
    buf.clear();
    return st;
  };
  JsonWriter w;
  // The members in the order and form of Report's encoding.
  auto put = [&](std::string_view prefix, const auto& value) -> Status {
    // Encodes one value, appends it after its prefix and flushes at kStreamChunk: 300 KiB gathered
    // goes out at once, 100 KiB waits for more.
    w.Clear();
    w.Value(value);
    if (w.Failed()) return Errorf("marshalling report data: %v", w.Err());
    buf.append(prefix);
    buf.append(w.View());
    if (buf.size() >= kStreamChunk) return flush();
    return Ok();
  };
  if (Status st = put(R"({"header":)", header); !st) return st;
  if (Status st = put(R"(,"dashboard":)", *dash); !st) return st;
  if (Status st = put(R"(,"assessment":{"summary":)", section->Summary); !st) return st;
  buf.append(R"(,"assets":[)");
  bool first = true;
  for (const auto& vm : section->Assets) {
    if (Status st = put(first ? "" : ",", *vm); !st) return st;
    first = false;
  }
  buf.append(R"(],"ruleResults":)");
  // WriteRuleResults appends to the same buffer and calls flush itself with the same threshold.
  if (Status st = assessment::WriteRuleResults(assessments, ruleMap, buf, flush, kStreamChunk);
      !st) {
    return st;
  }
  // Closes the assessment object opened before its summary.
  buf.push_back('}');
  if (Status st = put(R"(,"encoding":)", encoding::New(ruleMap)); !st) return st;
  // Closes the data object opened before the header; the template's rest follows and the last
  // flush writes whatever remains.
  buf.push_back('}');
  buf.append(tmpl.substr(at + kMarker.size()));
  return flush();
}

}  // namespace kavet::day1::report
