// A small aligned-column text table for the console report and its style. Every cell is padded
// with blanks to its column's width (in code points) and followed by the column separator;
// control characters (C0, DEL, C1) in cells and headers show as U+FFFD, so that no cell can
// steer the terminal or break the columns. Rows are either kept by the table (Append, then
// Render) or, for long listings, measured in a first pass (Measure) and written in a second one
// (Stream), so that the table holds no rows. Not thread-safe; one table per report.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "reports/types/types.h"

namespace kavet::styling {

class TableWriter {
 public:
  void SetHeader(std::vector<std::string> header) { header_ = std::move(header); }

  // Keeps a row.
  void Append(std::initializer_list<std::string_view> row) {
    rows_.emplace_back(row.begin(), row.end());
  }
  void Append(const std::vector<std::string>& row) { rows_.emplace_back(row.begin(), row.end()); }
  // Writes the header line (when there is a header) and every kept row, each line ending in
  // "\n".
  Status Render(types::Writer& out) const;

  // Widens the columns for a row that Stream will write later.
  void Measure(std::span<const std::string_view> row);
  // Writes the header line, then each row given to Row, with the widths of the kept and
  // measured rows; Close flushes.
  class Stream {
   public:
    Stream(const TableWriter& table, types::Writer& out);
    Status Row(std::span<const std::string_view> row);
    Status Close();

   private:
    Status writeLine(std::span<const std::string_view> cells);

    const TableWriter& table_;
    std::vector<size_t> widths_;
    types::BufferedWriter buf_;
    std::string line_;
    Status err_;
  };

  // Style settings (see ApplyTableStyle).
  bool upperCaseHeaders = false;
  std::string columnSeparator = " ";

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<size_t> widths_;  // of the measured rows
};

enum class TableStyle { NoBorders = 0 };

// NoBorders: texts aligned left, headers in upper case, no separator characters, lines or
// borders, no wrapping, and a tab after every padded cell.
void ApplyTableStyle(TableWriter& table, TableStyle style);

// A cell's text as the table shows it: C0, DEL and C1 control characters as U+FFFD.
std::string DisplayText(std::string_view s);

}  // namespace kavet::styling
