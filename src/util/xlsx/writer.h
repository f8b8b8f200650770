// Writing XLSX workbooks in constant memory. Rows become sheet XML as they come; each sheet's
// XML is deflated on a worker thread (so formatting and compression share the cores) into one
// private scratch file, and Finish writes the zip package from it. Every sheet must be written
// top to bottom (sheets may be interleaved); a write above a sheet's current row is refused.
// Column widths, gridlines and the frozen header are set before a sheet's first row. Every text
// is made valid XML text first (invalid UTF-8, U+FFFE, U+FFFF and NUL become U+FFFD; other
// control characters are written as "_xHHHH_"). Nothing reaches the caller's sink before
// Finish. A WorkbookWriter belongs to one thread; its SheetWriters live as long as it does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavet::xlsx {

// A cell style. Colours are 0xRRGGBB.
struct Style {
  bool bold = false;
  double fontSize = 0;  // 0: the default size
  bool underline = false;  // single underline
  std::optional<uint32_t> fontColor;
  // Thin borders on the named sides, all in borderColor.
  bool borderTop = false, borderBottom = false, borderLeft = false, borderRight = false;
  uint32_t borderColor = 0x000000;
  bool wrapCentered = false;  // vertically centred, text wrapped
};

// The ID of a registered style; kNoStyle is the workbook's default.
using StyleID = int;
inline constexpr StyleID kNoStyle = -1;

// One cell of a row: nothing (a blank carrying its style, or no cell without one), a text, a
// number, or a formula with its cached text.
struct Cell {
  enum class Kind : uint8_t { kBlank, kText, kNumber, kFormula };
  Kind kind = Kind::kBlank;
  StyleID style = kNoStyle;
  double number = 0;
  std::string text;    // the text, or the formula
  std::string result;  // a formula's cached text

  static Cell Blank(StyleID style = kNoStyle) { return Cell{Kind::kBlank, style, 0, {}, {}}; }
  static Cell Text(std::string t, StyleID style = kNoStyle) {
    return Cell{Kind::kText, style, 0, std::move(t), {}};
  }
  static Cell Number(double n, StyleID style = kNoStyle) {
    return Cell{Kind::kNumber, style, n, {}, {}};
  }
  static Cell Formula(std::string f, std::string cached, StyleID style = kNoStyle) {
    return Cell{Kind::kFormula, style, 0, std::move(f), std::move(cached)};
  }
};

struct RowOptions {
  std::optional<double> height;  // points
  StyleID style = kNoStyle;      // the row's own style
};

// "A7" from column "A" and row 7; an error for a column that is not 1 to 3 letters within XFD
// or a row outside 1 to 1048576.
Result<std::string> JoinCellName(std::string_view column, int64_t row);
// The 0-based column and 1-based row of a cell name such as "C12".
struct CellRef {
  int64_t column = 0;
  int64_t row = 0;
};
Result<CellRef> ParseCellName(std::string_view cell);

// `s` as valid XML text for the library: invalid UTF-8 sequences, U+FFFE, U+FFFF and NUL
// become U+FFFD (other control characters the library escapes itself). Returns `s` itself when
// it is already valid.
std::string ValidText(std::string s);

class WorkbookWriter;

// The row writer of one sheet. Rows are numbered from 1.
class SheetWriter {
 public:
  const std::string& Name() const { return name_; }
  // The sheet's number in the workbook (0 for the first sheet).
  int ID() const { return id_; }
  // The last row written or merged (0 before the first).
  int64_t CurrentRow() const { return current_; }

  // Columns are 0-based and inclusive.
  Status SetColumnWidth(int64_t firstColumn, int64_t lastColumn, double width);
  Status HideGridlines();
  // Keeps the first row in view while the rows below it scroll.
  Status FreezeHeaderRow();
  // An autofilter over columns 0 to lastColumn of the first row, reaching down to the last row
  // the sheet holds when the workbook is finished.
  Status AutofilterHeader(int64_t lastColumn);
  // Merges the range between two cell names; its first row counts as written.
  Status Merge(std::string_view fromCell, std::string_view toCell);
  // Writes `cells` left to right from `firstCell`. The row may be the current row (more cells
  // of it) or one below it; a row above it is refused with
  // "row %d written after row %d on sheet %q".
  Status WriteRow(std::string_view firstCell, std::span<const Cell> cells,
                  const RowOptions* opts = nullptr);
  // Ends the writer; later writes are refused. The rows stay in the workbook.
  Status Flush();

 private:
  friend class WorkbookWriter;
  SheetWriter(WorkbookWriter& wb, std::string name, int id)
      : wb_(wb), name_(std::move(name)), id_(id) {}
  Status claimRow(int64_t row);
  Status beforeFirstRow();
  void closeRow();
  void startData();
  void hand(bool last);

  WorkbookWriter& wb_;
  std::string name_;
  int id_;
  int64_t current_ = 0;
  bool flushed_ = false;
  int64_t autofilterLastColumn_ = -1;  // none
  bool hideGridlines_ = false;
  bool freezeHeader_ = false;
  std::vector<std::pair<std::pair<int64_t, int64_t>, double>> widths_;  // columns, width
  std::vector<std::string> merges_;                                      // "A1:B1"
  bool dataStarted_ = false;
  // The open row: its number (0: none), attributes, its cells' XML and where each cell (by
  // column) starts in it.
  int64_t openRow_ = 0;
  std::string openRowAttrs_;
  std::string openRowXml_;
  std::vector<std::pair<int64_t, size_t>> openCells_;
  std::string xml_;  // sheet XML not yet handed to the compressor
};

class WorkbookWriter {
 public:
  struct Options {
    // The folder of the package file and of the library's scratch files; "" means $TMPDIR or
    // /tmp.
    std::string tmpdir;
    // Called before every row write and merge with the sheet's name and the row; its failure
    // becomes the write's failure (tests inject writer faults through it).
    std::function<Status(const std::string& sheet, int64_t row)> beforeWrite;
  };

  // Creates the scratch file of the package (mode 0600) and starts the compressor.
  static Result<std::unique_ptr<WorkbookWriter>> New(Options opts);
  static Result<std::unique_ptr<WorkbookWriter>> New() { return New(Options()); }
  WorkbookWriter(const WorkbookWriter&) = delete;
  WorkbookWriter& operator=(const WorkbookWriter&) = delete;
  // Stops the compressor when Finish did not, and removes the scratch file.
  ~WorkbookWriter();

  Result<StyleID> AddStyle(const Style& style);
  // Adds a sheet after the others. The name is checked first; the reason, in the texts of
  // libxlsxwriter ("Worksheet name is already in use.", ...), is the error.
  Result<SheetWriter*> AddSheet(std::string_view name);
  // The sheet names in workbook order.
  std::vector<std::string> SheetNames() const;

  // Writes the package and passes its bytes to `sink` in pieces; the scratch file is removed
  // whatever the outcome. The workbook takes no more writes afterwards.
  Status Finish(const std::function<Status(std::string_view)>& sink);

  // The scratch file's path (for tests of its removal).
  const std::string& PackagePath() const { return path_; }

 private:
  friend class SheetWriter;
  struct Compressor;
  WorkbookWriter();
  std::string styleAttr(StyleID id) const;
  Status writePackage(const std::function<Status(std::string_view)>& sink);
  void removePackage();

  Options opts_;
  std::string tmpdir_;
  std::string path_;
  int fd_ = -1;
  bool finished_ = false;
  std::vector<Style> styles_;
  std::vector<std::unique_ptr<SheetWriter>> sheets_;
  std::unique_ptr<Compressor> compressor_;
};

}  // namespace kavet::xlsx
