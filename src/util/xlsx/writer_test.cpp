/*
 * Exercises the streaming workbook writer end to end. Each test builds a WorkbookWriter, adds
 * sheets and writes rows through their SheetWriters, then calls Finish with a sink that gathers
 * the produced bytes and reads them back through the sheet-row helper to compare cell texts. Rows
 * must go downward on each sheet, while sheets may be written in any interleaving. Late setup, bad
 * names, oversized texts and injected faults must fail with the writer's or the library's message.
 * The scratch package file must sit in the chosen folder with owner-only permissions and vanish
 * whether the workbook is finished, fails or is dropped, and cell-name parsing and joining are
 * checked at their bounds.
 */
#include "util/xlsx/writer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "util/xlsx/sheet_rows_test.h"
#include "util/xlsx/xlsx.h"

namespace kavet::xlsx {
namespace {

// A private folder for the package and scratch files; its entries are counted to see that
// nothing is left behind.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, which is why the string's
    // writable data is passed rather than a copy.
    std::string t = ::testing::TempDir() + "xlsxw-XXXXXX";
    path_ = ::mkdtemp(t.data());
  }
  // rmdir only removes an empty folder, so a file the writer leaves behind also keeps the folder;
  // Entries would have counted it first.
  ~TempDir() { ::rmdir(path_.c_str()); }
  const std::string& Path() const { return path_; }
  // Counts every entry except "." and "..", and returns 0 when the folder cannot be opened.
  size_t Entries() const {
    size_t n = 0;
    if (DIR* d = ::opendir(path_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
      }
      ::closedir(d);
    }
    return n;
  }

 private:
  std::string path_;
};

std::vector<std::vector<std::string>> rowsOf(const std::string& bytes, std::string_view sheet) {
  return testing::SheetRowsOf(bytes, sheet);
}

// Finish hands the finished bytes to the callback, possibly in several pieces, so each piece is
// appended in order and success is returned so that writing goes on.
Status collect(WorkbookWriter& wb, std::string& out) {
  return wb.Finish([&out](std::string_view b) {
    out.append(b);
    return Ok();
  });
}

TEST(XlsxWriter, RowsGoDownwardsAndSheetsInterleave) {
  TempDir dir;
  // The options give the folder for the package file and no fault hook; InjectedFaultsFailTheWrite
  // shows what the second field does.
  auto wb = WorkbookWriter::New({dir.Path(), nullptr});
  ASSERT_TRUE(wb);
  const std::string path = (*wb)->PackagePath();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The scratch package file must be readable and writable by its owner only (mode 0600).
  EXPECT_EQ(st.st_mode & 0777, 0600);

  SheetWriter* a = *(*wb)->AddSheet("A");
  SheetWriter* b = *(*wb)->AddSheet("B");
  const Cell r1[] = {Cell::Text("a1"), Cell::Number(2.5)};
  // The start cell's column is where the cells go: the text lands in A1 and 2.5 in B1.
  ASSERT_TRUE(a->WriteRow("A1", r1));
  const Cell more[] = {Cell::Text("c1")};
  // Starting at C1 continues the row already being written, so the row reads back as a1, 2.5, c1.
  ASSERT_TRUE(a->WriteRow("C1", more)) << "more cells of the current row";
  const Cell b3[] = {Cell::Text("b3")};
  // Sheet B is written between rows of sheet A; each sheet keeps its own current row.
  ASSERT_TRUE(b->WriteRow("A3", b3));
  // Jumping from row 1 to row 5 leaves rows 2 to 4 unwritten, and they read back as empty rows.
  ASSERT_TRUE(a->WriteRow("B5", b3));
  const Cell d5[] = {Cell::Text("d5"), Cell::Text("e5")};
  ASSERT_TRUE(a->WriteRow("D5", d5));
  const Cell c5[] = {Cell::Text("c5"), Cell::Text("D5")};
  // C5 lies left of the last cell written (E5), and its second cell lands on D5 again, replacing
  // "d5" with "D5" in the expected row.
  ASSERT_TRUE(a->WriteRow("C5", c5)) << "cells left of the last one, one of them written again";

  struct Case {
    SheetWriter* sheet;
    std::string cell;
    std::string err;
  } refused[] = {
      {a, "A4", "row 4 written after row 5 on sheet \"A\""},
      {b, "A2", "row 2 written after row 3 on sheet \"B\""},
  };
  // Each sheet refuses a row above its own last row: A is at row 5 and B at row 3 when these
  // writes come.
  for (const Case& c : refused) {
    Status s = c.sheet->WriteRow(c.cell, b3);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.err);
  }
  // A merge reaching back to row 2 on sheet A also fails.
  EXPECT_FALSE(a->Merge("A2", "B2"));

  std::string out;
  ASSERT_TRUE(collect(**wb, out));
  // After a successful Finish the package file is gone and nothing else is left in the folder.
  EXPECT_EQ(::access(path.c_str(), F_OK), -1) << "package file removed";
  EXPECT_EQ(dir.Entries(), 0u);
  // The number 2.5 reads back as its text, and each unwritten row reads back as an empty vector.
  EXPECT_EQ(rowsOf(out, "A"), (std::vector<std::vector<std::string>>{
                                  {"a1", "2.5", "c1"}, {}, {}, {}, {"", "b3", "c5", "D5", "e5"}}));
  EXPECT_EQ(rowsOf(out, "B"), (std::vector<std::vector<std::string>>{{}, {}, {"b3"}}));
}

