// Tables as CSV text, by the rules the Windows archive readers expect (those of Go's
// encoding/csv writer with CRLF line ends): comma-separated; a field is double-quoted, inner
// quotes doubled, when it holds a comma, a quote, CR or LF, starts with white space, or is
// exactly "\."; inside quotes a line feed is written as CR LF and a lone CR is dropped.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kavet::wmifiles {

Result<std::string> AsCSV(const std::vector<std::vector<std::string>>& rows);

}  // namespace kavet::wmifiles
