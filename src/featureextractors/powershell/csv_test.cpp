/*
 * Tests the cell conversions, the CSV splitter and the full read of a CSV entry from a built tar
 * archive. CellConversions drives convertCell through tables of cells and expected values, where
 * nullopt means the cell must fail. The archive tests go through readInterfaces, so they cover
 * text decoding, header matching, duplicate columns, and errors for rows and cells together with
 * their line and column numbers.
 */
#include "featureextractors/powershell/csv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "featureextractors/powershell/records.h"
#include "featureextractors/powershell/testing/winarch_builder.h"

namespace kavet::featureextractors::powershell {
namespace {

template <class T>
void expectCells(const std::vector<std::pair<std::string, std::optional<T>>>& cases) {
  for (const auto& [cell, want] : cases) {
    T got{};
    Status st = convertCell(cell, got);
    if (!want) {
      // +got promotes uint8_t and bool to int, so a failing case prints a number rather than a raw
      // character.
      EXPECT_FALSE(st) << "cell " << cell << " gave " << +got;
      continue;
    }
    // A cell that is expected to convert but fails ends the whole test here.
    ASSERT_TRUE(st) << "cell " << cell << ": " << st.error().Message();
    EXPECT_EQ(got, *want) << "cell " << cell;
  }
}

TEST(CSVTest, CellConversions) {
  // "12.7" is cut at the dot; "010" and "0_7" are octal; "9223372036854775808" is 2^63, one past
  // the int64_t maximum; ".5" leaves nothing once the fraction is cut.
  expectCells<int64_t>({{"12.7", 12}, {"0x1F", 31}, {"010", 8}, {" ", 0}, {"", 0},
                        {"-42", -42}, {"+7", 7}, {"0b101", 5}, {"0o17", 15}, {"-0x10", -16},
                        // Digit separators as Go's base-0 syntax places them.
                        {"1_000", 1000}, {"0_7", 7}, {"0x_1F", 31}, {"1__0", std::nullopt},
                        {"_1", std::nullopt}, {"1_", std::nullopt}, {"+-1", std::nullopt},
                        {"08", std::nullopt}, {"abc", std::nullopt},
                        {"9223372036854775808", std::nullopt}, {".5", std::nullopt}});
  // Wider values keep their low-order bits.
  expectCells<uint8_t>({{"257", 1}, {"13", 13}, {"3.9", 3}, {"-1", std::nullopt}});
  // 4294967297 is 2^32 + 1.
  expectCells<int32_t>({{"4294967297", 1}});
  // "1.5e3" takes the float path because of its '.', while "NaN.0" fails as a float on its
  // trailing ".0".
  expectCells<uint64_t>({{"17179332608", 17179332608u}, {"1.5e3", 1500}, {"", 0},
                         {"-1.0", std::nullopt}, {"NaN.0", std::nullopt}});
  // Only yes and no are case-insensitive, so "tRUE" fails while "YeS" passes.
  expectCells<bool>({{"True", true}, {"TRUE", true}, {"yes", true}, {"YeS", true}, {"No", false},
                     {"", false}, {" t ", true}, {"0", false}, {"False", false},
                     {"tRUE", std::nullopt}, {"2", std::nullopt}});
  // "1,234.5" becomes "1.234.5" with two points, "0x1F" lacks the binary exponent that hex needs,
  // and "0X1P-2" is 1 × 2^-2.
  expectCells<double>({{"1,5", 1.5}, {" 41,5 ", 41.5}, {"", 0}, {"-2.25", -2.25}, {"1e3", 1000},
                       {"1,234.5", std::nullopt}, {"abc", std::nullopt}, {".5", 0.5},
                       {"+-1", std::nullopt}, {"-+1", std::nullopt}, {"1_000", 1000},
                       {"1_e5", std::nullopt}, {"0x1Fp0", 31}, {"0X1P-2", 0.25},
                       {"0x1F", std::nullopt}, {"0x-1p0", std::nullopt},
                       // Too small rounds to zero; too large is an error.
                       {"1e-400", 0}, {"-1e-5000", 0}, {"1e5000", std::nullopt}});
  // Values no store can hold are errors, in any spelling the number syntax accepts.
  for (const char* cell : {"NaN", "nan", "-NaN", "Inf", "+Inf", "-inf", "Infinity", "1e999",
                           "0x1p5000"}) {
    // "1e999" and "0x1p5000" overflow a double and fail as out of range; the others parse as NaN
    // or infinity and fail the finiteness check.
    double got = 0;
    EXPECT_FALSE(convertCell(cell, got)) << cell;
  }
  std::string text;
  ASSERT_TRUE(convertCell("  kept  ", text));
  EXPECT_EQ(text, "  kept  ");
}

TEST(CSVTest, ParsesQuotesLineEndsAndEmptyLines) {
  Result<std::vector<CSVRow>> rows =
      parseCSV("\"a\",b\r\n\r\n\"x \"\"y\"\"\",\"line\r\nbreak\"\n\n3,\n");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].fields, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*rows)[1].fields, (std::vector<std::string>{"x \"y\"", "line\nbreak"}));
  EXPECT_EQ((*rows)[1].line, 3);
  EXPECT_EQ((*rows)[2].fields, (std::vector<std::string>{"3", ""}));
  EXPECT_EQ((*rows)[2].line, 6);
  // A lone "\r" is text, except at the very end.
  for (const char* text : {"a\rb,\"c\"\r", "a\rb,c\r"}) {
    rows = parseCSV(text);
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].fields, (std::vector<std::string>{"a\rb", "c"}));
  }
  // A lone "\r" inside quotes stays, and a doubled quote gives one quote both as a whole field and
  // at a field's end.
  rows = parseCSV("\"q\rr\",\"\"\"\",\"end\"\"\"\n");
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ((*rows)[0].fields, (std::vector<std::string>{"q\rr", "\"", "end\""}));
  // The first text leaves a quote unclosed; the second has a bare quote inside an unquoted field.
  EXPECT_FALSE(parseCSV("a,\"b\n"));
  EXPECT_FALSE(parseCSV("a,b\"c\n"));
}

