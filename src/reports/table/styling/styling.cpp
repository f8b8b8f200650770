/*
 * Lays out aligned text tables whose widths count code points, shows control characters as U+FFFD,
 * pads each line cell by cell and writes it through a 64 KiB buffer. A Stream copies the table's
 * measured widths and widens the copy with the header and kept rows before it writes any line.
 * Every Measure call must therefore come before the Stream is built.
 */
#include "reports/table/styling/styling.h"

#include <algorithm>

#include "base/utf8.h"

namespace kavet::styling {
namespace {

// Bytes 0x20 to 0x7E only. Such text is one column per byte and needs no replacing, so width and
// display text can skip decoding.
bool printableASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
  });
}

// The width a text shows with: one column per code point (a replaced control character or an
// invalid byte counts one too).
size_t displayWidth(std::string_view s) {
  if (printableASCII(s)) return s.size();
  size_t n = 0;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    p += utf8::DecodeRune(p, end).second;
    ++n;
  }
  return n;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

void widen(std::vector<size_t>& widths, std::span<const std::string_view> row) {
  // Columns that earlier rows did not have start at width zero.
  if (widths.size() < row.size()) widths.resize(row.size(), 0);
  for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], displayWidth(row[i]));
}

std::vector<std::string_view> views(const std::vector<std::string>& row) {
  return std::vector<std::string_view>(row.begin(), row.end());
}

}  // namespace

std::string DisplayText(std::string_view s) {
  if (printableASCII(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    auto [r, n] = utf8::DecodeRune(p, end);
    // C0 (below 0x20), DEL and C1 (0x80 to 0x9F) become U+FFFD, and every other code point keeps
    // its own bytes. The replacement is one code point, like the character it stands for, so
    // displayWidth of the raw cell still matches the shown text: "a\tb" shows as a, U+FFFD, b,
    // width 3.
    if ((r >= 0 && r < 0x20) || r == 0x7F || (r >= 0x80 && r <= 0x9F)) {
      utf8::AppendUtf8(out, 0xFFFD);
    } else {
      out.append(p, static_cast<size_t>(n));
    }
    p += n;
  }
  return out;
}

void TableWriter::Measure(std::span<const std::string_view> row) { widen(widths_, row); }

Status TableWriter::Render(types::Writer& out) const {
  Stream s(*this, out);
  for (const auto& row : rows_) {
    if (Status st = s.Row(views(row)); !st) return st;
  }
  return s.Close();
}

TableWriter::Stream::Stream(const TableWriter& table, types::Writer& out)
    : table_(table), widths_(table.widths_), buf_(out, 64 * 1024) {
  std::vector<std::string> header;
  for (const std::string& h : table.header_) {
    header.push_back(table.upperCaseHeaders ? upper(h) : h);
  }
  widen(widths_, views(header));
  for (const auto& row : table.rows_) widen(widths_, views(row));
  // A failed header write is kept in err_, so the first Row or Close returns it.
  if (!header.empty()) err_ = writeLine(views(header));
}

Status TableWriter::Stream::writeLine(std::span<const std::string_view> cells) {
  line_.clear();
  // Example: with widths {4, 1}, the cells "a\tb" and "1" give a, U+FFFD, b, one blank, the
  // separator, then "1" and the separator.
  for (size_t i = 0; i < widths_.size(); ++i) {
    size_t width = 0;
    if (i < cells.size()) {
      line_ += DisplayText(cells[i]);
      width = displayWidth(cells[i]);
    }
    // A row that was not measured may be wider: it then pushes its line out.
    if (width < widths_[i]) line_.append(widths_[i] - width, ' ');
    line_ += table_.columnSeparator;
  }
  line_ += '\n';
  return buf_.Write(line_);
}

Status TableWriter::Stream::Row(std::span<const std::string_view> row) {
  // After a failure, every later Row and Close returns that same failure without writing.
  if (!err_) return err_;
  err_ = writeLine(row);
  return err_;
}

Status TableWriter::Stream::Close() {
  if (!err_) return err_;
  return buf_.Flush();
}

void ApplyTableStyle(TableWriter& table, TableStyle style) {
  switch (style) {
    case TableStyle::NoBorders:
      table.upperCaseHeaders = true;
      table.columnSeparator = '\t';
      break;
  }
}

}  // namespace kavet::styling
