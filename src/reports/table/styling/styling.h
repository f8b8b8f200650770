// A small aligned-column text table for the console report and its style. The table keeps
// rows of text cells and renders them with every cell padded with blanks to its column's width
// (in code points) and followed by the column separator; control characters (C0, DEL, C1) in
// cells and headers render as U+FFFD so that no cell can steer the terminal or break the columns.
// Not thread-safe; one table per report.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "reports/types/types.h"

namespace kavet::styling {

class TableWriter {
 public:
  void SetHeader(std::vector<std::string> header) { header_ = std::move(header); }
  void Append(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  size_t NumRows() const { return rows_.size(); }
  // Orders the rows (stable) by `less`.
  template <class Less>
  void SortRows(Less less);

  // Style settings (see ApplyTableStyle).
  bool upperCaseHeaders = false;
  std::string columnSeparator = " ";

  // Writes the header line (when there is a header) and every row, each line ending in "\n".
  Status Render(types::Writer& out) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

enum class TableStyle { NoBorders = 0 };

// NoBorders: texts aligned left, headers in upper case, no separator characters, lines or
// borders, no wrapping, and a tab after every padded cell.
void ApplyTableStyle(TableWriter& table, TableStyle style);

// A cell's text as the table shows it: C0, DEL and C1 control characters as U+FFFD.
std::string DisplayText(std::string_view s);

template <class Less>
void TableWriter::SortRows(Less less) {
  std::stable_sort(rows_.begin(), rows_.end(), less);
}

}  // namespace kavet::styling