Result<CSVFile<networkInterface>> readInterfaces(const std::string& text) {
  // The archive is held in a static that each call replaces, so it lives on after the call until
  // the next one.
  static archive files;
  Result<archive> a = parseWDTArchive(testing::BuildArchive(
      testing::Kind::kTar, {{"windows", ""}, {"performance\\networkInterfaces.csv", text}}));
  if (!a) return a.error();
  files = std::move(*a);
  return findAndReadCSVFile<networkInterface>(files, "performance/networkInterfaces.csv",
                                              "NetworkUsage");
}

TEST(CSVTest, HeaderMatchingAndRows) {
  // A UTF-16 file with its mark reads like UTF-8; header cells match trimmed or without
  // zero-width characters; unknown columns are ignored and missing ones stay zero.
  auto r = readInterfaces(testing::UTF16LE("Name, BytesSentPerSec ,Other\r\n\"eth\",\"1,5\",x\r\n"));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->records.size(), 1u);
  EXPECT_EQ(r->records[0].Name, "eth");
  EXPECT_EQ(r->records[0].BytesSentPerSec, 1.5);
  EXPECT_EQ(r->records[0].BytesReceivedPersec, 0);
  EXPECT_EQ(r->text, "Name, BytesSentPerSec ,Other\r\n\"eth\",\"1,5\",x\r\n");

  // The same file in every encoding the collection writes decodes alike. "é" is U+00E9.
  const std::string utf8 = "Name,BytesSentPerSec\r\n\"caf\xC3\xA9 \"\"1\"\"\",\"2,5\"\r\n";
  // Builds UTF-16 from the UTF-8 text by hand. Each ASCII byte becomes one unit, and the lead byte
  // 0xC3 joins its next byte into one unit, so C3 A9 gives 0xC0 | 0x29 = 0xE9. It handles only
  // ASCII and 0xC3-led pairs.
  auto utf16 = [&](bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (size_t i = 0; i < utf8.size(); ++i) {
      uint16_t u = static_cast<uint8_t>(utf8[i]);
      if (u == 0xC3) u = 0xC0 | (static_cast<uint8_t>(utf8[++i]) & 0x3F);
      const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
  };
  for (const auto& [encoding, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"UTF-8", utf8}, {"UTF-8 with a mark", "\xEF\xBB\xBF" + utf8},
           {"UTF-16LE", utf16(false)}, {"UTF-16BE", utf16(true)}}) {
    r = readInterfaces(bytes);
    ASSERT_TRUE(r) << encoding << ": " << r.error().Message();
    EXPECT_EQ(r->text, utf8) << encoding;
    ASSERT_EQ(r->records.size(), 1u) << encoding;
    EXPECT_EQ(r->records[0].Name, "caf\xC3\xA9 \"1\"") << encoding;
    EXPECT_EQ(r->records[0].BytesSentPerSec, 2.5) << encoding;
  }

  // Any mark left in the first cell and the zero-width space before BytesSentPerSec are both
  // dropped by header matching, and "Name" appears twice.
  r = readInterfaces("\xEF\xBB\xBF\xEF\xBB\xBFName,\xE2\x80\x8B" "BytesSentPerSec,Name\r\na,2,b\r\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->records[0].Name, "b");  // the later duplicate wins
  EXPECT_EQ(r->records[0].BytesSentPerSec, 2);

  r = readInterfaces("Name,BytesSentPerSec\r\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->records.empty());

  r = readInterfaces("");
  EXPECT_FALSE(r);

  r = readInterfaces("Name,BytesSentPerSec\r\na,1\r\nb\r\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("line 3: wrong number of fields"), std::string::npos)
      << r.error().Message();

  r = readInterfaces("Name,BytesSentPerSec\r\na,1\r\nb,NaN\r\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("line 3, column 2"), std::string::npos)
      << r.error().Message();
}

}  // namespace
}  // namespace kavet::featureextractors::powershell
