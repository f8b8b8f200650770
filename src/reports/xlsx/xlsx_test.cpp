/*
 * Exercises the xlsx report end to end: each test builds an assessments map with the shared report
 * test helpers, runs Format (or the formatter's own steps) into a string writer, then reopens the
 * bytes as a workbook and compares sheet names and row texts. Helpers turn a sheet into rows of
 * strings, pick catalogue rules by journey and severity, and build child components under a parent
 * asset ID. The suite registers the report formats once before its first test. When an environment
 * variable names a folder, each workbook is also written there, so later reader checks can open
 * the same files.
 */
#include "reports/xlsx/xlsx.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fitassessment/rules/rulesutils/rulesutils.h"
#include "logging/applogger/applogger.h"
#include "reports/testutil_test.h"
#include "reports/xlsx/internal.h"
#include "util/xlsx/sheet_rows_test.h"
#include "util/xlsx/xlsx.h"

namespace kavet::xlsxreport {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using sorvicontracts::AssetID;

// Keeps a workbook for the reader checks that run after these tests (openpyxl, LibreOffice).
void keep(const std::string& name, const std::string& bytes) {
  // Without the variable, or with it empty, nothing is written; otherwise the file is the given
  // name plus .xlsx in that folder, replacing any file of the same name.
  const char* dir = std::getenv("KAVET_XLSX_TEST_OUT");
  if (dir == nullptr || *dir == '\0') return;
  std::ofstream(std::string(dir) + "/" + name + ".xlsx", std::ios::binary) << bytes;
}

Rows rowsOf(const std::string& bytes, std::string_view sheet) {
  return xlsx::testing::SheetRowsOf(bytes, sheet);
}

std::vector<std::string> sheetNames(const std::string& bytes) {
  // A workbook that cannot be opened yields no names rather than an error, so the caller's
  // assertion on the names fails with a visible difference.
  auto wb = xlsx::Workbook::Open(bytes);
  return wb ? (*wb)->SheetNames() : std::vector<std::string>{};
}

// Rows before `from` are skipped, the header by default; a row too short for `col` adds an empty
// string, so the result keeps one entry per row and stays aligned with the rows.
std::vector<std::string> column(const Rows& rows, size_t col, size_t from = 1) {
  std::vector<std::string> out;
  for (size_t i = from; i < rows.size(); ++i) out.push_back(col < rows[i].size() ? rows[i][col] : "");
  return out;
}

types::Options options() {
  types::Options o;
  o.CreatedBy = "admin";
  // The fixed time and offset feed the Contents sheet's report date, which the layout test expects
  // as the wall time 14:05:09 with no offset shown.
  o.CreatedAt = *ParseLayout("2006-01-02T15:04:05Z07:00", "2024-03-07T14:05:09+01:00");
  o.ToolVersion = "1.2.3";
  o.TargetPlatform = "all";
  return o;
}

std::string formatted(const assess::Assessments& as, const Context& ctx = Background()) {
  types::StringWriter out;
  // Uses the full rule catalogue; a failed Format is recorded as a test failure, but the bytes
  // written so far are still returned, so later checks show what is missing.
  Status st = Format(ctx, as, rules::All, out, options());
  EXPECT_TRUE(st) << st.error().Message();
  return out.Take();
}

// The first catalogue rule of `journey` with `severity` (any severity for 0).
rules::RuleID ruleOf(const rules::Journey& journey, rules::Severity severity = 0) {
  // Scans rules::All in its own iteration order, so "first" means first in that map; a severity of
  // 0 matches any rule.
  for (const auto& [id, r] : rules::All) {
    if (r.Journey == journey && (severity == 0 || r.Severity == severity)) return id;
  }
  // With no match the current test fails and an empty ID is returned, which later lookups then do
  // not find.
  ADD_FAILURE() << "no rule of " << journey.String();
  return "";
}

template <class M>
std::shared_ptr<M> component(AssetID parent) {
  // Only the parent link is set here; callers fill the type's own fields before storing the
  // component under an asset ID.
  auto m = std::make_shared<M>();
  m->ParentAssetIDField = std::move(parent);
  return m;
}

// The message of every record the logger passes on.
struct logMirror : applogger::Mirror {
  // Plain and error records both keep only their message text, so a test can compare the full list
  // of messages the report logged.
  void Log(int, const std::string& message, std::span<const applogger::Value>) override {
    messages.push_back(message);
  }
  void LogError(const Error&, const std::string& message,
                std::span<const applogger::Value>) override {
    messages.push_back(message);
  }
  Status Close() override { return Ok(); }
  std::vector<std::string> messages;
};

class XlsxReport : public ::testing::Test {
 protected:
  // Runs once per suite, before the first test, so that Format finds the registered report types.
  static void SetUpTestSuite() { reporttest::RegisterReports(); }
};

TEST_F(XlsxReport, ContentsLayoutWithTheBuiltInJourneys) {
  // The same checks run on an empty assessment map and on one VM with a matched rule, whose
  // journey adds a fifth sheet.
  for (bool empty : {true, false}) {
    assess::Assessments as;
    if (!empty) {
      as["vm-1"] = reporttest::Assessed(reporttest::VM("one"), {},
                                        {{"A5", {{ruleOf("A5"), reporttest::Matched()}}}});
    }
    const std::string wb = formatted(as);
    keep(empty ? "contents-empty" : "contents-one", wb);
    const std::vector<std::string> names = sheetNames(wb);
    std::vector<std::string> want = {"Contents", "VMs", "App Components", "Journeys"};
    // Sheet names are cut to 30 characters, as the Truncate case "sheet name" shows, while the
    // contents link below keeps the full journey name.
    if (!empty) want.push_back("Containerize | Tomcat App Cont");
    ASSERT_EQ(names, want);

    const Rows c = rowsOf(wb, "Contents");
    // The fixed row indices below depend on the catalogue holding exactly 12 journeys; another
    // count moves every later row.
    ASSERT_EQ(rules::AllJourneys.size(), 12u);
    EXPECT_EQ(c[0], std::vector<std::string>{"Velmora Cloud Platform - Offline Assessment Report"});
    EXPECT_EQ(c[1], (std::vector<std::string>{"Prepared by", "admin"}));
    EXPECT_EQ(c[2], (std::vector<std::string>{"Report date", "2024-03-07 14:05:09"}));
    EXPECT_EQ(c[3], (std::vector<std::string>{"Trevanta discovery client version", "1.2.3"}));
    EXPECT_EQ(c[4], (std::vector<std::string>{"Analysis Scope", "all"}));
    EXPECT_TRUE(c[5].empty());
    EXPECT_NE(c[6][0].find("\u201cinsufficient data\u201d"), std::string::npos);
    EXPECT_NE(c[6][0].find(" \n"), std::string::npos);
    EXPECT_EQ(c[8][0], "Modernization journeys");
    EXPECT_EQ(c[10][0], "Containerize | WebSphere App Container");
    EXPECT_EQ(c[10][2], rules::Journey("A10").Description());
    EXPECT_EQ(c[21][0], "Shift | Wyndra");
    EXPECT_EQ(c[23][2], "About Harbrel | Velmora Cloud");
    EXPECT_EQ(c[24][2], "Trevanta discovery client overview");
    EXPECT_EQ(c[26][0], "Table of contents");
    // Rows 29 on: one link per sheet after "Contents", then the closing row.
    std::vector<std::string> links, descriptions;
    // Link rows start at index 28, one per sheet after Contents: three rows (28 to 30) for the
    // empty map, four with the rule sheet.
    for (size_t r = 28; r < 28 + names.size() - 1; ++r) {
      links.push_back(c[r][0]);
      descriptions.push_back(c[r][2]);
    }
    std::vector<std::string> wantLinks = {"VMs", "App Components", "Journeys"};
    std::vector<std::string> wantDesc = {"list of all VM assets", "list of all app component assets",
                                         "information on assets and their fit journeys"};
    if (!empty) {
      wantLinks.push_back("Containerize | Tomcat App Container");
      wantDesc.push_back("assessment result");
    }
    EXPECT_EQ(links, wantLinks);
    EXPECT_EQ(descriptions, wantDesc);
    // 28 fixed rows, plus one link per sheet after Contents, plus the closing row, gives 28 +
    // names.size().
    ASSERT_EQ(c.size(), 28 + names.size());
    EXPECT_EQ(c.back()[0], "");

    for (const char* sheet : {"VMs", "App Components", "Journeys"}) {
      // Each list sheet has a header row; the one VM adds a data row to VMs and Journeys, while
      // App Components keeps only its header because the VM has no components.
      EXPECT_EQ(rowsOf(wb, sheet).size(), empty ? 1u : (std::string(sheet) == "App Components" ? 1u : 2u))
          << sheet;
    }
  }
}

TEST_F(XlsxReport, Truncate) {
  // The same letter twice: 2 bytes composed, 3 bytes decomposed.
  const std::string e = "\xc3\xa9";           // é, composed
  const std::string decomposed = "e\xcc\x81";  // e + combining acute
  struct Case {
    std::string name;
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"at the limit", std::string(6553, 'a'), 6553, std::string(6553, 'a')},
      {"one over", std::string(6554, 'a'), 6553, std::string(6553, 'a')},
      {"character across the limit", std::string(6552, 'a') + e + "b", 6553,
       std::string(6552, 'a')},
      {"decomposed text that fits once composed", [&] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += decomposed;
         return s;
       }(),
       6553,
       [&] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += e;
         return s;
       }()},
      {"short decomposed text is not normalized", decomposed, 30, decomposed},
      {"sheet name", "Containerize | Tomcat App Container", 30, "Containerize | Tomcat App Cont"},
      {"invalid UTF-8 past the limit", std::string(10, 'a') + "\xff", 10, std::string(10, 'a')},
  };
  // Limits count bytes: 6553 'a's pass whole; a 2-byte letter starting at byte 6553 is dropped
  // whole rather than split; 3000 decomposed letters (9000 bytes) come back composed as 6000 bytes
  // that fit; short decomposed text under the limit is returned unchanged; the invalid byte past
  // the limit is cut off.
  for (const Case& c : cases) EXPECT_EQ(truncate(c.in, c.limit), c.want) << c.name;
}

