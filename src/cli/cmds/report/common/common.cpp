#include "cli/cmds/report/common/common.h"

#include <map>
#include <mutex>
#include <string>

#include "base/format.h"
#include "reports/csv/csv.h"
#include "reports/html/html.h"
#include "reports/json/json.h"
#include "reports/table/table.h"
#include "reports/xlsx/xlsx.h"

namespace kavet::common {
namespace {

std::map<std::string, const types::Formatter*, std::less<>> formatters;
std::map<std::string, const types::Formatter*, std::less<>> dataFormatters;

Result<const types::Formatter*> lookUp(
    const std::map<std::string, const types::Formatter*, std::less<>>& table,
    std::string_view name) {
  auto it = table.find(name);
  if (it == table.end()) return Errorf("unsupported report format: %q", name);
  return it->second;
}

}  // namespace

Result<const types::Formatter*> GetFormatter(std::string_view name) {
  return lookUp(formatters, name);
}

Result<const types::Formatter*> GetDataFormatter(std::string_view name) {
  return lookUp(dataFormatters, name);
}

// call_once fills the maps only once, even under concurrent or repeated calls. The maps have no
// lock, so lookups rely on Register having finished first.
void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    formatters = {
        {"table", &table::Formatter},
        {"csv", &csv::Formatter},
        {"json", &jsonreport::Formatter},
        {"html", &html::Formatter},
        {"xlsx", &xlsxreport::Formatter},
    };
    dataFormatters = {{"html", &html::DataFormatter}};
    html::Register();
  });
}

}  // namespace kavet::common
