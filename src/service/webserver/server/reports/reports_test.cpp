/*
 * Tests drive GenerateReport and reportFilename against a real store in a temporary folder, with a
 * fake assessor and formatter whose answers each case sets. Each test checks the stored record
 * (status, file name, error text), the single closing log line, the analytics events, and the
 * files left on disk with their modes. Log lines and events are caught through a context built
 * from `lines` and `rec`. When either is replaced, the context must be rebuilt too. The race tests
 * start claimers and whole jobs with Go and wait on a WaitGroup before comparing names and file
 * contents.
 */
#include "service/webserver/server/reports/reports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/waitgroup.h"
#include "base/task.h"
#include "examples/examples.h"
#include "service/components.h"
#include "service/webserver/server/reports/testutil_test.h"

namespace kavet::reportjob {
namespace {

namespace fs = std::filesystem;
using reportjobtest::FakeAssesor;
using reportjobtest::FakeFormatter;
using reportjobtest::Lines;
using reportjobtest::TestStore;

// Each test gets a fresh fixture: its own store folder, log mirror, recording collector and fakes,
// so files and records never carry over between tests.
class ReportJob : public ::testing::Test {
 public:
  static void SetUpTestSuite() { service::RegisterComponents(); }

  // A stored "IN_PROGRESS" record of the type; its creation date is the store's.
  std::string NewRecord(const std::string& type) {
    reports::Report r;
    // IDs come from n_ ("r1", "r2", ...), so every record made in one test is distinct; the type
    // is stored as given, unknown ones such as "OTHER" included.
    r.ID = "r" + std::to_string(++n_);
    r.Name = "n";
    r.ReportType = type;
    r.ReportStatus = reports::kStatusInProgress;
    // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT; the id
    // is returned even when storing failed.
    EXPECT_TRUE(store.db().UpsertReport(Background(), r).has_value());
    return r.ID;
  }
  reports::Report Stored(const std::string& id) {
    auto r = store.db().GetReport(Background(), id);
    EXPECT_TRUE(r.has_value());
    // A miss yields an empty Report, so later expectations fail instead of dereferencing an empty
    // result.
    return r ? *r : reports::Report{};
  }
  std::string DateOf(const std::string& id) {
    // Dereferences CreatedAt, so the store must have set it on upsert; the layout gives the
    // year-month-day form used in file names, e.g. 2024-03-07.
    return FormatLayout(*Stored(id).CreatedAt, "2006-01-02");
  }
  static assess::Assessments TwoVMs() {
    // The vms event's total of 2 in the metrics test shows this example holds two VMs.
    auto a = examples::generateRandomExample(Background(), 2, 7, {});
    EXPECT_TRUE(a.has_value());
    return a ? *a : assess::Assessments{};
  }
  // The categorized_error value of every action_error event, in order; empty when the job only
  // succeeded.
  std::vector<std::string> Categories() {
    std::vector<std::string> out;
    for (const van4::Event& e : rec->Events()) {
      if (e.Name != "action_error") continue;
      for (const auto& [k, v] : e.Params) {
        if (k == "categorized_error") out.push_back(std::get<std::string>(v));
      }
    }
    return out;
  }
  // Only the job's closing lines; every job is expected to log exactly one of them.
  std::vector<std::string> Closing() {
    std::vector<std::string> out;
    for (const std::string& l : lines->Get()) {
      if (l.starts_with("Failed to generate report") ||
          l.starts_with("Finished generating report successfully")) {
        out.push_back(l);
      }
    }
    return out;
  }

