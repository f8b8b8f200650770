/*
 * Checks the table report's output byte for byte. The cases cover the totals-only summary, the
 * summary's counting and sorting, the cells of the full listing, and how control characters are
 * replaced and measured. Run formats with the whole catalogue and fails the test on a sink error.
 */
#include "reports/table/table.h"

#include <gtest/gtest.h>

#include "reports/table/styling/styling.h"
#include "reports/testutil_test.h"

namespace kavet::table {
namespace {

using reporttest::Assessed;
using reporttest::Errored;
using reporttest::Matched;
using reporttest::Passed;
using reporttest::VM;

class TableReport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { reporttest::RegisterReports(); }

  static std::string Run(const assess::Assessments& as, bool full) {
    return reporttest::Formatted(Formatter, as, full);
  }
};

TEST_F(TableReport, TotalsAloneWithoutRuleResults) {
  assess::Assessments as = {{"vm-1", Assessed(VM("a"))}, {"vm-2", Assessed(VM("b"))}};
  // The first column is as wide as "Rules evaluated:" (16 columns), so the shorter labels get
  // blanks, and each cell ends with a tab.
  EXPECT_EQ(Run(as, false),
            "VMs assessed:   \t2\t\n"
            "Rules evaluated:\t0\t\n"
            "Errors:         \t0\t\n");
}

TEST_F(TableReport, SummarySortsByLoweredNameAndCountsEveryAsset) {
  const std::string a1 = rules::Journey("A1").Name();
  auto tomcat = std::make_shared<sorvicontracts::TomcatServerMetadata>();
  assess::Assessments as = {
      {"vm-1", Assessed(VM("beta"), {{"A1", assess::NeedsMajorEffort}},
                        {{"A1", {{"A1N-APP-1", Matched()}}}})},
      {"vm-2", Assessed(VM("Alpha"), {{"A1", assess::ExcellentFit}},
                        {{"A1", {{"A1N-APP-1", Passed()}}}})},
      {"vm-3", Assessed(VM("alpha2"), {}, {})},
      {"vm-4", Assessed(VM("alpha"), {{"A1", 9}}, {})},  // a score without a name; same name as vm-2
      {"tc-1", Assessed(tomcat, {}, {{"A5", {{"A5N-APP-1", Errored("x")}, {"A5N-APP-2", Passed()}}}})},
  };
  std::string upperA1 = a1;
  for (char& c : upperA1) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Four VMs (tc-1 is not one), four rule results (one each from vm-1 and vm-2, two from tc-1) and
  // one error. vm-2 and vm-4 both sort as "alpha" and keep asset-ID order. vm-3 has no score and
  // vm-4's score has no name, so both show "N/A". The padding assumes the upper-cased journey
  // header is the widest cell of its column, at least the 18 columns of "Needs major effort".
  const std::string want =
      "VMs assessed:   \t4\t\n"
      "Rules evaluated:\t4\t\n"
      "Errors:         \t1\t\n"
      "\n"
      "ID  \tVM NAME\tPLATFORM VM ID\tOS\t" + upperA1 + "\t\n"
      "vm-2\tAlpha  \t              \t  \t" + styling::DisplayText("Excellent fit") +
      std::string(upperA1.size() - 13, ' ') + "\t\n"
      "vm-4\talpha  \t              \t  \tN/A" + std::string(upperA1.size() - 3, ' ') + "\t\n"
      "vm-3\talpha2 \t              \t  \tN/A" + std::string(upperA1.size() - 3, ' ') + "\t\n"
      "vm-1\tbeta   \t              \t  \tNeeds major effort" +
      std::string(upperA1.size() - 18, ' ') + "\t\n";
  EXPECT_EQ(Run(as, false), want);
}

TEST_F(TableReport, FullListsPassFailAndError) {
  const rules::RuleID id = rules::All.begin()->first;
  const rules::Rule& rule = rules::All.begin()->second;
  assess::RuleResult both = Matched({"e1", "e2"});
  both.Error = "boom";
  const std::string fail = std::next(rules::All.begin())->first;
  const std::string err = std::next(rules::All.begin(), 2)->first;
  assess::Assessments as = {
      {"vm-1", Assessed(VM("web"), {{rule.Journey}},
                        {{rule.Journey, {{id, Passed()}, {fail, Matched({"e1", "e2"})},
                                         {err, both}}}})},
  };
  const std::string out = Run(as, true);
  std::vector<std::string> lines;
  // Cuts at each newline; the output ends in one, so there is no empty last piece.
  for (size_t p = 0, nl; (nl = out.find('\n', p)) != std::string::npos; p = nl + 1) {
    lines.push_back(out.substr(p, nl - p));
  }
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_EQ(lines[0].rfind("ASSET ID\tASSET NAME\tASSET TYPE\tRULE ID", 0), 0u) << lines[0];
  auto cells = [](const std::string& line) {
    std::vector<std::string> c;
    for (size_t p = 0, t; (t = line.find('\t', p)) != std::string::npos; p = t + 1) {
      std::string cell = line.substr(p, t - p);
      // Drops the padding blanks, so cells compare by their text alone.
      cell.erase(cell.find_last_not_of(' ') + 1);
      c.push_back(cell);
    }
    return c;
  };
  // Ten cells, since every cell, the last one too, is followed by a tab.
  ASSERT_EQ(cells(lines[1]).size(), 10u);
  std::vector<std::string> results;
  // Cell 7 is the Result and cell 9 the Evidence. The third result is matched but errored, so it
  // shows as "Error" and still lists its evidence.
  for (size_t i = 1; i < 4; ++i) results.push_back(cells(lines[i])[7] + "|" + cells(lines[i])[9]);
  EXPECT_EQ(results, (std::vector<std::string>{"Pass|", "Fail|e1; e2", "Error|e1; e2"}));
  // Every line has the same layout: the tabs line up.
  for (const std::string& l : lines) EXPECT_EQ(l.size(), lines[0].size()) << l;
}

TEST_F(TableReport, ControlCharactersShowAsReplacement) {
  // The UTF-8 bytes of U+FFFD, which DisplayText writes for each control character.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\tb", "a" + r + "b"},
      {"\x1B[31mred", r + "[31mred"},
      {"del\x7F", "del" + r},
      {"nel\xC2\x85", "nel" + r},
      {"\xC2\xA0" "nbsp", "\xC2\xA0" "nbsp"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  // Tab and ESC are C0 and 0x7F is DEL; the two-byte sequence after "nel" is a C1 code point. All
  // of these are replaced, while the no-break space, just above C1, and the accented letter are
  // kept.
  for (const Case& c : cases) EXPECT_EQ(styling::DisplayText(c.in), c.out) << Quote(c.in);

  // In a table the cell keeps its column: width counts code points.
  styling::TableWriter t;
  styling::ApplyTableStyle(t, styling::TableStyle::NoBorders);
  t.SetHeader({"name", "x"});
  t.Append({"a\tb", "1"});
  t.Append({"caf\xC3\xA9", "2"});
  types::StringWriter out;
  ASSERT_TRUE(t.Render(out));
  // "a\tb" is three code points, one blank short of the header's four. "caf\xC3\xA9" is five bytes
  // but four code points, so it takes no blank.
  EXPECT_EQ(out.View(), "NAME\tX\t\na" + r + "b \t1\t\ncaf\xC3\xA9\t2\t\n");
}

}  // namespace
}  // namespace kavet::table
