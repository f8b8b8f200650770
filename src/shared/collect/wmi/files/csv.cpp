/*
 * Turns rows of strings into CSV text, quoting a field only where a reader could misread it. AsCSV
 * walks the rows and appendField writes each field, asking needsQuotes whether to quote and escape
 * it. No input makes it return an error.
 */
#include "shared/collect/wmi/files/csv.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace kavet::wmifiles {
namespace {

bool needsQuotes(const std::string& f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  for (char c : f) {
    if (c == '\n' || c == '\r' || c == '"' || c == ',') return true;
  }
  // Only the first rune is checked, so leading white space (ASCII or Unicode such as U+00A0)
  // forces quotes and trailing space does not. An undecodable first byte gives r < 0 and no
  // quotes.
  auto [r, n] = utf8::DecodeRune(f.data(), f.data() + f.size());
  return r >= 0 && IsSpaceRune(r);
}

void appendField(std::string& out, const std::string& f) {
  if (!needsQuotes(f)) {
    out += f;
    return;
  }
  out += '"';
  for (char c : f) {
    switch (c) {
      case '"':
        out += "\"\"";
        break;
      // With the next case, an input CR LF becomes a single CR LF.
      case '\r':
        break;
      case '\n':
        out += "\r\n";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

}  // namespace

Result<std::string> AsCSV(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += ',';
      appendField(out, row[i]);
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace kavet::wmifiles
