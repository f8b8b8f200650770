/*
 * Checks the CSV report from the outside. It checks EncodeField on single cells, the summary and
 * Full listings built from reporttest assessments, and the error text when the writer fails at the
 * final flush or in the middle of the rows. A last test writes a summary to a temporary file and
 * parses it with python3's csv module, to show every tricky name comes back as the report meant
 * it.
 */
#include "reports/csv/csv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "reports/testutil_test.h"

namespace kavet::csv {
namespace {

using reporttest::Assessed;
using reporttest::Errored;
using reporttest::Matched;
using reporttest::Passed;
using reporttest::VM;

class CsvReport : public ::testing::Test {
 protected:
  // Registers the reports once for the whole suite, before any test in it runs.
  static void SetUpTestSuite() { reporttest::RegisterReports(); }

  // Formats through the same Formatter entry the report registry uses; `full` selects the
  // one-row-per-failed-rule listing.
  static std::string Run(const assess::Assessments& as, bool full) {
    return reporttest::Formatted(Formatter, as, full);
  }
};

// Fails every write after `okWrites` successful ones.
class failingWriter final : public types::Writer {
 public:
  explicit failingWriter(int okWrites) : left_(okWrites) {}
  Status Write(std::string_view) override {
    ++calls;
    // Post-decrement: with okWrites 1 the first call succeeds and every later call fails, while
    // `calls` counts failed calls too.
    if (left_-- > 0) return Ok();
    return NewError("disk full");
  }
  int calls = 0;

 private:
  int left_;
};

TEST_F(CsvReport, FieldQuotingFormulasAndUTF8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\rb", "\"a\rb\""},
      {"a\nb", "\"a\nb\""},
      {" lead", "\" lead\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},  // a Unicode space first
      {"trail ", "trail "},
      {"\\.", "\"\\.\""},
      // Formula starts get an apostrophe, then the quoting rule applies to the result.
      {"=SUM(A1)", "'=SUM(A1)"},
      {"+1", "'+1"},
      {"-x", "'-x"},
      {"@cmd", "'@cmd"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"=HYPERLINK(\"u\",\"a\"),b", "\"'=HYPERLINK(\"\"u\"\",\"\"a\"\"),b\""},
      {"a=b", "a=b"},
      // Invalid UTF-8: one U+FFFD per bad byte; then no formula start is left.
      {"a\xFF\xFE" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"\xFF=", "\xEF\xBF\xBD="},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  // The quoted input is printed so a failing case can be identified even when it holds control or
  // invalid bytes.
  for (const Case& c : cases) EXPECT_EQ(EncodeField(c.in), c.out) << Quote(c.in);
}

TEST_F(CsvReport, Summary) {
  // No VM at all: the header alone, with no journey columns when nothing is scored.
  assess::Assessments noVM = {
      {"vc", Assessed(std::make_shared<sorvicontracts::VCMetadata>())}};
  // With no VM row and no score, the header is the whole output and still ends with "\n".
  EXPECT_EQ(Run(noVM, false), "ID,Name,Platform VM ID,OS Family,OS,Guest Tools Installed\n");

  auto a = VM("web, \"prod\"");
  a->PlatformVMID = "i-1";
  a->OS.Family = features::OSFamily("Linux");
  a->OS.Name = "Debian 12";
  a->VSphere.GuestToolsInstalled = true;
  auto b = VM("db");
  assess::Assessments as = {
      {"vm-a", Assessed(a, {{"A1", assess::ExcellentFit}, {"D1", assess::NoFit}})},
      {"vm-b", Assessed(b, {{"A1", assess::InsufficientData}})},
      {"tc", Assessed(std::make_shared<sorvicontracts::TomcatServerMetadata>(),
                      {{"C1", assess::NeedsMinimalEffort}})},
  };
  const std::string a1 = rules::Journey("A1").Name(), c1 = rules::Journey("C1").Name(),
                    d1 = rules::Journey("D1").Name();
  ASSERT_FALSE(a1.empty());
  // One column per journey scored by any asset, including C1 scored only by the Tomcat asset,
  // which gets no row of its own. VMs without that journey show N/A. Here ExcellentFit shows as 0,
  // NoFit as 5 and InsufficientData as 6, and the unset fields of vm-b are empty cells with
  // `false`.
  EXPECT_EQ(Run(as, false),
            "ID,Name,Platform VM ID,OS Family,OS,Guest Tools Installed," + a1 + " Score," + c1 +
                " Score," + d1 + " Score\n"
                "vm-a,\"web, \"\"prod\"\"\",i-1,Linux,Debian 12,true,0,N/A,5\n"
                "vm-b,db,,,,false,6,N/A,N/A\n");
}

TEST_F(CsvReport, FullListsFailedAndErroredRulesOnce) {
  // The first rule of rules::All is used, so the expected cells are built from that rule's own
  // fields rather than fixed text.
  const rules::Rule& rule = rules::All.begin()->second;
  const rules::RuleID id = rules::All.begin()->first;
  const rules::Journey j = rule.Journey;
  // The VM name starts with "=" to show defusing in Full rows too; it gets an apostrophe but no
  // quotes, since it holds no comma, quote or line break.
  auto vm = VM("=cmd|' /C calc'!A0");
  assess::Assessments passed = {
      {"vm-1", Assessed(vm, {{j}}, {{j, {{id, Passed()}}}})}};
  const std::string header =
      "Asset ID,Asset Name,Asset Type,Rule ID,Journey,OS,Category,Tested Feature,Severity,"
      "Summary,Result,Recommendation,Error,Evidence\n";
  EXPECT_EQ(Run(passed, true), header);

  // A matched result that also carries an error must be listed once, as Error with its message,
  // not once as Fail and once as Error.
  assess::RuleResult both = Matched({"x"});
  both.Error = "timed out";
  assess::Assessments as = {
      {"vm-1", Assessed(vm, {{j}}, {{j, {{id, both}}}})},
      {"vm-2", Assessed(VM("b"), {{j}}, {{j, {{id, Matched({"a", "b"})}}}})},
      {"vm-3", Assessed(VM("c"), {{j}}, {{j, {{id, Matched()}}}})},
  };
  // ID and OS name are expected unencoded and Severity as a plain integer; the text fields go
  // through EncodeField like the report's.
  const std::string cells = Sprintf("%s,%s,%s,%s,%s,%d,%s", id, EncodeField(j.Name()),
                                    rule.OS.Name(), EncodeField(rule.Category.Name()),
                                    EncodeField(rule.TestedFeature), rule.Severity,
                                    EncodeField(rule.Summary));
  const std::string rec = EncodeField(rule.Recommendation);
  // Evidence items are joined with "; ", and a match with no evidence leaves the last cell empty.
  EXPECT_EQ(Run(as, true), header +
                               "vm-1,'=cmd|' /C calc'!A0,VM," + cells + ",Error," + rec +
                               ",timed out,x\n"
                               "vm-2,b,VM," + cells + ",Fail," + rec + ",,a; b\n"
                               "vm-3,c,VM," + cells + ",Fail," + rec + ",,\n");
}

TEST_F(CsvReport, WriteFailures) {
  // Everything fits the buffer: the failure shows at the final flush.
  assess::Assessments one = {{"vm-1", Assessed(VM("a"))}};
  // Fails from the first write. The small summary is buffered whole, so the error surfaces from
  // the final flush with the "CSV writer error" prefix.
  failingWriter never(0);
  types::Options summary;
  Status st = Format(Background(), one, rules::All, never, summary);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "CSV writer error: disk full");