TEST_F(XlsxReport, GroupsAndRowOrder) {
  using namespace sorvicontracts;
  // A severity-5 A1 rule gives a-vm a no-fit A1 journey, while a passed A1 rule gives 1-vm a
  // fitting one; b-vm has no journeys at all.
  const rules::RuleID noFitA1 = ruleOf("A1", 5);
  const rules::RuleID anyC1 = ruleOf("C1");
  const rules::RuleID anyA1 = ruleOf("A1");
  assess::Assessments as;
  as["b-vm"] = reporttest::Assessed(reporttest::VM("beta"));
  as["1-vm"] = reporttest::Assessed(reporttest::VM("one"), {},
                                    {{"A1", {{anyA1, reporttest::Passed()}}}});
  as["a-vm"] = reporttest::Assessed(reporttest::VM("alpha"), {},
                                    {{"A1", {{noFitA1, reporttest::Matched()}}},
                                     {"C1", {{anyC1, reporttest::Passed()}}}});
  auto sw = component<InstalledSoftwareMetadata>("1-vm");
  sw->Name = "tool";
  sw->Version = *semver::NewVersion("1.2");
  sw->InstallPath = "/opt/tool";
  as["sw"] = reporttest::Assessed(sw);
  auto ts1 = component<TomcatServerMetadata>("a-vm");
  ts1->Directory = "/opt/t1";
  ts1->Version = *semver::NewVersion("9.0.1");
  as["ts-1"] = reporttest::Assessed(ts1);
  auto ts2 = component<TomcatServerMetadata>("a-vm");
  ts2->Directory = "/opt/t2";
  as["ts-2"] = reporttest::Assessed(ts2);
  // Two apps under ts-1 are inserted as app-z then app-b, and the expected rows list app-b first,
  // so rows with the same parent are ordered by asset ID rather than by insertion.
  for (auto [id, parent] : {std::pair{"app-z", "ts-1"}, {"app-a", "ts-2"}, {"app-b", "ts-1"}}) {
    auto app = component<TomcatAppMetadata>(parent);
    app->Path = std::string("/") + id;
    as[id] = reporttest::Assessed(app);
  }
  auto vh = component<ApacheVirtualHostMetadata>("a-vm");
  vh->DocumentRoot = "/var/www";
  as["vh"] = reporttest::Assessed(vh);
  auto vc = std::make_shared<VCMetadata>();
  vc->Host = "vc.velmora.internal";
  as["vc-1"] = reporttest::Assessed(vc);
  auto esx = component<ESXMetadata>("vc-1");
  as["esx-1"] = reporttest::Assessed(esx);
  // The app under the ESX host and the one whose parent does not exist appear in none of the App
  // Components rows below.
  as["under-esx"] = reporttest::Assessed(component<TomcatAppMetadata>("esx-1"));
  as["orphan"] = reporttest::Assessed(component<TomcatAppMetadata>("ts-missing"));

  const std::string wb = formatted(as);
  keep("groups", wb);
  const Rows vms = rowsOf(wb, "VMs");
  // Only the three VMs are listed, sorted by asset ID; the vCenter and ESX assets get no row.
  EXPECT_EQ(column(vms, 0), (std::vector<std::string>{"1-vm", "a-vm", "b-vm"}));
  // b-vm has no journey results, so both of its flags read N/A rather than false.
  EXPECT_EQ(column(vms, 7), (std::vector<std::string>{"true", "true", "N/A"})) << "Can Be Migrated";
  EXPECT_EQ(column(vms, 8), (std::vector<std::string>{"true", "false", "N/A"}))
      << "Can Be Containerized";

  const Rows swc = rowsOf(wb, "App Components");
  // Rows are ordered by VM, then parent, then asset ID. A version of "1.2" is shown as 1.2.0, a
  // Tomcat server without a version gets an empty cell where types without versions get N/A, and
  // the virtual host's path gains a leading colon; the virtual host and Tomcat app rows have no
  // Running cell.
  const Rows want = {
      {"VM Asset ID", "Parent Asset ID", "Asset ID", "Asset Name", "Asset Type",
       "Can Be Containerized", "Version", "Path", "Running"},
      {"1-vm", "1-vm", "sw", "tool", "InstalledSoftware", "N/A", "1.2.0", "/opt/tool", "false"},
      {"a-vm", "a-vm", "ts-1", "/opt/t1", "TomcatServer", "N/A", "9.0.1", "/opt/t1", "true"},
      {"a-vm", "a-vm", "ts-2", "/opt/t2", "TomcatServer", "N/A", "", "/opt/t2", "true"},
      {"a-vm", "a-vm", "vh", "/var/www", "ApacheVirtualHost", "N/A", "N/A", ":/var/www"},
      {"a-vm", "ts-1", "app-b", "/app-b", "TomcatApp", "N/A", "N/A", "/app-b"},
      {"a-vm", "ts-1", "app-z", "/app-z", "TomcatApp", "N/A", "N/A", "/app-z"},
      {"a-vm", "ts-2", "app-a", "/app-a", "TomcatApp", "N/A", "N/A", "/app-a"},
  };
  EXPECT_EQ(swc, want);

  const Rows journeys = rowsOf(wb, "Journeys");
  // a-vm appears twice, once per journey result; b-vm, with none, has no row.
  EXPECT_EQ(column(journeys, 0), (std::vector<std::string>{"1-vm", "a-vm", "a-vm"}));
  EXPECT_EQ(journeys[2], (std::vector<std::string>{"a-vm", "alpha", "VM", "Shift | Halvex VM",
                                                  "0 - Excellent fit"}));
  // a-vm's passed C1 journey comes first with the best fit; its A1 journey, holding the severity-5
  // match, follows with the no-fit label.
  EXPECT_EQ(journeys[3][4], "5 - No fit");
}

