#include "reports/table/styling/styling.h"

#include <algorithm>

#include "base/utf8.h"

namespace kavet::styling {
namespace {

size_t codePoints(std::string_view s) {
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

}  // namespace

std::string DisplayText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    auto [r, n] = utf8::DecodeRune(p, end);
    if ((r >= 0 && r < 0x20) || r == 0x7F || (r >= 0x80 && r <= 0x9F)) {
      utf8::AppendUtf8(out, 0xFFFD);
    } else {
      out.append(p, static_cast<size_t>(n));
    }
    p += n;
  }
  return out;
}

Status TableWriter::Render(types::Writer& out) const {
  std::vector<std::vector<std::string>> lines;
  lines.reserve(rows_.size() + 1);
  if (!header_.empty()) {
    std::vector<std::string> h;
    for (const std::string& t : header_) h.push_back(DisplayText(upperCaseHeaders ? upper(t) : t));
    lines.push_back(std::move(h));
  }
  for (const auto& row : rows_) {
    std::vector<std::string> l;
    l.reserve(row.size());
    for (const std::string& c : row) l.push_back(DisplayText(c));
    lines.push_back(std::move(l));
  }
  std::vector<size_t> widths;
  for (const auto& l : lines) {
    if (widths.size() < l.size()) widths.resize(l.size(), 0);
    for (size_t i = 0; i < l.size(); ++i) widths[i] = std::max(widths[i], codePoints(l[i]));
  }
  types::BufferedWriter buf(out, 64 * 1024);
  std::string text;
  for (const auto& l : lines) {
    text.clear();
    for (size_t i = 0; i < widths.size(); ++i) {
      const std::string& cell = i < l.size() ? l[i] : std::string();
      text += cell;
      text.append(widths[i] - codePoints(cell), ' ');
      text += columnSeparator;
    }
    text += '\n';
    if (Status st = buf.Write(text); !st) return st;
  }
  return buf.Flush();
}

void ApplyTableStyle(TableWriter& table, TableStyle style) {
  switch (style) {
    case TableStyle::NoBorders:
      table.upperCaseHeaders = true;
      table.columnSeparator = "\t";
      break;
  }
}

}  // namespace kavet::styling
