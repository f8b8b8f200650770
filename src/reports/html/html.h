// The HTML report formats: the full report (Options::Full) or the summary report.
#pragma once

#include "reports/types/types.h"

namespace kavet::html {

// Full: the full report's page; otherwise the summary report.
extern const types::FormatFunc Formatter;
// The data object alone (the full report's with Full, else the summary's), the bytes that
// replace the page's marker.
extern const types::FormatFunc DataFormatter;

// Builds both reports' start-up tables; called by the format registry's Register.
void Register();

}  // namespace kavet::html
