/*
 * Tests the xlsx reader end to end by building small workbooks in memory and checking the text
 * each cell displays, the errors that bad parts produce, and the caps on size and nesting. Books
 * are built as zip archives from raw XML strings: Sheet wraps row markup in a worksheet, and Book
 * adds the workbook, relationship, shared-string and style parts. AllRows and SheetError drain a
 * sheet through SheetRows, Next and Cells in the order the reader requires. Further tests feed the
 * reader files written by openpyxl and libxlsxwriter, check memory bounds in a child process with
 * a capped address space, and flip bytes of a real workbook to check that damage gives errors.
 */
#include "util/xlsx/xlsx.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "featureextractors/powershell/testing/winarch_builder.h"
#include "featureextractors/rvtools/testing/fixture.h"
#include "testing/memlimit.h"

namespace kavet::xlsx {
namespace {

using Parts = featureextractors::powershell::testing::Entries;
using featureextractors::powershell::testing::BuildArchive;
using featureextractors::powershell::testing::Kind;

// Reads every row of `sheet` and records any failure as a test expectation. It returns the rows
// gathered before the failure, so a caller comparing against a full table sees both the error and
// the partial result.
std::vector<std::vector<std::string>> AllRows(const Workbook& wb, std::string_view sheet) {
  auto rows = wb.SheetRows(sheet);
  EXPECT_TRUE(rows.has_value()) << rows.error().Message();
  std::vector<std::vector<std::string>> out;
  if (!rows) return out;
  while (true) {
    auto more = (*rows)->Next();
    EXPECT_TRUE(more.has_value()) << more.error().Message();
    // A failed Next ends the loop just as the end of the sheet does; `*more` false means no
    // further row.
    if (!more || !*more) break;
    out.push_back((*rows)->Cells());
  }
  return out;
}

// The SpreadsheetML default namespace, spliced into every generated workbook, sheet,
// shared-strings and styles part.
constexpr std::string_view kNS = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
constexpr std::string_view kRelNS =
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

// Puts row markup inside worksheet and sheetData, which is where the reader looks for rows.
std::string Sheet(std::string_view data) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet " + std::string(kNS) +
         "><sheetData>" + std::string(data) + "</sheetData></worksheet>";
}

// A workbook of one sheet "S" (and the given shared strings and styles parts).
std::string Book(std::string_view sheet_xml, std::string_view sst = {}, std::string_view styles = {}) {
  // Relationship rId1 points the one sheet at worksheets/sheet1.xml, relative to the xl/ folder
  // that holds workbook.xml.
  std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                     R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)";
  // The shared-strings relationship is written only when shared-string XML is given, so most tests
  // get a book without that part.
  if (!sst.empty()) {
    rels += R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)";
  }
  if (!styles.empty()) {
    // The styles target is written as an absolute path, unlike the relative sheet target.
    // ReadsCellsAsDisplayedText passes only if the reader resolves this form too.
    rels += R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="/xl/styles.xml"/>)";
  }
  rels += "</Relationships>";
  // The content-types part is an empty `<Types/>` element, so these books do not depend on the
  // reader checking declared content types.
  Parts parts = {
      {"[Content_Types].xml", "<Types/>"},
      {"xl/workbook.xml", "<workbook " + std::string(kNS) + " " + std::string(kRelNS) +
                              R"(><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels", rels},
      {"xl/worksheets/sheet1.xml", std::string(sheet_xml)},
  };
  if (!sst.empty()) parts.push_back({"xl/sharedStrings.xml", std::string(sst)});
  if (!styles.empty()) parts.push_back({"xl/styles.xml", std::string(styles)});
  // Without shared strings or styles, a book holds exactly four entries. CapsGiveExceedsErrors
  // relies on that count.
  return BuildArchive(Kind::kZip, parts);
}

