// Test helper: a sheet's rows as the XLSX reader shows them (failures fail the test).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/xlsx/xlsx.h"

namespace kavet::xlsx::testing {

inline std::vector<std::vector<std::string>> SheetRowsOf(const std::string& bytes,
                                                         std::string_view sheet) {
  std::vector<std::vector<std::string>> out;
  auto wb = Workbook::Open(bytes);
  EXPECT_TRUE(wb) << (wb ? "" : wb.error().Message());
  if (!wb) return out;
  auto rows = (*wb)->SheetRows(sheet);
  EXPECT_TRUE(rows) << sheet;
  if (!rows) return out;
  while (true) {
    Result<bool> more = (*rows)->Next();
    EXPECT_TRUE(more);
    if (!more || !*more) break;
    out.push_back((*rows)->Cells());
  }
  return out;
}

}  // namespace kavet::xlsx::testing