// Sheets long enough to reach the compressor in many pieces, written interleaved, read back
// cell for cell; texts that XML must escape or keep with their spaces come back as written.
TEST(XlsxWriter, InterleavedSheetsOfManyPiecesReadBackWhole) {
  auto wb = WorkbookWriter::New();
  ASSERT_TRUE(wb);
  // Texts with XML-special characters, leading and trailing spaces, tabs, line breaks, control
  // characters and multi-byte UTF-8; rows pick them in rotation.
  const std::string odd[] = {"a & b <c> \"d\"", " lead", "trail ", "tab\tline\nret\r",
                             "ctl\x01\x08\x0b\x1f", "\xc3\xa9t\xc3\xa9"};
  constexpr int kRows = 20000;
  std::vector<SheetWriter*> sheets;
  for (const char* name : {"One", "Two", "Three"}) {
    SheetWriter* s = *(*wb)->AddSheet(name);
    ASSERT_TRUE(s->SetColumnWidth(0, 1, 20));
    sheets.push_back(s);
  }
  std::vector<std::vector<std::vector<std::string>>> want(sheets.size());
  for (int r = 1; r <= kRows; ++r) {
    for (size_t i = 0; i < sheets.size(); ++i) {
      // The odd text for row r on sheet i is odd[(r + i) % 6], so neighbouring sheets of the same
      // row carry different texts.
      const std::string text = Sprintf("%s row %d of sheet %d", odd[(r + i) % std::size(odd)], r, i);
      const Cell cells[] = {Cell::Text(text), Cell::Number(r * 0.5), Cell::Blank(), Cell::Text("x")};
      ASSERT_TRUE(sheets[i]->WriteRow(Sprintf("A%d", r), cells));
      // The blank third cell reads back as an empty string, and the number as its text, for
      // example 1.5 for row 3.
      want[i].push_back({text, Sprintf("%v", r * 0.5), "", "x"});
    }
  }
  // Column widths are refused once a sheet has rows, and the message names the sheet.
  Status late = sheets[0]->SetColumnWidth(2, 2, 9);
  ASSERT_FALSE(late) << "column widths come before the rows";
  EXPECT_EQ(late.error().Message(), "sheet \"One\" is set up after its first row");
  std::string out;
  Status st = collect(**wb, out);
  ASSERT_TRUE(st) << st.error().Message();
  for (size_t i = 0; i < sheets.size(); ++i) {
    const auto got = rowsOf(out, sheets[i]->Name());
    ASSERT_EQ(got.size(), want[i].size()) << sheets[i]->Name();
    for (size_t r = 0; r < got.size(); ++r) ASSERT_EQ(got[r], want[i][r]) << sheets[i]->Name() << " row " << r + 1;
  }
}

TEST(XlsxWriter, LibraryErrorsCarryTheLibraryText) {
  auto wb = WorkbookWriter::New();
  ASSERT_TRUE(wb);
  // "Data" exists first, so the lower-case "data" below clashes with it.
  ASSERT_TRUE((*wb)->AddSheet("Data"));
  struct Case {
    std::string name;
    lxw_error code;
  } names[] = {
      {"a[b", LXW_ERROR_INVALID_SHEETNAME_CHARACTER},
      {"data", LXW_ERROR_SHEETNAME_ALREADY_USED},
      {std::string(32, 'x'), LXW_ERROR_SHEETNAME_LENGTH_EXCEEDED},
  };
  for (const Case& c : names) {
    auto s = (*wb)->AddSheet(c.name);
    ASSERT_FALSE(s) << c.name;
    // The error text is the library's own message for the lxw_error code.
    EXPECT_EQ(s.error().Message(), lxw_strerror(c.code)) << c.name;
  }
  SheetWriter* d = *(*wb)->AddSheet("Other");
  // A text of 40000 characters is past the library's maximum string length, so the write fails
  // with that message.
  const Cell huge[] = {Cell::Text(std::string(40000, 'x'))};
  Status s = d->WriteRow("A1", huge);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), lxw_strerror(LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED));
  // The refused names added no sheets: only the two that succeeded are listed.
  EXPECT_EQ((*wb)->SheetNames(), (std::vector<std::string>{"Data", "Other"}));
}

