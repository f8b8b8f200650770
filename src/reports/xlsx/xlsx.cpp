/*
 * Builds the XLSX report. xlsxFormatter::createReport opens a workbook writer and registers the
 * cell styles. It then writes the Contents sheet's header and welcome text and fills the data
 * sheets. Once every sheet exists it adds the Contents table of links, flushes the remaining sheet
 * writers and streams the finished bytes to the output writer. actualToOriginalSheetNames maps
 * each sheet's possibly shortened name back to its full name, which the table uses for link text
 * and descriptions. The helpers here cut texts to a byte limit on UTF-8 boundaries, build
 * HYPERLINK formulas and create sheets with a frozen, filtered header row.
 */
#include "reports/xlsx/xlsx.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

#include "base/format.h"
#include "base/time.h"
#include "reports/xlsx/internal.h"

namespace kavet::xlsxreport {
namespace {

// The maker's documentation site.
constexpr std::string_view kDocsSite = "https://docs.velmora.example";

// Shown in one merged A:D row, 80 points tall, near the top of the Contents sheet.
constexpr std::string_view kIntroduction =
    "This offline assessment report helps you evaluate your workloads and applications for "
    "various modernization journeys. It is generated from an analysis of the data collected "
    "from your workloads, by applying a set of rules that evaluate specific technical "
    "conditions. \n"
    "Each condition has a predefined fit score that indicates the level of effort needed to "
    "modernize the workload, and a text that explains the results. For some conditions the "
    "tool uses information that can only be obtained by collecting data on the assessed "
    "workload. A lack of such information can result in \u201cinsufficient data\u201d messages, "
    "because the workload cannot be assessed.";

constexpr std::string_view kJourneysIntroduction =
    "The report uses the term 'journey' to describe possible modernization tasks. The possible "
    "journeys are the following:";

// The possible journeys, in the order the start-up gave the catalogue's list.
const rules::Journeys& possibleJourneys() { return rules::AllJourneys; }

xlsx::Cell text(std::string s, xlsx::StyleID style = xlsx::kNoStyle) {
  return xlsx::Cell::Text(std::move(s), style);
}
xlsx::Cell blank(xlsx::StyleID style) { return xlsx::Cell::Blank(style); }
// Builds a HYPERLINK formula cell and passes the link text alongside it as the cell's text.
xlsx::Cell link(std::string_view target, std::string_view linkText, xlsx::StyleID style) {
  return xlsx::Cell::Formula(hyperlinkFormula(target, linkText), std::string(linkText), style);
}

// Row options with only the height set, in points.
xlsx::RowOptions height(double points) {
  xlsx::RowOptions o;
  o.height = points;
  return o;
}

// Repeats every occurrence of c, which is how quotes are escaped in formula strings and in quoted
// sheet names. For example, doubled("O'Neil", '\'') gives O''Neil.
std::string doubled(std::string_view s, char c) {
  std::string out;
  out.reserve(s.size());
  for (char x : s) {
    out += x;
    if (x == c) out += c;
  }
  return out;
}

}  // namespace

// Shortens str to at most limit bytes without splitting a UTF-8 sequence. Strings already within
// the limit come back unchanged and unvalidated. Longer ones are validated and then composed by
// utf8proc, which can shrink them enough to fit.
std::string truncate(std::string_view str, size_t limit) {
  if (str.size() <= limit) return std::string(str);
  std::string s = xlsx::ValidText(std::string(str));
  utf8proc_uint8_t* composed = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                   static_cast<utf8proc_ssize_t>(s.size()), &composed,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // If utf8proc fails (negative n), the validated text is kept. composed is freed either way, and
  // freeing a null pointer does nothing.
  if (n >= 0) s.assign(reinterpret_cast<const char*>(composed), static_cast<size_t>(n));
  std::free(composed);
  if (s.size() <= limit) return s;
  // Steps back from limit while the byte there is a UTF-8 continuation byte (10xxxxxx), so the cut
  // lands on a character start. For example, with limit 5 and a three-byte character at bytes 4 to
  // 6, byte 5 is a continuation byte, so the cut moves to 4 and four bytes are kept.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

// Quotes both parts in the formula with embedded double quotes doubled, so the text a"b becomes
// "a""b".
std::string hyperlinkFormula(std::string_view target, std::string_view linkText) {
  return Sprintf("HYPERLINK(\"%s\",\"%s\")", doubled(target, '"'), doubled(linkText, '"'));
}

// Keyed by full sheet names. Each possible journey gets "assessment result", replacing a fixed
// entry only if a journey has the same name.
std::map<std::string, std::string> contentsTableNamesToDescriptions() {
  std::map<std::string, std::string> m = {
      {"VMs", "list of all VM assets"},
      {"App Components", "list of all app component assets"},
      {"Journeys", "information on assets and their fit journeys"},
  };
  for (const rules::Journey& j : possibleJourneys()) m[j.Name()] = "assessment result";
  return m;
}

// Title comes first so populateContentsMetadataHeader can give it its own merged row. The other
// four fields become label and value rows.
std::array<xlsx::Cell, 5> metadataRows::cells() && {
  return {text(std::move(Title)), text(std::move(PreparedBy)), text(std::move(ReportDate)),
          text(std::move(Version)), text(std::move(TargetPlatform))};
}

// Adds a sheet named name. With columns, it also sizes each column to its title, freezes and
// filters the header row, and writes the header at A1 in styleID. With no columns, as for
// Contents, the sheet is left empty.
Result<xlsx::SheetWriter*> createSheetWithHeader(xlsx::WorkbookWriter& f, std::string_view name,
                                           const std::vector<xlsx::Cell>& columns,
                                           xlsx::StyleID styleID) {
  Result<xlsx::SheetWriter*> sw = f.AddSheet(name);
  if (!sw) return sw.error();
  if (!columns.empty()) {
    // A data sheet: each header shown whole (bold, with the filter's arrow beside it), the
    // header row kept in view, and a filter over the columns.
    for (size_t i = 0; i < columns.size(); ++i) {
      const std::string& title = columns[i].text;
      // Counts code points rather than bytes by skipping UTF-8 continuation bytes.
      const auto chars = std::count_if(title.begin(), title.end(),
                                       [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
      // Width is 1.15 per character plus 4, and at least 8.43. A 10-character title gives 15.5,
      // and a 3-character one gives 7.45, raised to 8.43.
      const double width = std::max(8.43, static_cast<double>(chars) * 1.15 + 4);
      if (Status st = (*sw)->SetColumnWidth(int64_t(i), int64_t(i), width); !st) return st.error();
    }
    if (Status st = (*sw)->FreezeHeaderRow(); !st) return st.error();
    // The filter spans from column 0 to the last zero-based column index, so 12 columns give index
    // 11.
    if (Status st = (*sw)->AutofilterHeader(int64_t(columns.size()) - 1); !st) return st.error();
    // The row style alone does not reach every reader: each header cell carries it too.
    std::vector<xlsx::Cell> header = columns;
    for (xlsx::Cell& c : header) c.style = styleID;
    xlsx::RowOptions o;
    o.style = styleID;
    if (Status st = (*sw)->WriteRow("A1", header, &o); !st) return st.error();
  }
  return *sw;
}

// Merges from startColumn and startRow through endColumn and endRow, then writes values from the
// first cell. For example, A, 7, D, 7 merges A7:D7 and writes at A7. A merge failure skips the
// write.
Status mergeAndSetRow(xlsx::SheetWriter& sw, std::string_view startColumn, int64_t startRow,
                      std::string_view endColumn, int64_t endRow,
                      const std::vector<xlsx::Cell>& values, const xlsx::RowOptions* rowOpts) {
  const std::string from = Sprintf("%s%d", startColumn, startRow);
  const std::string to = Sprintf("%s%d", endColumn, endRow);
  if (Status st = sw.Merge(from, to); !st) return st;
  return sw.WriteRow(from, values, rowOpts);
}

// Turns the rowValues into cells and writes them from cell. Only text values marked cut and longer
// than kCellTextLimit bytes are validated and cut with truncate, and all others pass as they are.
Status safeSetRow(xlsx::SheetWriter& sw, std::string_view cell, std::vector<rowValue> values) {
  std::vector<xlsx::Cell> cells;
  cells.reserve(values.size());
  for (rowValue& v : values) {
    // Shorter texts are left to the writer, which makes every text valid.
    if (v.cut && v.cell.kind == xlsx::Cell::Kind::kText && v.cell.text.size() > kCellTextLimit) {
      // A copy, not a move: g++ 12 takes the move for an out-of-bounds copy (-Warray-bounds).
      v.cell.text = truncate(xlsx::ValidText(v.cell.text), kCellTextLimit);
    }
    cells.push_back(std::move(v.cell));
  }
  return sw.WriteRow(cell, cells);
}

// Builds the contents descriptions once, for populateContentsTable to look up.
xlsxFormatter::xlsxFormatter(const assess::Assessments& assessments, const rules::Map& rm,
                             const types::Options& opts, xlsx::WorkbookWriter::Options workbookOptions)
    : assessments(assessments),
      rm(rm),
      opts(opts),
      workbookOptions_(std::move(workbookOptions)),
      contentsTableNamesToDescriptions_(contentsTableNamesToDescriptions()) {}

// Styles come first because sheets are created with style IDs. Contents is created next, so it is
// the first sheet, and its table is filled only after all data and rule sheets exist.
Status xlsxFormatter::createReport(const Context& ctx, types::Writer& w) {
  auto wb = xlsx::WorkbookWriter::New(workbookOptions_);
  if (!wb) return wb.error();
  file = std::move(*wb);
  // The workbook closes (and its files go) when the formatter does, whatever the outcome.
  if (Status st = createCellStyles(); !st) return st;
  if (Status st = populateContentsSheet(); !st) {
    return Errorf("error creating Contents sheet: %v", st.error());
  }
  if (Status st = populateAssetsAndJourneysSheets(ctx); !st) {
    return Errorf("error populating data: %v", st.error());
  }
  // The writer makes no default sheet, so there is none to delete.
  while (!streamWriters.empty()) {
    auto it = streamWriters.begin();
    if (Status st = it->second->Flush(); !st) return st;
    streamWriters.erase(it);
  }
  // Finish streams the workbook's bytes through a sink that forwards each chunk to w.Write.
  return file->Finish([&w](std::string_view bytes) { return w.Write(bytes); });
}

Status xlsxFormatter::createCellStyles() {
  const auto withBorders = [](bool top, bool bottom, bool right, bool left) {
    xlsx::Style s;
    s.borderTop = top;
    s.borderBottom = bottom;
    s.borderRight = right;
    s.borderLeft = left;
    s.borderColor = 0x000000;
    return s;
  };
  const auto wrapped = [](xlsx::Style s) {
    s.wrapCentered = true;
    return s;
  };
  const auto bold = [](xlsx::Style s, double size = 0) {
    s.bold = true;
    s.fontSize = size;
    return s;
  };
  const auto linked = [](xlsx::Style s) {
    s.underline = true;
    s.fontColor = 0x0645AD;
    return s;
  };
  const xlsx::Style none;
  const xlsx::Style full = withBorders(true, true, true, true);
  const xlsx::Style top = withBorders(true, false, false, false);
  const xlsx::Style topRight = withBorders(true, false, true, false);
  const xlsx::Style right = withBorders(false, false, true, false);
  const xlsx::Style bottom = withBorders(false, true, false, false);
  const xlsx::Style bottomRight = withBorders(false, true, true, false);

  // Each entry pairs a field of styles with the style to register, and the new ID is written
  // through the pointer. The large heading is bold at size 22.
  const std::pair<xlsx::StyleID*, xlsx::Style> table[] = {
      {&styles.heading, bold(none)},
      {&styles.fullBorder, wrapped(full)},
      {&styles.fullBorderHeading, wrapped(bold(full))},
      {&styles.topBorder, top},
      {&styles.topRightBorder, topRight},
      {&styles.topRightBorderLargeHeading, bold(topRight, 22)},
      {&styles.rightBorder, wrapped(right)},
      {&styles.bottomBorder, wrapped(bottom)},
      {&styles.bottomRightBorder, wrapped(bottomRight)},
      {&styles.hyperlink, wrapped(linked(none))},
      {&styles.rightBorderHyperlink, wrapped(linked(right))},
      {&styles.bottomRightBorderHyperlink, wrapped(linked(bottomRight))},
  };
  // The first AddStyle failure returns and leaves the later style IDs unset.
  for (const auto& [id, style] : table) {
    Result<xlsx::StyleID> got = file->AddStyle(style);
    if (!got) return got.error();
    *id = *got;
  }
  return Ok();
}

// Lays out the Contents sheet from the top: the metadata header, a blank row and the welcome text.
// It then records where the table will go once all sheets exist. Registering in streamWriters lets
// the table find this sheet and lets createReport flush it.
Status xlsxFormatter::populateContentsSheet() {
  Result<xlsx::SheetWriter*> sw = createSheetWithHeader(*file, "Contents", {}, styles.heading);
  if (!sw) return sw.error();
  actualToOriginalSheetNames["Contents"] = "Contents";
  streamWriters["Contents"] = *sw;
  if (Status st = setContentsSheetFormatting(**sw); !st) return st;
  Result<int64_t> last = populateContentsMetadataHeader(**sw);
  if (!last) return last.error();
  last = populateContentsWelcomeText(**sw, *last + 2);
  if (!last) return last.error();
  // Adding 2 leaves one empty row between the welcome block and the table.
  contentsTableStartRow = *last + 2;
  return Ok();
}

Status xlsxFormatter::setContentsSheetFormatting(xlsx::SheetWriter& sw) {
  if (Status st = sw.HideGridlines(); !st) return st;
  // Widths for columns A to D, indexed from 0.
  const double widths[] = {27, 20, 42, 50};
  for (int64_t col = 0; col < 4; ++col) {
    if (Status st = sw.SetColumnWidth(col, col, widths[col]); !st) return st;
  }
  return Ok();
}

// Writes the Title header name merged across A1:B1 and the four other fields as label and value
// rows 2 to 5. The Title field's own value is never written.
Result<int64_t> xlsxFormatter::populateContentsMetadataHeader(xlsx::SheetWriter& sw) {
  metadataRows md;
  md.PreparedBy = opts.CreatedBy;
  md.ReportDate = FormatLayout(opts.CreatedAt, "2006-01-02 15:04:05");
  md.Version = opts.ToolVersion;
  md.TargetPlatform = opts.TargetPlatform;
  const std::vector<xlsx::Cell> titles = titleNames<metadataRows>();
  const std::vector<rowValue> vals = values(md);

  if (Status st = mergeAndSetRow(sw, "A", 1, "B", 1,
                                 {text(titles[0].text, styles.fullBorderHeading)});
      !st) {
    return st.error();
  }
  int64_t row = 2;
  // i runs from 1 to 4 against rows 2 to 5, so the Version field (i = 3) falls on row 4. The loop
  // exits with row 6 and returns 5.
  for (size_t i = 1; i < titles.size(); ++row, ++i) {
    const std::vector<xlsx::Cell> cells = {text(titles[i].text, styles.fullBorderHeading),
                                           text(vals[i].cell.text, styles.fullBorder)};
    const xlsx::RowOptions tall = height(30);
    // The version row is taller: its title wraps.
    if (Status st = sw.WriteRow(Sprintf("A%d", row), cells, row == 4 ? &tall : nullptr); !st) {
      return st.error();
    }
  }
  return row - 1;
}

// With startRow 7 the intro is at row 7, the heading at 9 and the journeys intro at 10. One row
// per journey follows from 11, then a spacer and the two link rows, and the last row's number is
// returned.
Result<int64_t> xlsxFormatter::populateContentsWelcomeText(xlsx::SheetWriter& sw, int64_t startRow) {
  int64_t row = startRow;
  const xlsx::RowOptions intro = height(80);
  if (Status st = mergeAndSetRow(sw, "A", row, "D", row,
                                 {text(std::string(kIntroduction), styles.fullBorder),
                                  text("", styles.fullBorder), text("", styles.fullBorder),
                                  text("", styles.fullBorder)},
                                 &intro);
      !st) {
    return st.error();
  }
  row += 2;
  const xlsx::RowOptions heading = height(27);
  if (Status st = mergeAndSetRow(
          sw, "A", row, "D", row,
          {text("Modernization journeys", styles.topRightBorderLargeHeading),
           text("", styles.topBorder), text("", styles.topBorder), text("", styles.topRightBorder)},
          &heading);
      !st) {
    return st.error();
  }
  ++row;
  if (Status st = mergeAndSetRow(sw, "A", row, "D", row,
                                 {text(std::string(kJourneysIntroduction), styles.rightBorder),
                                  text(""), text(""), text("", styles.rightBorder)});
      !st) {
    return st.error();
  }
  // A journey row, and the two link rows: C:D merged first, then A:B with the row.
  const auto halves = [&](int64_t r, std::vector<xlsx::Cell> cells,
                          const xlsx::RowOptions* o) -> Status {
    if (Status st = sw.Merge(Sprintf("C%d", r), Sprintf("D%d", r)); !st) return st;
    return mergeAndSetRow(sw, "A", r, "B", r, cells, o);
  };
  for (const rules::Journey& j : possibleJourneys()) {
    ++row;
    if (Status st = halves(row,
                           {text(j.Name(), styles.heading), text(""),
                            text(j.Description(), styles.rightBorder), text("", styles.rightBorder)},
                           nullptr);
        !st) {
      return st.error();
    }
  }
  ++row;
  // A spacer row that keeps the right border between the journeys and the links.
  if (Status st = mergeAndSetRow(sw, "A", row, "D", row,
                                 {blank(styles.rightBorder), text(""), text(""),
                                  text("", styles.rightBorder)});
      !st) {
    return st.error();
  }
  ++row;
  if (Status st = halves(row,
                         {text("For more information on containerization see:"), text(""),
                          link(Sprintf("%s/harbrel/docs/getting-started", kDocsSite),
                               "About Harbrel | Velmora Cloud", styles.rightBorderHyperlink),
                          text("", styles.rightBorder)},
                         nullptr);
      !st) {
    return st.error();
  }
  ++row;
  const xlsx::RowOptions last = height(33);
  if (Status st = halves(row,
                         {text("For information on the Trevanta discovery client see:",
                               styles.bottomBorder),
                          text("", styles.bottomBorder),
                          link(Sprintf("%s/trevanta/docs/start-asset-discovery", kDocsSite),
                               "Trevanta discovery client overview",
                               styles.bottomRightBorderHyperlink),
                          text("", styles.bottomRightBorder)},
                         &last);
      !st) {
    return st.error();
  }
  return row;
}

// Writes the table from contentsTableStartRow: a heading merged A:C, a spacer, one link row per
// sheet and a closing border row. It fails if the Contents writer is not registered.
Status xlsxFormatter::populateContentsTable() {
  auto contents = streamWriters.find("Contents");
  if (contents == streamWriters.end()) return Errorf("no row writer for sheet %q", "Contents");
  xlsx::SheetWriter& sw = *contents->second;
  int64_t row = contentsTableStartRow;
  const xlsx::RowOptions heading = height(27);
  if (Status st = mergeAndSetRow(sw, "A", row, "C", row,
                                 {text("Table of contents", styles.topRightBorderLargeHeading),
                                  text("", styles.topBorder), text("", styles.topRightBorder)},
                                 &heading);
      !st) {
    return st;
  }
  ++row;
  if (Status st = mergeAndSetRow(sw, "A", row, "C", row,
                                 {blank(styles.rightBorder), text(""),
                                  text("", styles.rightBorder)});
      !st) {
    return st;
  }
  // The first sheet is "Contents" itself; the writer made no default sheet before it.
  const std::vector<std::string> sheets = file->SheetNames();
  // Every sheet after Contents gets one row, in the order SheetNames returns them.
  for (size_t i = 1; i < sheets.size(); ++i) {
    ++row;
    const std::string& name = sheets[i];
    auto orig = actualToOriginalSheetNames.find(name);
    // A sheet missing from actualToOriginalSheetNames gets empty link text and no description.
    const std::string original = orig == actualToOriginalSheetNames.end() ? "" : orig->second;
    auto desc = contentsTableNamesToDescriptions_.find(original);
    const std::string description =
        desc == contentsTableNamesToDescriptions_.end() ? "" : desc->second;
    // The link target quotes the actual sheet name with apostrophes doubled, so sheet O'Neil gives
    // #'O''Neil'!A1. The visible text is the full original name.
    if (Status st = mergeAndSetRow(
            sw, "A", row, "B", row,
            {link(Sprintf("#'%s'!A1", doubled(name, '\'')), original, styles.hyperlink), text(""),
             text(description, styles.rightBorder)});
        !st) {
      return st;
    }
  }
  ++row;
  return mergeAndSetRow(sw, "A", row, "C", row,
                        {blank(styles.bottomRightBorder), text("", styles.bottomBorder),
                         text("", styles.bottomRightBorder)});
}

// Builds one formatter for a single report and prefixes any error with context.
Status FormatWithWorkbookOptions(const Context& ctx, const assess::Assessments& assessments,
                                 const rules::Map& ruleMap, types::Writer& out,
                                 const types::Options& opts,
                                 xlsx::WorkbookWriter::Options workbookOptions) {
  xlsxFormatter f(assessments, ruleMap, opts, std::move(workbookOptions));
  if (Status st = f.createReport(ctx, out); !st) {
    return Errorf("error generating XLSX report: %v", st.error());
  }
  return Ok();
}

// Uses default workbook options.
Status Format(const Context& ctx, const assess::Assessments& assessments,
              const rules::Map& ruleMap, types::Writer& out, const types::Options& opts) {
  return FormatWithWorkbookOptions(ctx, assessments, ruleMap, out, opts, {});
}

// Exposes Format as a types::FormatFunc.
const types::FormatFunc Formatter(Format);

}  // namespace kavet::xlsxreport
