// CSV exports of the Windows collection read into typed records. A record type lists its
// columns (KAVET_CSV_COLUMNS); header cells match a column exactly, trimmed, or without
// zero-width characters, and cells convert by field type with the collection's rules (Go's
// integer syntax with base prefixes and truncation to the field width, lenient booleans,
// decimal commas in floats). A failing row or cell fails the whole file, naming its line (the
// header is line 1) and column. Stateless.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "featureextractors/powershell/archive.h"

namespace kavet::featureextractors::powershell {

// The rows of a CSV text, quotes removed; empty lines skipped. Each row with the line it
// starts on.
struct CSVRow {
  int line = 0;
  std::vector<std::string> fields;
};
Result<std::vector<CSVRow>> parseCSV(std::string_view text);

// Go's strconv.ParseFloat(s, 64) on the text as given (no trimming, no decimal comma); NaN and
// infinities are errors, since no store can hold them.
Result<double> parseFloat(std::string_view s);

// Cell conversions by field type.
Status convertCell(std::string_view cell, std::string& out);
Status convertCell(std::string_view cell, int64_t& out);
Status convertCell(std::string_view cell, int32_t& out);
Status convertCell(std::string_view cell, uint8_t& out);
Status convertCell(std::string_view cell, uint32_t& out);
Status convertCell(std::string_view cell, uint64_t& out);
Status convertCell(std::string_view cell, bool& out);
Status convertCell(std::string_view cell, double& out);

// One field of a record bound to a column name.
struct CSVColumn {
  std::string_view name;
  Status (*set)(void* record, std::string_view cell);
};

template <class R, auto Member>
Status setCSVField(void* record, std::string_view cell) {
  return convertCell(cell, static_cast<R*>(record)->*Member);
}

// Fills records from text: newRecord gives a fresh zero record for each data row.
Status decodeCSV(std::string_view text, std::span<const CSVColumn> columns,
                 void* (*newRecord)(void* list), void* list);

template <class R>
struct CSVFile {
  std::vector<R> records;
  std::string text;  // the decoded entry
};

// The entry's records in file order with its decoded text; the entry's own errors as
// findAndReadTextFile gives them.
template <class R>
Result<CSVFile<R>> findAndReadCSVFile(const archive& files, std::string_view fileName,
                                      std::string_view featureID) {
  Result<std::string> text = findAndReadTextFile(files, fileName, featureID);
  if (!text) return text.error();
  CSVFile<R> out;
  Status st = decodeCSV(
      *text, R::Columns(),
      [](void* list) -> void* { return &static_cast<std::vector<R>*>(list)->emplace_back(); },
      &out.records);
  if (!st) return Errorf("decoding %s: %w", fileName, st.error());
  out.text = std::move(*text);
  return out;
}

}  // namespace kavet::featureextractors::powershell

// Declares `static std::span<const CSVColumn> Columns()` in a record: pairs of (member,
// "Column").
#define KAVET_CSV_COL(R, member, column) \
  ::kavet::featureextractors::powershell::CSVColumn{ \
      column, &::kavet::featureextractors::powershell::setCSVField<R, &R::member>}