TEST_F(XlsxReport, RuleRowsAndJourneySheets) {
  // Fixed catalogue IDs; all but app3 are asserted present, and app3 only passes, so it never
  // reaches the rule sheet.
  const rules::RuleID fit = "A1N-FIT-1";
  const rules::RuleID app2 = "A1L-APP-2";
  const rules::RuleID app3 = "A1L-APP-3";
  const rules::RuleID net1 = "A1L-NET-1";
  ASSERT_TRUE(rules::All.contains(fit) && rules::All.contains(app2) && rules::All.contains(net1));
  assess::Assessments as;
  // Of the A1 results, the passed one gives no row, while the matched, the errored, the unknown ID
  // and net1 each give one; net1 both matches and carries error text, and the sheet shows it as
  // Error.
  as["vm-1"] = reporttest::Assessed(
      reporttest::VM("one"), {},
      {{"A1",
        {{app2, reporttest::Matched({"first", "second"})},
         {app3, reporttest::Passed()},
         {net1, assess::RuleResult{true, "both", {}}},
         {fit, reporttest::Errored("no data")},
         {"A1N-ZZZ-99", reporttest::Matched()}}},
       {"C1", {{ruleOf("C1"), reporttest::Passed()}}}});

  // The mirror is attached as the cloud logger of a logger placed in the context, so every message
  // the formatter logs during this Format call reaches it.
  auto mirror = std::make_shared<logMirror>();
  const applogger::Option logOpts[] = {applogger::WithCloudLogger(mirror)};
  Context ctx = applogger::NewContext(Background(),
                                      applogger::New(filelogger::Handle(), "", {}, logOpts));
  const std::string wb = formatted(as, ctx);
  keep("rules", wb);
  const std::vector<std::string> names = sheetNames(wb);
  // Contents, the three list sheets and one rule sheet for A1 make 5.
  ASSERT_EQ(names.size(), 5u) << "C1 has no failed rule, so no sheet";
  EXPECT_EQ(names[4], "Containerize | QVN and WYN");
  const Rows rows = rowsOf(wb, names[4]);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Asset ID", "Asset Name", "Asset Type", "Rule ID",
                                               "Rule Category", "Tested Feature", "Severity",
                                               "Summary", "Result", "Recommendation", "Evidence",
                                               "Error"}));
  // In the catalogue's rule order, with the unknown rule last.
  EXPECT_EQ(column(rows, 3), (std::vector<std::string>{fit, app2, net1, "N--0"}));
  // Errored rows read Error and matched rows read Fail; the unknown rule has no catalogue entry
  // and shows with the placeholder ID listed above.
  EXPECT_EQ(column(rows, 8), (std::vector<std::string>{"Error", "Fail", "Error", "Fail"}));
  // Evidence items are joined with "; " in their given order.
  EXPECT_EQ(rows[2][10], "first; second");
  EXPECT_EQ(rows[2][6], std::to_string(rules::All.at(app2).Severity));
  EXPECT_EQ(rows[2][4], rules::All.at(app2).Category.Name());
  EXPECT_EQ(rows[1][11], "no data");
  // Each rule row repeats the asset's name, the unknown rule's last row too.
  EXPECT_EQ(rows[4][1], "one");
  // Exactly one message: the unknown rule is logged once, and its row is still written.
  EXPECT_EQ(mirror->messages, std::vector<std::string>{"Rule not found in rules map"});

  const Rows journeys = rowsOf(wb, "Journeys");
  EXPECT_EQ(column(journeys, 3), (std::vector<std::string>{"Shift | Halvex VM",
                                                           "Containerize | QVN and WYN"}));
}

