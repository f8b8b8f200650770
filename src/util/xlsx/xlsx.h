// Reading XLSX workbooks from memory: sheets by title, row by row, each cell as the text a
// spreadsheet shows (number formats applied, shared and inline strings, TRUE/FALSE). Parts are
// inflated through the zip reader under Limits and read without DOCTYPE or entity processing:
// the small parts by pugixml, sheets and shared strings by a pull tokenizer (row by row, item by
// item, never as a tree). A Workbook opened from a view needs those bytes to outlive it and its
// Rows; it is read-only after Open and may be shared between threads, a Rows belongs to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavet::zip {
class Reader;
}

namespace kavet::xlsx {

struct Limits {
  uint64_t maxEntries = 100'000;
  uint64_t maxPartBytes = uint64_t{256} << 20;     // decompressed, per part
  uint64_t maxWorkbookBytes = uint64_t{1} << 30;   // decompressed, all parts together
  uint64_t maxSharedStrings = 4'000'000;
  uint64_t maxSharedStringBytes = uint64_t{256} << 20;  // their texts together
};

// The largest row number and column count a sheet may name (those of the file format).
inline constexpr int64_t kMaxRows = 1'048'576;
inline constexpr int64_t kMaxColumns = 16'384;

// How numbers of one cell style are shown.
struct NumberFormat {
  int64_t id = 0;    // numFmtId
  std::string code;  // the format code; "General" for id 0 and unknown ids
};

// Rows of one sheet, from the first row of the file format (row 1) on. Row numbers that the
// sheet leaves out come back as rows without cells.
class Rows {
 public:
  virtual ~Rows() = default;
  // Moves to the next row: false after the last one. An error (bad cell reference, a shared
  // string index out of range, ...) ends the iteration.
  virtual Result<bool> Next() = 0;
  // The current row's cells, left to right from column A: empty texts for cells the row leaves
  // out, nothing past its last cell.
  virtual const std::vector<std::string>& Cells() const = 0;
  // The current row's number (1-based).
  virtual int64_t RowNumber() const = 0;
};

class Workbook {
 public:
  // Reads the container, the workbook part with its relations, the shared strings and the
  // styles. Fails for bytes that are not a zip, a missing workbook part, damaged XML and a
  // limit passed ("... exceeds ...").
  static Result<std::shared_ptr<const Workbook>> Open(std::string_view data, Limits limits = {});
  // The same over bytes the workbook takes and keeps (a temporary cannot dangle).
  static Result<std::shared_ptr<const Workbook>> Open(std::string&& data, Limits limits = {});

  // Sheet titles in workbook order.
  std::vector<std::string> SheetNames() const;
  // The rows of the sheet titled `name` (exact match). A title that the workbook lacks is an
  // error, as is a sheet part that is missing or damaged.
  Result<std::unique_ptr<Rows>> SheetRows(std::string_view name) const;

  // The text shown for a number cell whose stored value is `value` (the <v> text) in style
  // `style` (the cell's s= index).
  std::string FormatNumber(std::string_view value, int64_t style) const;
  // The number format of a cell style (General for an unknown style).
  NumberFormat StyleFormat(int64_t style) const;

  struct Impl;
  static std::shared_ptr<const Workbook> FromImpl(std::shared_ptr<const Impl> impl);

 private:
  std::shared_ptr<const Impl> impl_;
};

// The displayed text of a stored number `value` under `format_code`, as Workbook uses it
// (date1904 selects the 1904 date system). Text that does not read as a number is returned
// unchanged.
std::string FormatValue(std::string_view value, std::string_view format_code, bool date1904 = false);

// The shortest decimal text that reads back as `v` ("4096", "0.1", "1234567.5", "1e+21").
std::string ShortestDecimal(double v);

// The code of a built-in format id ("#,##0" for 3), or "" for ids without a fixed code.
std::string_view BuiltinFormat(int64_t id);

}  // namespace kavet::xlsx