  // Rows beyond the buffer: the row that cannot be written stops the listing.
  assess::Assessments many;
  // Five hundred rows with 40-byte names overflow the buffer, so rows are written before the end.
  for (int i = 0; i < 500; ++i) {
    many[Sprintf("vm-%03d", i)] = Assessed(VM(std::string(40, 'n')));
  }
  failingWriter once(1);
  st = Format(Background(), many, rules::All, once, summary);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "writing CSV row: disk full");
  // One successful write and one failed one: after the first failure the listing writes nothing
  // more.
  EXPECT_EQ(once.calls, 2);
}

// Reads a file with Debian's Python csv module; the rows as a JSON array of arrays.
Result<std::string> readWithPython(const std::string& path) {
  // newline="" makes the reader handle CR and LF inside quoted cells itself, so the embedded
  // "\r\n" must come back intact.
  const std::string cmd =
      "/usr/bin/python3 -c 'import csv,json,sys; "
      "print(json.dumps(list(csv.reader(open(sys.argv[1],newline=\"\",encoding=\"utf-8\")))))' " +
      path;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return Errorf("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A non-zero status from pclose, such as a parse error in Python, becomes an error instead of
  // partial output.
  if (int rc = ::pclose(p); rc != 0) return Errorf("python3 exited with %d", rc);
  return out;
}

TEST_F(CsvReport, AStrictReaderReadsEveryCellBack) {
  // Each name hits one rule: comma, double quote, CR LF, leading space, formula start, invalid
  // byte, a multi-byte character, empty.
  const std::vector<std::string> names = {"a,b",   "q\"uote", "multi\r\nline", " lead",
                                          "=1+1",  "\xFFraw", "\xE2\x80\xA8sep", ""};
  assess::Assessments as;
  for (size_t i = 0; i < names.size(); ++i) as[Sprintf("vm-%d", i)] = Assessed(VM(names[i]));
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / Sprintf("csv_test_%d.csv", ::getpid());
  {
    // Binary mode keeps the "\n" record ends and any CR bytes exactly as formatted.
    std::ofstream f(path, std::ios::binary);
    f << Run(as, false);
  }
  auto rows = readWithPython(path.string());
  // The file is removed before the assertions so a failing check does not leave it behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  std::vector<std::vector<std::string>> got;
  ASSERT_TRUE(FromJSON(*rows, got)) << *rows;
  // One header row plus one per VM. Each has 6 columns, because no journey is scored and so no
  // score column exists.
  ASSERT_EQ(got.size(), names.size() + 1);
  const std::vector<std::string> want = {"a,b",  "q\"uote",          "multi\r\nline",
                                         " lead", "'=1+1",           "\xEF\xBF\xBDraw",
                                         "\xE2\x80\xA8sep", ""};
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(got[i + 1].size(), 6u);
    // Column 1 is Name: the formula gets its apostrophe and the invalid byte becomes U+FFFD.
    EXPECT_EQ(got[i + 1][1], want[i]) << i;
  }
}

}  // namespace
}  // namespace kavet::csv