TEST_F(XlsxReport, HostileTextsStayTexts) {
  using namespace sorvicontracts;
  // The name mixes formula-like text, quotes and two invalid UTF-8 bytes; the check below expects
  // each invalid byte to become U+FFFD and everything else kept as plain text.
  auto vm = reporttest::VM("=1+2 \"q\" 'a \xff\xfe");
  vm->OS.Name = "@SUM(A1)\x01\x1c";
  // The 100000-byte evidence item must come back cut to the same 6553-byte limit the Truncate
  // cases use.
  const std::string huge(100000, 'x');
  assess::Assessments as;
  as["vm-1"] = reporttest::Assessed(vm, {}, {{"A1", {{ruleOf("A1"), reporttest::Matched({huge, "+cmd"})}}}});
  const std::string wb = formatted(as);
  keep("hostile", wb);
  const Rows vms = rowsOf(wb, "VMs");
  EXPECT_EQ(vms[1][1], "=1+2 \"q\" 'a \xef\xbf\xbd\xef\xbf\xbd");
  const Rows rules = rowsOf(wb, "Containerize | QVN and WYN");
  EXPECT_EQ(rules[1][10], std::string(6553, 'x'));
}

TEST_F(XlsxReport, LinkFormulasEscapeQuotes) {
  // Double quotes inside either argument are doubled, as spreadsheet formula strings need, and
  // each argument keeps its own outer quotes.
  EXPECT_EQ(hyperlinkFormula("#'it''s'!A1", "say \"hi\""),
            "HYPERLINK(\"#'it''s'!A1\",\"say \"\"hi\"\"\")");

  // A sheet whose name holds an apostrophe and a double quote, through the table of contents.
  const assess::Assessments none;
  const types::Options opts = options();
  // Drives the formatter's steps by hand, in this order: a workbook writer, cell styles, the
  // Contents sheet, a journey sheet, then the table of contents, which links to the sheets made so
  // far.
  xlsxFormatter f(none, rules::All, opts, {});
  auto file = xlsx::WorkbookWriter::New();
  ASSERT_TRUE(file);
  f.file = std::move(*file);
  ASSERT_TRUE(f.createCellStyles());
  ASSERT_TRUE(f.populateContentsSheet());
  ASSERT_TRUE(f.journeySheet("it's \"odd\""));
  ASSERT_TRUE(f.populateContentsTable());
  types::StringWriter out;
  // Finish hands the finished package to the callback, which copies it into the string writer.
  ASSERT_TRUE(f.file->Finish([&out](std::string_view b) { return out.Write(b); }));
  keep("quoted-link", out.View());
  const Rows c = rowsOf(out.View(), "Contents");
  // Index 28 is the first link row; the odd name shows there only if the table of contents took it
  // from the journey sheet just added.
  EXPECT_EQ(c[28][0], "it's \"odd\"") << "the cached text is the link text";
}