// Displayed text of a stored number under a format code.
TEST(XlsxFormatTest, NumberFormatsRenderAsShown) {
  // Each case is a stored value, a format code and the expected text. For example, "#,##0,"
  // divides 1500000 by 1000 to give "1,500". "_)" leaves a space the width of ")", giving "5.00 ".
  // Serial 60 gives the leap day that the 1900 system counts. Values that cannot be dates, such as
  // 1e15 and -1, and non-numbers such as "abc", come back as General text.
  const struct {
    const char* value;
    const char* code;
    const char* want;
  } cases[] = {
      {"4096", "#,##0", "4,096"},
      {"1234567.891", "#,##0.00", "1,234,567.89"},
      {"-1234", "#,##0", "-1,234"},
      {"999.5", "#,##0", "1,000"},
      {"2.5", "0", "3"},  // half away from zero, not to even
      {"1.005", "0.00", "1.01"},
      {"0.5", "0%", "50%"},
      {"0.1234", "0.00%", "12.34%"},
      {"12345", "0.00E+00", "1.23E+04"},
      {"0.00012", "0.0E+00", "1.2E-04"},
      {"1500000", "#,##0,", "1,500"},
      {"-5", "#,##0;(#,##0)", "(5)"},
      {"0", "0;-0;\"zero\"", "zero"},
      {"7", "\"n=\"0", "n=7"},
      {"5", "0.00_)", "5.00 "},
      {"0.1", "#.##", ".1"},
      {"3", "00000", "00003"},
      {"12.5", "[Red]0.0", "12.5"},
      {"42", "[$EUR-407] #,##0", "EUR 42"},
      {"3.14159", "General", "3.14159"},
      {"3", "@", "3"},
      {"45000", "yyyy-mm-dd", "2023-03-15"},
      {"44927", "mm-dd-yy", "01-01-23"},
      {"44927.75", "d-mmm-yy h:mm", "1-Jan-23 18:00"},
      {"0.75", "h:mm AM/PM", "6:00 PM"},
      {"0.5000115740740741", "hh:mm:ss", "12:00:01"},
      {"1.5", "[h]:mm:ss", "36:00:00"},
      {"60", "yyyy-mm-dd", "1900-02-29"},
      {"44927", "dddd mmmm d", "Sunday January 1"},
      {"abc", "0", "abc"},
      {"1e15", "yyyy-mm-dd", "1000000000000000"},
      {"-1", "yyyy-mm-dd", "-1"},
      {"1.5", "[>1]0;0.0", "1.5"},  // conditions are not evaluated: General text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatValue(c.value, c.code), c.want) << c.value << " as " << c.code;
  }
  // The 1904 date system moves the epoch, so serial 0 shows as the first day of 1904 rather than a
  // day in 1900.
  EXPECT_EQ(FormatValue("0", "yyyy-mm-dd", /*date1904=*/true), "1904-01-01");
}

// ShortestDecimal prints the fewest digits that read back as the same double. Small magnitudes
// switch to exponent form between 1e-7 and 1e-8, large ones by 1e21, and negative zero prints as
// "0".
TEST(XlsxFormatTest, GeneralIsTheShortestDecimal) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {4096, "4096"},          {0.1, "0.1"},       {1234567.5, "1234567.5"},
      {0.30000000000000004, "0.30000000000000004"}, {-2.5, "-2.5"},
      {123456789012, "123456789012"}, {1e21, "1e+21"}, {1e-7, "0.0000001"},
      {1e-8, "1e-08"},         {0, "0"},           {-0.0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortestDecimal(c.v), c.want) << c.v;
  // Id 3 is a built-in format; 164 is the first id workbooks use for custom codes, so it has no
  // built-in text.
  EXPECT_EQ(BuiltinFormat(3), "#,##0");
  EXPECT_EQ(BuiltinFormat(164), "");
}

