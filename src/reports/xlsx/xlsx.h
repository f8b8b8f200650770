// The "xlsx" report format: one workbook with a "Contents" sheet (report facts, the journeys,
// a table of contents), the "VMs", "App Components" and "Journeys" sheets and one rule sheet
// per journey with failed or errored rules. Written in constant memory: rows stream to the
// writer's scratch files, and the finished package is copied into the sink at the very end.
// Stateless between calls; several reports may be formatted at once.
#pragma once

#include "reports/types/types.h"
#include "util/xlsx/writer.h"

namespace kavet::xlsxreport {

Status Format(const Context& ctx, const assess::Assessments& assessments,
              const rules::Map& ruleMap, types::Writer& out, const types::Options& opts);

// Format with the workbook's own options: its temporary folder and, in tests, injected writer
// faults.
Status FormatWithWorkbookOptions(const Context& ctx, const assess::Assessments& assessments,
                                 const rules::Map& ruleMap, types::Writer& out,
                                 const types::Options& opts,
                                 xlsx::WorkbookWriter::Options workbookOptions);

extern const types::FormatFunc Formatter;

}  // namespace kavet::xlsxreport