// Fails a row write of one sheet from a given row on.
xlsx::WorkbookWriter::Options failing(std::string dir, std::string sheet, int64_t fromRow) {
  xlsx::WorkbookWriter::Options o;
  o.tmpdir = std::move(dir);
  // The hook sees every row write by sheet name and row number and fails each write of the named
  // sheet at or after fromRow, so a case picks which step breaks.
  o.beforeWrite = [sheet, fromRow](const std::string& s, int64_t row) -> Status {
    if (s == sheet && row >= fromRow) return Errorf("injected write failure");
    return Ok();
  };
  return o;
}

TEST_F(XlsxReport, WriteFailuresAreWrappedAndLeaveNoFiles) {
  // mkdtemp needs the trailing XXXXXX and rewrites it in place, hence the writable dir.data().
  std::string dir = ::testing::TempDir() + "xlsxr-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  assess::Assessments as;
  as["vm-1"] = reporttest::Assessed(reporttest::VM("one"), {},
                                    {{"A1", {{ruleOf("A1"), reporttest::Matched()}}}});
  struct Case {
    std::string sheet;
    int64_t row;
    std::string want;
  } cases[] = {
      {"Contents", 27,
       "error generating XLSX report: error populating data: injected write failure"},
      {"Contents", 2, "error generating XLSX report: error creating Contents sheet: injected write failure"},
      {"VMs", 2,
       "error generating XLSX report: error populating data: could not write asset one : injected "
       "write failure"},
      {"Journeys", 2,
       "error generating XLSX report: error populating data: could not write journeys for asset one "
       ": injected write failure"},
      {"Containerize | QVN and WYN", 2,
       "error generating XLSX report: error populating data: could not write journeys for asset one "
       ": could not write rules of asset one : injected write failure"},
  };
  // Contents row 2 fails while that sheet is being created, row 27 only later while the data are
  // filled in, so the two get different wrappers; failures in the asset sheets add the asset's
  // name to the chain.
  for (const Case& c : cases) {
    types::StringWriter out;
    Status st = FormatWithWorkbookOptions(Background(), as, rules::All, out, options(),
                                          failing(dir, c.sheet, c.row));
    ASSERT_FALSE(st) << c.sheet;
    EXPECT_EQ(st.error().Message(), c.want);
    // After every failure the sink must stay empty and the temporary folder empty, so the writer's
    // scratch files are removed on the error path too.
    EXPECT_TRUE(out.View().empty()) << "nothing reaches the sink before the package is whole";
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    // Names starting with a dot, . and .. among them, are not counted.
    size_t entries = 0;
    while (dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
    ::closedir(d);
    EXPECT_EQ(entries, 0u) << c.sheet;
  }
  ::rmdir(dir.c_str());
}

TEST_F(XlsxReport, RowRecordsMatchTheirTitles) {
  // A row record's title list and value list must be the same length, so a new column needs both.
  EXPECT_EQ(titleNames<vmAssetRow>().size(), values(vmAssetRow{}).size());
  EXPECT_EQ(titleNames<journeyRulesRow>()[6].text, "Severity");
  // Severity is written as a number cell, not as text.
  EXPECT_EQ(values(journeyRulesRow{}).at(6).cell.kind, xlsx::Cell::Kind::kNumber);
  EXPECT_FALSE(values(journeyRulesRow{}).at(3).cut) << "rule IDs are never cut";
  // swcAssetRow's eighth value, the path, may be cut, unlike the rule ID checked just above.
  EXPECT_TRUE(values(swcAssetRow{}).at(7).cut);
}

}  // namespace
}  // namespace kavet::xlsxreport