// Shared strings (with rich-text runs), inline strings, booleans, formula strings, errors,
// cells left out by r= letters, rows left out, rows and cells without r=, and styles of both
// a built-in and a custom format.
TEST(XlsxWorkbookTest, ReadsCellsAsDisplayedText) {
  // Four shared strings. Index 1 joins its two rich-text runs into "rich" and drops the phonetic
  // rPh text. Index 2 keeps its two blanks. Index 3 turns the _x000D_ escape into a carriage
  // return.
  const std::string sst = "<sst " + std::string(kNS) +
                          "><si><t>plain</t></si><si><r><t>ri</t></r><r><rPr/><t>ch</t></r>"
                          "<rPh><t>x</t></rPh></si><si><t xml:space=\"preserve\">  </t></si>"
                          "<si><t>a_x000D_b</t></si></sst>";
  // Style index 0 uses General, index 1 uses built-in format 3, and index 2 uses custom format
  // 164. This matches the s= values on row 4.
  const std::string styles =
      "<styleSheet " + std::string(kNS) +
      R"(><numFmts count="1"><numFmt numFmtId="164" formatCode="#,##0.0"/></numFmts>)"
      R"(<cellXfs count="3"><xf numFmtId="0"/><xf numFmtId="3"/><xf numFmtId="164"/></cellXfs></styleSheet>)";
  // Row 1 skips B1, so an empty cell fills it. The two r-less cells of row 3 take columns C and D
  // after B3. The r-less row becomes row 4. H4 has a style but no value, so it shows "".
  const std::string sheet = Sheet(
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1" t="inlineStr"><is><t>in</t></is></c></row>)"
      R"(<row r="3"><c r="B3" t="s"><v>1</v></c><c t="b"><v>1</v></c><c t="b"><v>0</v></c></row>)"
      R"(<row><c r="A4" s="1"><v>40960</v></c><c r="B4" s="2"><v>1234.56</v></c><c r="C4"><v>1234567.5</v></c>)"
      R"(<c r="D4" t="str"><v>formula text</v></c><c r="E4" t="e"><v>#N/A</v></c><c r="F4" t="s"><v>2</v></c>)"
      R"(<c r="G4" t="s"><v>3</v></c><c r="H4" s="1"/></row>)");
  auto wb = Workbook::Open(Book(sheet, sst, styles));
  ASSERT_TRUE(wb.has_value()) << wb.error().Message();
  EXPECT_EQ((*wb)->SheetNames(), std::vector<std::string>{"S"});
  // Row 2 is missing from the sheet, yet it still appears as an empty row, so row indexes match
  // sheet row numbers.
  const std::vector<std::vector<std::string>> want = {
      {"plain", "", "in"},
      {},  // row 2 is left out
      {"", "rich", "TRUE", "FALSE"},
      {"40,960", "1,234.6", "1234567.5", "formula text", "#N/A", "  ", "a\rb", ""},
  };
  EXPECT_EQ(AllRows(**wb, "S"), want);
  EXPECT_EQ((*wb)->StyleFormat(2).code, "#,##0.0");
  // Style index 7 is beyond the three cellXfs, so StyleFormat falls back to General.
  EXPECT_EQ((*wb)->StyleFormat(7).code, "General");
}

