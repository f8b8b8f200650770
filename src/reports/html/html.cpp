/*
 * Chooses between the full and summary HTML reports by Options::Full, for both the page and the
 * bare data object, and registers both reports' start-up tables.
 */
#include "reports/html/html.h"

#include "reports/html/day0/day0.h"
#include "reports/html/day1/report/report.h"
#include "reports/utils/utils.h"

namespace kavet::html {

void Register() {
  // The full report is registered before the summary report.
  day1::report::Register();
  day0::Register();
}

const types::FormatFunc Formatter(
    [](const Context&, const assess::Assessments& assessments, const rules::Map& ruleMap,
       types::Writer& out, const types::Options& opts) -> Status {
      const utils::ReportMetadata metadata = utils::ReportMetadataFromOptions(opts);
      if (opts.Full) return day1::report::Format(assessments, ruleMap, out, metadata);
      return day0::Format(assessments, ruleMap, out, metadata);
    });

const types::FormatFunc DataFormatter(
    [](const Context&, const assess::Assessments& assessments, const rules::Map& ruleMap,
       types::Writer& out, const types::Options& opts) -> Status {
      const utils::ReportMetadata metadata = utils::ReportMetadataFromOptions(opts);
      auto data = opts.Full ? day1::report::Data(assessments, ruleMap, metadata)
                            : day0::Data(assessments, ruleMap, metadata);
      // A build error writes nothing; otherwise the data object is written as built, with no page
      // around it.
      if (!data) return data.error();
      return out.Write(*data);
    });

}  // namespace kavet::html