TEST(XlsxWriter, TextsBecomeValidXmlAndFormulasKeepTheirCachedText) {
  auto wb = WorkbookWriter::New();
  ASSERT_TRUE(wb);
  // The byte 0xFF is not valid UTF-8; the sheet name keeps the replacement character U+FFFD in its
  // place.
  SheetWriter* s = *(*wb)->AddSheet("S\xff");
  EXPECT_EQ(s->Name(), "S\xef\xbf\xbd");
  // A text starting with "=" stays a text; bytes that are not valid UTF-8, the noncharacters
  // U+FFFE and U+FFFF, and a NUL all come back as U+FFFD; the formula keeps "go" as its cached
  // result.
  const Cell cells[] = {
      Cell::Text("=1+2 \xff\xfe"),
      Cell::Text("a\xef\xbf\xbe" "b\xef\xbf\xbf"),
      Cell::Formula("HYPERLINK(\"#'S'!A1\",\"go\")", "go"),
      Cell::Text("tab\tand\x01"),
      Cell::Text(std::string("nul\0end", 7)),
  };
  ASSERT_TRUE(s->WriteRow("A1", cells));
  std::string out;
  ASSERT_TRUE(collect(**wb, out));
  auto rows = rowsOf(out, "S\xef\xbf\xbd");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "=1+2 \xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(rows[0][1], "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  EXPECT_EQ(rows[0][2], "go");
  EXPECT_EQ(rows[0][4], "nul\xef\xbf\xbd" "end") << "a NUL does not end the text";
  EXPECT_EQ(ValidText("plain"), "plain");
}

TEST(XlsxWriter, PackageFileGoesOnEveryPath) {
  TempDir dir;
  std::string path;
  {
    auto wb = WorkbookWriter::New({dir.Path(), nullptr});
    ASSERT_TRUE(wb);
    path = (*wb)->PackagePath();
    ASSERT_TRUE((*wb)->AddSheet("A"));
  }  // never finished
  EXPECT_EQ(::access(path.c_str(), F_OK), -1);
  EXPECT_EQ(dir.Entries(), 0u);

  auto wb = WorkbookWriter::New({dir.Path(), nullptr});
  ASSERT_TRUE(wb);
  ASSERT_TRUE((*wb)->AddSheet("A"));
  // A sink that fails makes Finish return the sink's error, the folder is still emptied, and the
  // workbook takes no more sheets afterwards.
  Status st = (*wb)->Finish([](std::string_view) -> Status { return Errorf("disk full"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(dir.Entries(), 0u);
  EXPECT_FALSE((*wb)->AddSheet("B"));

  // A folder that does not exist makes New fail with a message about creating the workbook file.
  auto bad = WorkbookWriter::New({dir.Path() + "/missing", nullptr});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("creating the workbook file in"), std::string::npos);
}

TEST(XlsxWriter, InjectedFaultsFailTheWrite) {
  // The hook is asked before each row with the sheet name and row number; its error becomes the
  // WriteRow result, here for row 2 of sheet "A" only.
  auto wb = WorkbookWriter::New({"", [](const std::string& sheet, int64_t row) -> Status {
                                   if (sheet == "A" && row == 2) return Errorf("injected");
                                   return Ok();
                                 }});
  ASSERT_TRUE(wb);
  SheetWriter* a = *(*wb)->AddSheet("A");
  const Cell c[] = {Cell::Text("x")};
  EXPECT_TRUE(a->WriteRow("A1", c));
  Status st = a->WriteRow("A2", c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "injected");
}

TEST(XlsxWriter, CellNames) {
  struct Case {
    std::string column;
    int64_t row;
    std::string want;  // "" : an error
  } cases[] = {
      {"A", 7, "A7"},   {"XFD", 1048576, "XFD1048576"}, {"XFE", 1, ""}, {"A", 0, ""},
      {"", 1, ""},      {"A1", 1, ""},                  {"A", 1048577, ""},
  };
  for (const Case& c : cases) {
    auto got = JoinCellName(c.column, c.row);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.column << c.row;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
      // Every joined name must parse back to the same row.
      auto ref = ParseCellName(*got);
      ASSERT_TRUE(ref);
      EXPECT_EQ(ref->row, c.row);
    }
  }
  // ParseCellName counts columns from 0, so C gives 2.
  EXPECT_EQ(ParseCellName("C12")->column, 2);
  // Digits only, letters only, trailing junk, four letters and row 0 are all refused.
  for (std::string bad : {"12", "C", "C1x", "ABCD1", "A0"}) EXPECT_FALSE(ParseCellName(bad)) << bad;
}

}  // namespace
}  // namespace kavet::xlsx
