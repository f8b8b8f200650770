// kavet-dev xlsx-dump FILE --sheet NAME: a sheet's rows as the XLSX reader shows them, one
// {"type":"row","n":K,"cells":[..]} line per row ("cells":[] for a row the sheet leaves out).
// kavet-dev rvtools-fixture OUT [--vms N] [--bad-mac VM]: the RVTools test workbook written
// through libxlsxwriter, the twin of scripts/fixtures/rvtools_gen.py.
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "featureextractors/rvtools/testing/fixture.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/driver.h"
#include "util/xlsx/xlsx.h"

namespace kavet::dev {

int RunXlsxDump(Driver& d, const Args& a) {
  if (a.positional.size() != 1 || !a.Get("sheet")) {
    throw UsageError("usage: xlsx-dump FILE|- --sheet NAME");
  }
  const std::string sheet = *a.Get("sheet");
  Result<std::string> data = ReadInput(a.positional[0]);
  if (!data) return d.Finish(data.error());
  auto wb = xlsx::Workbook::Open(*data);
  if (!wb) return d.Finish(wb.error());
  auto rows = (*wb)->SheetRows(sheet);
  if (!rows) return d.Finish(rows.error());
  int64_t count = 0;
  while (true) {
    Result<bool> more = (*rows)->Next();
    if (!more) {
      return d.Finish(more.error(), JsonValue::Object({{"rows", JsonValue::Int(count)}}));
    }
    if (!*more) break;
    JsonValue cells = JsonValue::Array();
    for (const std::string& c : (*rows)->Cells()) cells.Append(JsonValue::String(c));
    d.Emit(JsonValue::Object({{"type", JsonValue::String("row")},
                              {"n", JsonValue::Int((*rows)->RowNumber())},
                              {"cells", std::move(cells)}}));
    ++count;
  }
  return d.Finish(Ok(), JsonValue::Object({{"rows", JsonValue::Int(count)}}));
}

int RunRVToolsFixture(Driver& d, const Args& a) {
  if (a.positional.size() != 1) throw UsageError("usage: rvtools-fixture OUT [--vms N] [--bad-mac VM]");
  const int64_t vms = a.GetInt("vms").value_or(3);
  if (vms < 0 || vms > 1'000'000) throw UsageError("--vms must be 0 to 1000000");
  featureextractors::rvtools::testing::FixtureOptions opts;
  opts.vms = static_cast<int>(vms);
  opts.badMac = a.Get("bad-mac").value_or("");
  Status st = featureextractors::rvtools::testing::WriteFixture(a.positional[0], opts);
  return d.Finish(st, JsonValue::Object({{"path", JsonValue::String(a.positional[0])},
                                         {"vms", JsonValue::Int(vms)}}));
}

}  // namespace kavet::dev
