/*
 * Exercises the reports API both by calling the Server directly and through the gateway router.
 * Each test runs against a test store, a fake formatter, the fake frames exporter below and a real
 * task manager, and SetUp builds a fresh Server for every test. Creating a report only starts a
 * background task, so tests poll GetReport through Finished until the status leaves PROCESSING.
 * The fake exporter's export blocks until its context ends or release is set. That lets tests
 * watch a running export being cancelled by a delete, and lets TearDown end any export still
 * waiting.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/status.h"
#include "jsonarray/lattix/lattix.h"
#include "service/components.h"
#include "service/webserver/api/messages.h"
#include "service/webserver/api/recording_server.h"
#include "service/webserver/api/routes.h"
#include "service/webserver/api/server.h"
#include "service/webserver/gateway/mux.h"
#include "service/webserver/server/exporter/exporter.h"
#include "service/webserver/server/lattixmarshaler/lattixmarshaler.h"
#include "service/webserver/server/reports/testutil_test.h"
#include "service/webserver/taskmanager/taskmanager.h"

namespace kavet::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using reportjobtest::Lines;
using reportjobtest::TestStore;

// An exporter whose set-up makes a real folder; the export runs until its context ends or
// `release` is set.
class FakeExporter final : public exporter::Exporter {
 public:
  FakeExporter() : Exporter(8) {}
  Status SetUpReportState(const Context&, const std::string& objectsPath,
                          dataaccess::InstalledModeDAL&, Report& report) override {
    // With failSetUp set, set-up fails here with kInternal and "no statistics". The frames-export
    // test expects that message as the create's error.
    if (failSetUp) return NewStatusError(StatusCode::kInternal, "no statistics");
    // The folder is named after the report id, so each export gets its own folder under the
    // objects path. DeleteArtifacts later removes it through the report's FramesExportDirPath.
    std::string dir = objectsPath + "/frames_export_" + report.id();
    fs::create_directories(dir);
    // The total of 5 frames is what the frames-export test reads back from the created report's
    // progress.
    report.mutable_frames_export_report_data()->mutable_progress()->set_total_frames(5);
    report.mutable_frames_export_report_data()->set_output_directory_path(dir);
    // The hook runs after the folder exists. The failed-create test uses it to close the database,
    // so the save after set-up fails while the folder is already there.
    if (afterSetUp) afterSetUp();
    return Ok();
  }
  Result<std::string> GenerateFramesExportReport(const Context& ctx, dataaccess::InstalledModeDAL&,
                                                 reports::Report, std::function<void()>) override {
    while (!ctx.IsDone() && !release) std::this_thread::sleep_for(5ms);
    return NewError("stopped");
  }
  void DeleteArtifacts(const Context&, const std::string&, const reports::Report& r) override {
    // Counts calls so tests can check that cleanup ran exactly once for a cancelled or failed
    // export.
    ++deleted;
    fs::remove_all(r.FramesExportDirPath);
  }
  bool failSetUp = false;
  std::function<void()> afterSetUp;
  // Atomic because the test thread sets it while the export task's thread reads it.
  std::atomic<bool> release{false};
  // Atomic because DeleteArtifacts may run on the task thread while the test thread reads the
  // count.
  std::atomic<int> deleted{0};
};

class ReportAPI : public ::testing::Test {
 protected:
  // Registers the service components once for the whole suite, before any test's SetUp builds a
  // Server.
  static void SetUpTestSuite() { service::RegisterComponents(); }
  void SetUp() override {
    ASSERT_TRUE(store.ok());
    // Only the database, objects path, exporter and task manager are given; the other
    // collaborators are null.
    srv = NewServer(&store.db(), nullptr, store.objectsPath(), nullptr, nullptr, exp, tm,
                    nullptr,
                    {[this](ServerConfig& c) {
                      // The formatter is a fixture member, so the shared_ptr gets a no-op deleter.
                      // Without it the Server's copy would free memory the fixture owns.
                      c.Formatter = std::shared_ptr<const Formatter>(&formatter, [](auto*) {});
                    }});
  }
  void TearDown() override {
    // Releasing first lets any FakeExporter loop still running return, so the task manager's
    // shutdown does not wait on it.
    exp->release = true;
    (void)tm->Shutdown(Background());
  }

  // Every report gets the name "n". The example flag defaults to true, which is what lets CSV,
  // JSON and XLSX reports complete without collected servers.
  Result<Report> Create(Report::ReportType type, bool example = true) {
    CreateReportRequest req;
    req.mutable_report()->set_report_type(type);
    req.mutable_report()->set_report_name("n");
    req.set_generate_example_report(example);
    return srv->CreateReport(ctx, req);
  }
  // The report once its task has ended.
  Report Finished(const std::string& id) {
    GetReportRequest get;
    get.set_id(id);
    // At most 500 polls 10ms apart, so about 5 seconds. A failed GetReport also keeps polling; on
    // time-out it records a failure and returns an empty Report.
    for (int i = 0; i < 500; ++i) {
      auto r = srv->GetReport(ctx, get);
      if (r && r->report_status() != Report::PROCESSING) return *r;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "report " << id << " still running";
    return Report();
  }
  Status Delete(std::vector<std::string> ids) {
    DeleteReportsRequest req;
    for (auto& id : ids) req.add_report_ids(id);
    auto r = srv->DeleteReports(ctx, req);
    // Keeps only the error, turning the delete response into a plain Status.
    if (!r) return r.error();
    return Ok();
  }
  // A stored frames-export record of any status.
  void StoreExport(const std::string& id) {
    reports::Report r;
    r.ID = id;
    r.ReportType = reports::kTypeFramesExport;
    r.ReportStatus = reports::kStatusFailed;
    ASSERT_TRUE(store.db().UpsertReport(Background(), r).has_value());
  }

  TestStore store;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  // Log lines written through this context land in lines, which tests query with Has.
  Context ctx = reportjobtest::TestContext(lines, std::make_shared<van4::RecordingCollector>());
  reportjobtest::FakeFormatter formatter;
  std::shared_ptr<FakeExporter> exp = std::make_shared<FakeExporter>();
  std::shared_ptr<taskmanager::TaskManager> tm = std::make_shared<taskmanager::TaskManager>();
  std::shared_ptr<Server> srv;
};

TEST_F(ReportAPI, api_reportsCreateGetList) {
  // An empty request: a full HTML report with an empty name.
  auto created = srv->CreateReport(ctx, CreateReportRequest());
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(created->id().size(), 36u);
  EXPECT_EQ(created->report_status(), Report::PROCESSING);
  // A new report has no create time and no download link until its task completes.
  EXPECT_FALSE(created->has_create_time());
  EXPECT_FALSE(created->has_download_link());
  Report first = Finished(created->id());
  // Nothing was collected: the report failed, and no file was written.
  EXPECT_EQ(first.report_status(), Report::FAILED);
  // The empty request runs with no example data. Nothing was collected, so the task ends FAILED
  // with this error.
  EXPECT_EQ(first.report_creation_error(), "no servers were collected yet, cannot generate report");
  EXPECT_EQ(first.report_type(), Report::HTML);
  EXPECT_EQ(first.report_name(), "");
  EXPECT_TRUE(lines->Has("GenerateReport: Start generating report"));

  auto csv = Create(Report::CSV);
  ASSERT_TRUE(csv.has_value());
  Report done = Finished(csv->id());
  EXPECT_EQ(done.report_status(), Report::COMPLETED);
  ASSERT_TRUE(done.has_download_link());
  EXPECT_TRUE(done.download_link().starts_with("/files/TRV_Assessment_report_"));
  EXPECT_TRUE(done.has_create_time());

  // A second CSV report; then the first one's file goes away by hand.
  Report second = Finished(Create(Report::CSV)->id());
  // download_link minus its first 6 characters is the path under the objects folder. For example,
  // "/files/TRV_Assessment_report_x" becomes "/TRV_Assessment_report_x".
  fs::remove(store.objectsPath() + done.download_link().substr(6));
  auto list = srv->ListReports(ctx, ListReportsRequest());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->reports_size(), 3);
  // The three reports are: index 0 the failed HTML report, index 1 the first CSV report (file
  // removed), index 2 the second CSV report.
  EXPECT_EQ(list->reports(0).id(), created->id()) << "oldest first";
  EXPECT_EQ(list->reports(2).id(), second.id());
  // Listing drops the link of a report whose file no longer exists, though the record stays.
  EXPECT_FALSE(list->reports(1).has_download_link()) << "its file is gone";
  EXPECT_TRUE(list->reports(2).has_download_link());

  GetReportRequest unknown;
  unknown.set_id("no-such-id");
  auto got = srv->GetReport(ctx, unknown);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(CodeOf(got.error()), StatusCode::kNotFound);
}

TEST_F(ReportAPI, api_reportsDelete) {
  Report done = Finished(Create(Report::CSV)->id());
  const std::string file = store.objectsPath() + done.download_link().substr(6);
  ASSERT_TRUE(fs::exists(file));
  // Deleting only unknown IDs still succeeds.
  EXPECT_TRUE(Delete({"no-such-id"}).has_value()) << "unknown IDs are no error";
  EXPECT_TRUE(Delete({done.id(), "no-such-id"}).has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(srv->ListReports(ctx, ListReportsRequest())->reports_size(), 0);

  // A file removed by hand: the record goes, with the line.
  Report gone = Finished(Create(Report::JSON)->id());
  fs::remove(store.objectsPath() + gone.download_link().substr(6));
  EXPECT_TRUE(Delete({gone.id()}).has_value());
  // When the file is already gone, delete logs this line and still removes the record.
  EXPECT_TRUE(lines->Has("DeleteReports: Report file not found, deleting report"));
  EXPECT_EQ(srv->ListReports(ctx, ListReportsRequest())->reports_size(), 0);

  // A file that cannot be removed (a folder in its place): the record stays.
  Report stuck = Finished(Create(Report::JSON)->id());
  const std::string path = store.objectsPath() + stuck.download_link().substr(6);
  fs::remove(path);
  // A non-empty folder at the file's path makes the removal fail. Delete then reports kInternal
  // with a generic message and keeps the record.
  fs::create_directories(path + "/inside");
  Status st = Delete({stuck.id()});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(CodeOf(st.error()), StatusCode::kInternal);
  EXPECT_EQ(st.error().Message(),
            "failed to delete some report files, please check the logs for more information");
  EXPECT_EQ(srv->ListReports(ctx, ListReportsRequest())->reports_size(), 1);
}

// J2: a report deleted while its job runs loses the file the job finished meanwhile.
TEST_F(ReportAPI, api_reportsDeleteWaitsForTheJobAndRemovesItsFile) {
  std::atomic<bool> started{false};
  // The hook marks that the job has started, then holds it for 200ms, so the delete below arrives
  // while the job is still running.
  formatter.before = [&] {
    started = true;
    std::this_thread::sleep_for(200ms);
  };
  auto created = Create(Report::XLSX);
  ASSERT_TRUE(created.has_value());
  while (!started) std::this_thread::sleep_for(1ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Delete({created->id()}).has_value());
  // Taking at least 100ms shows that Delete waited for the running job before removing anything.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms) << "waited for the job";
  // The objects folder being empty shows the file the job wrote after the delete began was removed
  // too.
  EXPECT_TRUE(fs::is_empty(store.objectsPath())) << "the job's file went with its record";
  EXPECT_EQ(srv->ListReports(ctx, ListReportsRequest())->reports_size(), 0);
}

TEST_F(ReportAPI, api_reportsFramesExportRules) {
  // The quota counts export reports of any status.
  StoreExport("e1");
  StoreExport("e2");
  StoreExport("e3");
  auto refused = Create(Report::FRAMES_EXPORT);
  ASSERT_FALSE(refused.has_value());
  // The three failed records already reach the limit of 3, so status does not matter for the
  // quota.
  EXPECT_EQ(CodeOf(refused.error()), StatusCode::kResourceExhausted);
  EXPECT_EQ(refused.error().Message(), "the number of export reports has reached the limit of 3");
  ASSERT_TRUE(Delete({"e3"}).has_value());

  // One export at a time; its set-up filled the export data.
  auto running = Create(Report::FRAMES_EXPORT);
  ASSERT_TRUE(running.has_value()) << running.error().Message();
  EXPECT_EQ(running->frames_export_report_data().progress().total_frames(), 5);
  // e2 goes so that only e1 and the running export are stored. With e2 kept there would be 3, and
  // the next refusal would come from the quota instead of the one-running-export rule.
  Delete({"e2"}).value();
  auto second = Create(Report::FRAMES_EXPORT);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(CodeOf(second.error()), StatusCode::kFailedPrecondition);
  EXPECT_EQ(second.error().Message(), "a frames export report is already running");

  // Deleting the running export cancels it, waits, and removes its folder and record.
  const std::string dir = running->frames_export_report_data().output_directory_path();
  ASSERT_TRUE(fs::exists(dir));
  // Deleting the running export cancels its context, so the fake export loop returns. Delete waits
  // for it, then cleanup removes the folder.
  ASSERT_TRUE(Delete({running->id()}).has_value());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(exp->deleted.load(), 1);

  // A failed set-up answers its error and leaves the mark free.
  exp->failSetUp = true;
  auto failed = Create(Report::FRAMES_EXPORT);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "no statistics");
  exp->failSetUp = false;
  // Now only e1 is stored, so neither the quota nor a leftover running mark blocks this create.
  auto next = Create(Report::FRAMES_EXPORT);
  EXPECT_TRUE(next.has_value()) << "the mark was freed";
}

// J3: a create that fails after the export's set-up removes the new folder and frees the mark.
TEST_F(ReportAPI, api_reportsFailedCreateRemovesTheExportFolder) {
  std::string dir;
  // Closing the database after set-up makes the later save fail with kInternal. The test then
  // checks that DeleteArtifacts ran once and the objects folder holds nothing.
  exp->afterSetUp = [&] { store.db().Close(Background()); };
  auto failed = Create(Report::FRAMES_EXPORT);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(CodeOf(failed.error()), StatusCode::kInternal);
  EXPECT_EQ(exp->deleted.load(), 1);
  EXPECT_TRUE(!fs::exists(store.objectsPath()) || fs::is_empty(store.objectsPath()));
  // The database must be reopened before the next create can store its record.
  ASSERT_TRUE(store.db().Open(Background()).has_value());
  exp->afterSetUp = nullptr;
  EXPECT_TRUE(Create(Report::FRAMES_EXPORT).has_value()) << "the mark was freed";
}

// The report routes through the real router over the real API server.
TEST_F(ReportAPI, api_reportsRoutes) {
  // The lattix marshaler is registered for "*", so every content type is encoded as positional
  // JSON arrays.
  auto mux = std::make_shared<gateway::ServeMux>(std::vector<gateway::ServeMuxOption>{
      gateway::WithMarshalerOption(
          "*", lattixmarshaler::NewLattixMarshaler(lattix::NewLattixEncoder()))});
  ASSERT_TRUE(RegisterKavetServiceHandlerServer(Context(), *mux, srv));
  // Builds a request and serves it through the mux. If the request cannot be built, the returned
  // recorder is left unwritten.
  auto Do = [&](const std::string& method, const std::string& target, const std::string& body) {
    ResponseRecorder w;
    Result<http::Request> r = NewRequest(method, target, {}, body);
    EXPECT_TRUE(r.has_value());
    if (r) mux->ServeHTTP(w, *r);
    return w;
  };
  // An empty body is refused with 400. The body carries code 3, the same number as
  // kInvalidArgument in the gRPC code list, and the message.
  ResponseRecorder empty = Do("POST", "/reports", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"([3,"message should not be empty"])");
  EXPECT_EQ(Do("GET", "/reports/no-such", "").status, 404);
  EXPECT_TRUE(Do("GET", "/reports/no-such", "").body.starts_with("[5,"));
  // The list route answers only POST, so a GET is 501.
  EXPECT_EQ(Do("GET", "/reports:list", "").status, 501);

  // The body is positional: a report with null id, name "n" and type 3, then true for the example
  // flag.
  ResponseRecorder created = Do("POST", "/reports", R"([[null,"n",3],true])");
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.header.Get("Content-Type"), "application/json+protobuf");
  Report r;
  ASSERT_TRUE(lattix::NewLattixEncoder().Unmarshal(created.body, &r).has_value()) << created.body;
  EXPECT_EQ(r.report_status(), Report::PROCESSING);
  Finished(r.id());
  EXPECT_EQ(Do("POST", "/reports:list", "[]").status, 200);
  EXPECT_EQ(Do("POST", "/reports:delete", "[[\"" + r.id() + "\"]]").body, "[]");

  StoreExport("e1");
  StoreExport("e2");
  StoreExport("e3");
  // The quota error maps to HTTP 429 with code 8 in the body. The running-export error below maps
  // to 400 with code 9.
  ResponseRecorder quota = Do("POST", "/reports", "[[null,null,6]]");
  EXPECT_EQ(quota.status, 429);
  EXPECT_EQ(quota.body, R"([8,"the number of export reports has reached the limit of 3"])");
  Delete({"e1", "e2", "e3"}).value();
  EXPECT_EQ(Do("POST", "/reports", "[[null,null,6]]").status, 200);
  ResponseRecorder busy = Do("POST", "/reports", "[[null,null,6]]");
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(busy.body, R"([9,"a frames export report is already running"])");
}

}  // namespace
}  // namespace kavet::api