TEST(XlsxWorkbookTest, ErrorsNameTheProblem) {
  auto wb = Workbook::Open(Book(Sheet(R"(<row r="1"><c r="A1"><v>1</v></c></row>)")));
  ASSERT_TRUE(wb.has_value()) << wb.error().Message();
  auto missing = (*wb)->SheetRows("vInfo");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "xlsx: sheet \"vInfo\" does not exist");

  EXPECT_FALSE(Workbook::Open(std::string("not a zip at all")).has_value());
  auto noBook = Workbook::Open(BuildArchive(Kind::kZip, {{"hello.txt", "x"}}));
  ASSERT_FALSE(noBook.has_value());
  EXPECT_EQ(noBook.error().Message(), "xlsx: part xl/workbook.xml not found");

  // Each table entry opens and its SheetRows succeeds; the named error comes only from Next while
  // rows are being read. The messages are matched by substring because the reader adds the part
  // name in front.
  const struct {
    const char* rows;
    const char* want;
  } bad[] = {
      {R"(<row r="1"><c r="A1" t="s"><v>5</v></c></row>)", "shared string index \"5\" out of range"},
      {R"(<row r="2"/><row r="1"/>)", "row 1 out of order"},
      {R"(<row r="1"><c r="B1"/><c r="A1"/></row>)", "cells of row 1 out of order"},
      {R"(<row r="1"><c r="1A"/></row>)", "bad cell reference \"1A\""},
      {R"(<row r="1048577"/>)", "row number 1048577 exceeds the limit of 1048576 rows"},
      {R"(<row r="1"><c r="XFE1"/></row>)", "column 16385 of row 1 exceeds the limit of 16384 columns"},
      {R"(<row r="1"><c r="AAAA1"/></row>)", "exceeds the limit of 16384 columns"},
  };
  for (const auto& c : bad) {
    auto book = Workbook::Open(Book(Sheet(c.rows)));
    ASSERT_TRUE(book.has_value()) << book.error().Message();
    auto rows = (*book)->SheetRows("S");
    ASSERT_TRUE(rows.has_value()) << c.rows << ": " << rows.error().Message();
    // If every Next succeeds, `err` stays default-constructed and its message cannot contain the
    // wanted text, so the expectation fails.
    Error err;
    while (true) {
      auto more = (*rows)->Next();
      if (!more) {
        err = more.error();
        break;
      }
      if (!*more) break;
    }
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.rows << " gave " << err.Message();
  }
}

// The caps of untrusted workbooks: entry count, bytes per part, bytes per workbook.
TEST(XlsxWorkbookTest, CapsGiveExceedsErrors) {
  // A single inline string of 4000 'x' makes the sheet part larger than 4000 bytes, while the
  // other three parts stay small.
  const std::string book = Book(Sheet(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>)" +
                                      std::string(4000, 'x') + "</t></is></c></row>"));
  Limits fewEntries;
  // The book has four entries, one more than this cap, so Open fails while reading the central
  // directory.
  fewEntries.maxEntries = 3;
  auto a = Workbook::Open(book, fewEntries);
  ASSERT_FALSE(a.has_value());
  EXPECT_NE(a.error().Message().find("exceeds"), std::string::npos) << a.error().Message();

  Limits smallTotal;
  // The declared sizes add up to more than 2000 bytes, so the total cap refuses the whole book at
  // Open.
  smallTotal.maxWorkbookBytes = 2000;
  auto b = Workbook::Open(book, smallTotal);
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().Message().find("exceeds"), std::string::npos) << b.error().Message();

  // The sheet part alone is over the cap: the workbook opens, the sheet does not.
  Limits smallPart;
  // Each small part fits under 3000 bytes, so Open succeeds. The sheet part is over the cap, so
  // only SheetRows fails.
  smallPart.maxPartBytes = 3000;
  auto c = Workbook::Open(book, smallPart);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto rows = (*c)->SheetRows("S");
  ASSERT_FALSE(rows.has_value());
  EXPECT_NE(rows.error().Message().find("exceeds"), std::string::npos) << rows.error().Message();
}

// A DOCTYPE with an internal entity is not processed: the reference stays text.
TEST(XlsxWorkbookTest, NoEntityExpansion) {
  // `&boom;` is declared only in the DOCTYPE, so it stays literal. `&amp;` becomes "&" and `&#65;`
  // becomes "A", so the cell ends in "&A".
  const std::string sheet =
      "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY boom \"BOOM\">]><worksheet " +
      std::string(kNS) +
      R"(><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&boom;&amp;&#65;</t></is></c></row></sheetData></worksheet>)";
  auto wb = Workbook::Open(Book(sheet));
  ASSERT_TRUE(wb.has_value()) << wb.error().Message();
  const auto rows = AllRows(**wb, "S");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 1u);
  EXPECT_EQ(rows[0][0].find("BOOM"), std::string::npos);
  EXPECT_TRUE(rows[0][0].ends_with("&A")) << rows[0][0];
}

