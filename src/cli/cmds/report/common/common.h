// The report format registry: format name to formatter, filled once by the start-up
// registration (Register) and read without a lock afterwards. Names are compared exactly.
#pragma once

#include <string_view>

#include "base/error.h"
#include "reports/types/types.h"

namespace kavet::common {

// The formatter registered under `name`; "unsupported report format: %q" for any other name.
// The formatter lives as long as the program.
Result<const types::Formatter*> GetFormatter(std::string_view name);

// For the developer driver: the formatter that writes only the page's data object of an HTML
// report (the bytes that replace the page's marker), for the names that have one ("html").
// Other names: "unsupported report format: %q".
Result<const types::Formatter*> GetDataFormatter(std::string_view name);

// Fills the registry with "table", "csv", "json", "html" and "xlsx". Later calls do nothing.
void Register();

}  // namespace kavet::common