  TestStore store;
  // Replaced per case in the tables; ctx below holds the old pointers until it is rebuilt from the
  // new ones.
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::shared_ptr<van4::RecordingCollector> rec = std::make_shared<van4::RecordingCollector>();
  Context ctx = reportjobtest::TestContext(lines, rec);
  FakeAssesor assesor;
  FakeFormatter formatter;
  int n_ = 0;
};

// Every case must fail GenerateReport. Each failure leaves one "Failed..." closing line, the
// listed categories, a FAILED record with no file name and the stored error text, and no file in
// the objects folder.
TEST_F(ReportJob, reportjobFailureTable) {
  ASSERT_TRUE(store.ok());
  struct Case {
    std::string name;
    std::function<void(ReportJob&, std::string& objects)> setup;
    std::string wantError;  // stored ReportCreationError; "" with noRecord
    std::vector<std::string> wantCategories;
    bool wantFile = false;  // a file in the objects folder
    bool noRecord = false;
  } cases[] = {
      {"record missing", [](ReportJob&, std::string&) {}, "", {}, false, true},
      {"assessment fails",
       [](ReportJob& t, std::string&) { t.assesor.answer = NewError("store is gone"); },
       "store is gone", {"AssessmentFailure"}},
      {"no assessments", [](ReportJob& t, std::string&) { t.assesor.answer = assess::Assessments{}; },
       "no servers were collected yet, cannot generate report", {"NoAssetsToAssess"}},
      {"objects path cannot be created",
       [](ReportJob& t, std::string& objects) {
         t.assesor.answer = TwoVMs();
         // A plain file named "plain" makes creating "plain/files" fail; its text depends on the
         // folder, so it is compared below rather than through wantError.
         std::ofstream(t.store.dir() + "/plain") << "x";
         objects = t.store.dir() + "/plain/files";
       },
       "", {}},
      {"formatter fails",
       [](ReportJob& t, std::string&) {
         t.assesor.answer = TwoVMs();
         // The formatter writes "half" before failing, so the job has a partly written file to
         // remove.
         t.formatter.body = "half";
         t.formatter.err = NewError("disk full");
       },
       "disk full", {"ReportGenerationFailure"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the objects folder lets anyFile see only this case's files.
    fs::remove_all(store.objectsPath());
    lines = std::make_shared<Lines>();
    rec = std::make_shared<van4::RecordingCollector>();
    // Rebuilt because lines and rec were just replaced; the old context would still log into the
    // previous case's mirror.
    ctx = reportjobtest::TestContext(lines, rec);
    formatter.err.reset();
    formatter.body = "report";
    std::string objects = store.objectsPath();
    c.setup(*this, objects);
    std::string id = c.noRecord ? "no-such-report" : NewRecord(reports::kTypeCSV);

    auto got = GenerateReport(ctx, store.db(), assesor, formatter, false, objects, id);
    ASSERT_FALSE(got.has_value());
    // Exactly one closing line even when the record is missing.
    ASSERT_EQ(Closing().size(), 1u);
    EXPECT_TRUE(Closing()[0].starts_with("Failed to generate report ["));
    EXPECT_EQ(Categories(), c.wantCategories);
    if (c.noRecord) {
      EXPECT_FALSE(store.db().GetReport(Background(), id).has_value());
      continue;
    }
    reports::Report r = Stored(id);
    EXPECT_EQ(r.ReportStatus, reports::kStatusFailed);
    EXPECT_EQ(r.FileName, "");
    if (c.name == "objects path cannot be created") {
      // The first element that is no folder, as the system names it.
      EXPECT_EQ(r.ReportCreationError, "mkdir " + store.dir() + "/plain: Not a directory");
    } else {
      EXPECT_EQ(r.ReportCreationError, c.wantError);
    }
    EXPECT_EQ(Closing()[0], "Failed to generate report [" + r.ReportCreationError + "]");
    // False when the folder does not exist or is empty; every case wants false.
    bool anyFile = fs::exists(store.objectsPath()) && !fs::is_empty(store.objectsPath());
    EXPECT_EQ(anyFile, c.wantFile);
    if (c.name == "formatter fails") {
      // The partly written file is gone, so the next report of the day takes the first name.
      formatter.err.reset();
      std::string next = NewRecord(reports::kTypeCSV);
      // With the partial file removed, the base name without a number is free again.
      ASSERT_TRUE(GenerateReport(ctx, store.db(), assesor, formatter, false, objects, next));
      EXPECT_EQ(Stored(next).FileName, "TRV_Assessment_report_" + DateOf(next) + ".csv");
    }
  }
}

// Three CSV jobs on one day take the base name, then _1, then _2; every other type has a base name
// of its own, and "OTHER" falls back to a full HTML report.
TEST_F(ReportJob, reportjobCompletesWithTheNameSequence) {
  ASSERT_TRUE(store.ok());
  assesor.answer = TwoVMs();
  struct Case {
    std::string type;
    std::string want;  // %s: the date
    std::string format;
    bool full;
  } cases[] = {
      {"CSV", "TRV_Assessment_report_%s.csv", "csv", true},
      {"CSV", "TRV_Assessment_report_%s_1.csv", "csv", true},
      {"CSV", "TRV_Assessment_report_%s_2.csv", "csv", true},
      {"HTML", "TRV_Assessment_report_full_%s.html", "html", true},
      {"SUMMARY_HTML", "TRV_Assessment_report_summary_%s.html", "html", false},
      {"JSON", "TRV_Assessment_report_%s.json", "json", true},
      {"XLSX", "TRV_Assessment_report_%s.xlsx", "xlsx", true},
      {"OTHER", "TRV_Assessment_report_%s.html", "html", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    lines = std::make_shared<Lines>();
    // Only the log mirror is renewed; rec is kept, so the Categories check after the loop covers
    // all eight jobs.
    ctx = reportjobtest::TestContext(lines, rec);
    std::string id = NewRecord(c.type);
    auto got =
        GenerateReport(ctx, store.db(), assesor, formatter, false, store.objectsPath(), id);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    std::string name = Sprintf(c.want, DateOf(id));
    EXPECT_EQ(*got, store.objectsPath() + "/" + name);
    reports::Report r = Stored(id);
    EXPECT_EQ(r.ReportStatus, reports::kStatusCompleted);
    EXPECT_EQ(r.FileName, name);
    EXPECT_EQ(testtools::ReadAll(*got), "report");
    struct stat st {};
    ASSERT_EQ(::stat(got->c_str(), &st), 0);
    // No permission bits for others on the written file.
    EXPECT_EQ(st.st_mode & 0007, 0u) << "no access for others";
    EXPECT_EQ(Closing().size(), 1u);
    EXPECT_TRUE(Closing()[0].starts_with("Finished generating report successfully"));
    const FakeFormatter::Call call = formatter.Calls().back();
    EXPECT_EQ(call.format, c.format);
    EXPECT_EQ(call.full, c.full);
    EXPECT_EQ(call.targetPlatform, "all");
    EXPECT_FALSE(call.toolVersion.empty());
    // The formatter receives every rule of the catalogue, whatever the type.
    EXPECT_EQ(call.rules, rules::All.size()) << "the whole catalogue";
  }
  struct stat st {};
  ASSERT_EQ(::stat(store.objectsPath().c_str(), &st), 0);
  // The folder's mode must lie within 0750: 0750 passes, 0755 fails because 0005 is left.
  EXPECT_EQ(st.st_mode & 0777 & ~0750u, 0u);
  EXPECT_TRUE(Categories().empty());
}

TEST_F(ReportJob, reportjobExampleOverAnEmptyStore) {
  ASSERT_TRUE(store.ok());
  // With example set, the assessor must not be asked; had it been, this error would fail the job.
  assesor.answer = NewError("must not be called");
  std::string id = NewRecord(reports::kTypeCSV);
  auto got = GenerateReport(ctx, store.db(), assesor, formatter, true, store.objectsPath(), id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Stored(id).ReportStatus, reports::kStatusCompleted);
  ASSERT_EQ(formatter.Calls().size(), 1u);
  EXPECT_GT(formatter.Calls()[0].assessments, 10u) << "ten VMs and what they carry";
}

// Step 8: the usage metrics of the assessments are stored and sent before the file is written,
// for an example report too, and a formatter that fails afterwards does not undo them.
TEST_F(ReportJob, reportjobCollectsUsageMetricsBeforeTheFile) {
  ASSERT_TRUE(store.ok());
  auto storedVMs = [&] {
    std::vector<std::string> ids;
    // The stored VM IDs are JSON text under this metadata key; a missing key gives an empty list.
    auto v = store.db().Metadata(Background(), "analytics_all_reported_vms_ids_van4");
    if (!v) return ids;
    EXPECT_TRUE(FromJSON(std::string(v->begin(), v->end()), ids));
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto vmsEvents = [&] {
    std::vector<std::pair<int64_t, int64_t>> out;  // vms_count, total_vms
    for (const van4::Event& e : rec->Events()) {
      if (e.Name != "vms") continue;
      // Reads the event's parameters by position: the first as vms_count, the third as total_vms.
      out.emplace_back(std::get<int64_t>(e.Params[0].second), std::get<int64_t>(e.Params[2].second));
    }
    return out;
  };
  std::vector<std::string> seenByFormatter;
  // Snapshots the stored IDs at the moment the formatter runs, so they must have been stored
  // before the file is written.
  formatter.before = [&] { seenByFormatter = storedVMs(); };
  formatter.err = NewError("disk full");
  std::string id = NewRecord(reports::kTypeCSV);
  ASSERT_FALSE(GenerateReport(ctx, store.db(), assesor, formatter, true, store.objectsPath(), id));
  const std::vector<std::string> ten = {"vm-0", "vm-1", "vm-2", "vm-3", "vm-4",
                                        "vm-5", "vm-6", "vm-7", "vm-8", "vm-9"};
  EXPECT_EQ(seenByFormatter, ten);
  // One vms event for the example report: ten VMs counted, ten in total, even though the formatter
  // then failed.
  EXPECT_EQ(vmsEvents(), (std::vector<std::pair<int64_t, int64_t>>{{10, 10}}));

  formatter.err.reset();
  assesor.answer = TwoVMs();
  id = NewRecord(reports::kTypeCSV);
  ASSERT_TRUE(GenerateReport(ctx, store.db(), assesor, formatter, false, store.objectsPath(), id));
  EXPECT_EQ(storedVMs(), ten);
  // The real report adds a second event with 0 and 2 and leaves the stored list of ten unchanged.
  EXPECT_EQ(vmsEvents(), (std::vector<std::pair<int64_t, int64_t>>{{10, 10}, {0, 2}}));
  for (const std::string& l : lines->Get()) EXPECT_FALSE(l.starts_with("Calculating")) << l;
}

// J1: jobs that reach the name choice together never share a file.
TEST_F(ReportJob, reportjobRacingJobsClaimDistinctNames) {
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(fs::create_directories(store.objectsPath()));
  constexpr int kClaimers = 16;
  std::vector<std::string> names(kClaimers);
  {
    WaitGroup wg;
    for (int i = 0; i < kClaimers; ++i) {
      Go("claim", [&, i] {
        // All sixteen claimers ask for the same date and type at once.
        auto c = reportFilename(store.objectsPath(), "2024-03-07", "CSV");
        if (c) {
          names[i] = c->name;
          ::close(c->fd);
        }
      }, wg);
    }
    wg.Wait();
  }
  std::set<std::string> distinct(names.begin(), names.end());
  // Sixteen distinct names including the base and _15: the base name and _1 to _15 when each
  // claimer takes the first free number.
  EXPECT_EQ(distinct.size(), size_t(kClaimers));
  EXPECT_TRUE(distinct.count("TRV_Assessment_report_2024-03-07.csv"));
  EXPECT_TRUE(distinct.count("TRV_Assessment_report_2024-03-07_15.csv"));

  // Two whole jobs of one day and type: each file holds one report.
  assesor.answer = TwoVMs();
  std::string a = NewRecord(reports::kTypeJSON), b = NewRecord(reports::kTypeJSON);
  // The 50 ms pause inside the formatter keeps both jobs writing at the same time.
  formatter.before = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  Result<std::string> pa, pb;
  {
    WaitGroup wg;
    Go("a", [&] { pa = GenerateReport(ctx, store.db(), assesor, formatter, false, store.objectsPath(), a); }, wg);
    Go("b", [&] { pb = GenerateReport(ctx, store.db(), assesor, formatter, false, store.objectsPath(), b); }, wg);
    wg.Wait();
  }
  ASSERT_TRUE(pa.has_value() && pb.has_value());
  EXPECT_NE(*pa, *pb);
  EXPECT_EQ(testtools::ReadAll(*pa), "report");
  EXPECT_EQ(testtools::ReadAll(*pb), "report");
}

TEST(reportjob, reportFilenameWhenEveryNameIsTaken) {
  testtools::TempDir dir;
  // n runs from 0 to 10000: the base name plus _1 to _10000, 10001 files, every name of the
  // scheme.
  for (int n = 0; n <= 10000; ++n) {
    std::string name = n == 0 ? "TRV_Assessment_report_full_2024-03-07.html"
                              : Sprintf("TRV_Assessment_report_full_2024-03-07_%d.html", n);
    std::ofstream(dir.path() + "/" + name);
  }
  auto got = reportFilename(dir.path(), "2024-03-07", "HTML");
  ASSERT_FALSE(got.has_value());
  // The message names the base name of the scheme, not the last number tried.
  EXPECT_EQ(got.error().Message(),
            "cannot find unique filename: TRV_Assessment_report_full_2024-03-07.html");
  // Another variant of the same day is free.
  auto other = reportFilename(dir.path(), "2024-03-07", "SUMMARY_HTML");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->name, "TRV_Assessment_report_summary_2024-03-07.html");
  ::close(other->fd);
}

}  // namespace
}  // namespace kavet::reportjob