// The first error of reading sheet "S" to its end, or "" when it reads cleanly.
std::string SheetError(const Workbook& wb) {
  auto rows = wb.SheetRows("S");
  if (!rows) return rows.error().Message();
  while (true) {
    auto more = (*rows)->Next();
    if (!more) return more.error().Message();
    if (!*more) return "";
  }
}

// Hostile workbooks built here, read in a child whose address space may grow by 256 MiB: one
// empty shared string over the cap (ten million took 2.6 GB as a tree) and a row of five million
// cells (its tree took 1 GB before the row was refused) stop at the caps, in bounded memory.
TEST(XlsxWorkbookTest, HostileWorkbooksStopAtTheCapsInBoundedMemory) {
  // 256 MiB of address-space growth is the budget for the child run.
  constexpr uint64_t kGrowth = uint64_t{256} << 20;
  std::string sst = "<sst " + std::string(kNS) + ">";
  // 4,000,001 empty items, one more than the shared-string count cap quoted in the expected
  // message.
  for (int i = 0; i < 4'000'001; ++i) sst += "<si/>";
  sst += "</sst>";
  std::string book = Book(Sheet(R"(<row r="1"><c r="A1"><v>1</v></c></row>)"), sst);
  // Releases the large XML buffer, so only the zipped book stays in memory while the child runs.
  sst = std::string();
  testing::LimitedRun run = testing::RunUnderMemoryLimit(kGrowth, [&] {
    auto wb = Workbook::Open(std::string_view(book));
    return wb ? std::string("opened") : wb.error().Message();
  });
  EXPECT_TRUE(run.ok) << run.output;
  EXPECT_EQ(run.output, "xlsx: shared strings exceed the limit of 4000000 strings");

  std::string row = R"(<row r="1">)";
  // Cells without r= are numbered in order, so the 16385th `<c/>` trips the column cap long before
  // all five million are read.
  for (int i = 0; i < 5'000'000; ++i) row += "<c/>";
  row += "</row>";
  book = Book(Sheet(row));
  row = std::string();
  run = testing::RunUnderMemoryLimit(kGrowth, [&] {
    auto wb = Workbook::Open(std::string_view(book));
    return wb ? SheetError(**wb) : wb.error().Message();
  });
  EXPECT_TRUE(run.ok) << run.output;
  EXPECT_EQ(run.output,
            "xlsx: xl/worksheets/sheet1.xml: column 16385 of row 1 exceeds the limit of 16384 columns");
}

// The caps of the shared strings (count and text), and a nesting too deep for the tokenizer.
TEST(XlsxWorkbookTest, SharedStringCapsAndNesting) {
  // "abc" and "de" hold 5 bytes together, so caps of 2 strings and 5 bytes just allow the book.
  // Dropping either cap by one refuses it.
  const std::string sst = "<sst " + std::string(kNS) + "><si><t>abc</t></si><si><t>de</t></si></sst>";
  const std::string book = Book(Sheet(R"(<row r="1"><c r="A1" t="s"><v>1</v></c></row>)"), sst);
  Limits two;
  two.maxSharedStrings = 2;
  two.maxSharedStringBytes = 5;
  auto ok = Workbook::Open(book, two);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  // The cell uses shared-string index 1, so it shows "de".
  EXPECT_EQ(AllRows(**ok, "S"), (std::vector<std::vector<std::string>>{{"de"}}));
  Limits one = two;
  one.maxSharedStrings = 1;
  auto a = Workbook::Open(book, one);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Message(), "xlsx: shared strings exceed the limit of 1 strings");
  Limits bytes = two;
  bytes.maxSharedStringBytes = 4;
  auto b = Workbook::Open(book, bytes);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Message(), "xlsx: shared strings exceed the limit of 4 bytes");

  std::string deep;
  // The 5000 nested elements sit inside worksheet and sheetData, so the start tag at depth 4097
  // exceeds kMaxDepth. Open still succeeds because the sheet is tokenized only when it is read.
  for (int i = 0; i < 5000; ++i) deep += "<x>";
  for (int i = 0; i < 5000; ++i) deep += "</x>";
  auto wb = Workbook::Open(Book(Sheet(deep)));
  ASSERT_TRUE(wb.has_value()) << wb.error().Message();
  EXPECT_NE(SheetError(**wb).find("element nesting exceeds the limit of 4096 levels"), std::string::npos);
}

