#include "reports/html/html.h"

#include "base/format.h"
#include "reports/html/day1/report/report.h"
#include "reports/utils/utils.h"

namespace kavet::html {
namespace {

Status day0Format(const assess::Assessments&, const rules::Map&, types::Writer&,
                  const utils::ReportMetadata&) {
  return Errorf("report format %q is not built yet", "html");
}

}  // namespace

void Register() { day1::report::Register(); }

const types::FormatFunc Formatter(
    [](const Context&, const assess::Assessments& assessments, const rules::Map& ruleMap,
       types::Writer& out, const types::Options& opts) -> Status {
      const utils::ReportMetadata metadata = utils::ReportMetadataFromOptions(opts);
      if (opts.Full) return day1::report::Format(assessments, ruleMap, out, metadata);
      return day0Format(assessments, ruleMap, out, metadata);
    });

const types::FormatFunc DataFormatter(
    [](const Context&, const assess::Assessments& assessments, const rules::Map& ruleMap,
       types::Writer& out, const types::Options& opts) -> Status {
      auto data = day1::report::Data(assessments, ruleMap, utils::ReportMetadataFromOptions(opts));
      if (!data) return data.error();
      return out.Write(*data);
    });

}  // namespace kavet::html