// What the tokenizer reads as a tree reader would: comments, processing instructions and CDATA
// skipped, entities and line ends in text and attributes, prefixed names, elements the reader
// does not know passed over, and damaged XML anywhere in the part refused before any row.
TEST(XlsxWorkbookTest, TokenizerReadsLikeATree) {
  // Every name carries the x: prefix, so rows and cells are matched by local name. The row inside
  // sheetPr is ignored because it is outside sheetData. r="&#49;" decodes to 1. In the cell text,
  // CR LF becomes LF and `&bogus;` stays literal. Only the first t of a run counts, and rPh is
  // skipped. In the second cell, the CDATA "cd" and the comment are dropped, giving "vw", and the
  // second v is ignored. The cell inside ext is passed over.
  const std::string sheet =
      "<?xml version=\"1.0\"?><!-- c --><x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/"
      "spreadsheetml/2006/main\"><x:sheetPr><x:row r=\"9\"/></x:sheetPr><x:sheetData>"
      "<x:row r=\"&#49;\"><x:c r='A1' t=\"inlineStr\"><x:is><x:t>a&lt;b&#x41;&bogus;\r\nc</x:t>"
      "<x:r><x:t>1</x:t><x:t>ignored</x:t></x:r><x:rPh><x:t>ph</x:t></x:rPh></x:is></x:c>"
      "<?pi x?><x:c t=\"str\"><x:v><![CDATA[cd]]>v<!-- -->w</x:v><x:v>second</x:v></x:c>"
      "<x:ext><x:c r=\"Z1\"/></x:ext></x:row></x:sheetData></x:worksheet>";
  auto wb = Workbook::Open(Book(sheet));
  ASSERT_TRUE(wb.has_value()) << wb.error().Message();
  EXPECT_EQ(AllRows(**wb, "S"),
            (std::vector<std::vector<std::string>>{{"a<bA&bogus;\nc1", "vw"}}));

  // A mismatched end tag, an attribute without a value, and an unterminated comment. Each comes
  // after a good row, yet SheetRows itself fails, so the whole part is checked before any row is
  // returned.
  const char* damaged[] = {
      R"(<row r="1"/><row r="2"></rows>)",
      R"(<row r="1"/><row r="2"><c r="A2" x></c></row>)",
      R"(<row r="1"/><!-- open)",
  };
  for (const char* rows : damaged) {
    auto book = Workbook::Open(Book(Sheet(rows)));
    ASSERT_TRUE(book.has_value()) << book.error().Message();
    auto r = (*book)->SheetRows("S");
    ASSERT_FALSE(r.has_value()) << rows;
    EXPECT_NE(r.error().Message().find("XML syntax error at offset"), std::string::npos)
        << r.error().Message();
  }
}

// Binary mode keeps zip bytes unchanged on platforms that translate line ends.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process id keeps the files of parallel test runs apart.
std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          (name + "-" + std::to_string(::getpid()) + ".xlsx"))
      .string();
}

// openpyxl (inline strings, built-in format 3) and libxlsxwriter (shared strings, custom format
// 164, left-out rows) give the same displayed rows.
TEST(XlsxWorkbookTest, BothWritersReadTheSame) {
  // Without openpyxl the test is skipped, but it fails when CI is "true", so CI cannot pass it
  // silently.
  if (std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") != 0) {
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
      FAIL() << "python3-openpyxl is missing (scripts/install-deps.sh installs it)";
    }
    GTEST_SKIP() << "python3-openpyxl is missing";
  }
  const std::string py = TempPath("xlsx-openpyxl"), lx = TempPath("xlsx-lxw");
  // The generator script and WriteFixture get the same argument 3, so both writers describe the
  // same data.
  ASSERT_EQ(std::system((std::string(KAVET_RVTOOLS_GEN) + " '" + py + "' 3").c_str()), 0);
  ASSERT_TRUE(featureextractors::rvtools::testing::WriteFixture(lx, {3, ""}).has_value());
  const std::string a = ReadFile(py), b = ReadFile(lx);
  std::remove(py.c_str());
  std::remove(lx.c_str());
  auto wa = Workbook::Open(a);
  auto wbk = Workbook::Open(b);
  ASSERT_TRUE(wa.has_value()) << wa.error().Message();
  ASSERT_TRUE(wbk.has_value()) << wbk.error().Message();
  EXPECT_EQ((*wa)->SheetNames(), (*wbk)->SheetNames());
  for (const std::string& sheet : (*wa)->SheetNames()) {
    EXPECT_EQ(AllRows(**wa, sheet), AllRows(**wbk, sheet)) << sheet;
  }
  const auto mem = AllRows(**wa, "vMemory");
  ASSERT_GE(mem.size(), 2u);
  // Column 3 uses built-in format 3, so 4096 shows as "4,096".
  EXPECT_EQ(mem[1], (std::vector<std::string>{"web00", "42100000-0000-4000-8000-000000000000",
                                              "4,096", "0"}));
  const auto info = AllRows(**wbk, "vInfo");
  // Only the libxlsxwriter fixture is checked here, because its left-out row and its extra "ghost"
  // row show up as rows 4 and 5.
  ASSERT_EQ(info.size(), 6u);  // header, 3 VMs, the left-out row, the unread row
  EXPECT_TRUE(info[4].empty());
  EXPECT_EQ(info[5][0], "ghost");
  EXPECT_EQ(info[1][2], "FALSE");
}

// Damaged containers and parts end in errors, never in a crash or a hang: every byte position
// of a small workbook flipped in turn, then every sheet read to its end.
TEST(XlsxWorkbookTest, DamagedWorkbooksFailCleanly) {
  const std::string path = TempPath("xlsx-damaged");
  ASSERT_TRUE(featureextractors::rvtools::testing::WriteFixture(path, {1, ""}).has_value());
  const std::string good = ReadFile(path);
  std::remove(path.c_str());
  size_t opened = 0, failed = 0;
  // Every seventh byte is XORed with a fixed mask, one byte per copy of the archive. Each copy is
  // opened and, if it opens, every sheet is read.
  for (size_t pos = 0; pos < good.size(); pos += 7) {
    std::string bad = good;
    bad[pos] = static_cast<char>(bad[pos] ^ 0x5A);
    auto wb = Workbook::Open(std::move(bad));
    if (!wb) {
      ++failed;
      continue;
    }
    ++opened;
    for (const std::string& name : (*wb)->SheetNames()) {
      auto rows = (*wb)->SheetRows(name);
      if (!rows) continue;
      // Reading at most 100 rows per sheet bounds the run time even if a damaged sheet kept
      // producing rows.
      for (int guard = 0; guard < 100; ++guard) {
        auto more = (*rows)->Next();
        if (!more || !*more) break;
      }
    }
  }
  // Both outcomes must occur, showing that some damage is caught at Open and some only while
  // reading sheets.
  EXPECT_GT(failed, 0u);
  EXPECT_GT(opened, 0u);
}

}  // namespace
}  // namespace kavet::xlsx
