/*
 * Tests the frames export end to end against a real store: frames are seeded, a report is set up
 * and stored as the report API does, and the archive is read back with Python's zipfile. Table
 * tests cover the aggregator's merge rules, the total and page size as seen in stored progress
 * (logged by an SQLite trigger), and failures on either side of the producer/consumer pair. Other
 * tests cover frames without content, a report deleted or cancelled mid-export, a missing output
 * folder, and which folders DeleteArtifacts will remove. Each test gets its own fixture, so its
 * log lines and recorded events belong to it alone.
 */
#include "service/webserver/server/exporter/exporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/status.h"
#include "base/uuid.h"
#include "cloud/trevanta/asset_frame.h"
#include "service/internal/frames/frames.h"
#include "service/trvupload/seedframes.h"
#include "service/webserver/api/messages.h"
#include "service/webserver/server/exporter/internal.h"
#include "service/webserver/server/reports/testutil_test.h"
#include "shared/analytics/van4/van4.h"
#include "testing/peers.h"

namespace kavet::exportertest {
namespace {

namespace fs = std::filesystem;
namespace api = cloud::onboarding::kavet::service::api;
namespace kx = kavet::exporter;
using kx::FrameQueue;
using reportjobtest::Lines;
using reportjobtest::TestStore;
using FramePtr = std::shared_ptr<trevanta::AssetFrame>;

// Every frame of every data entry of the archive, read back with Python's zipfile, as one JSON
// array of the frames' texts.
constexpr char kZipFrames[] = R"(import zipfile, json, sys
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
names = z.namelist()
assert names[-1] == "metadata.json", names
m = json.loads(z.read("metadata.json"))
frames = [f for n in names[:-1] for f in json.loads(z.read(n))]
assert m["totalFrames"] == len(frames)
print(json.dumps([json.dumps(f, separators=(",", ":")) for f in frames]))
)";

// Builds a frame with the given machine uuid and primary MAC and `samples` identical samples, each
// using `cpu` as its utilization. An empty uuid or mac is still set, as an empty string, which is
// how the aggregator table builds its "no uuid" and "empty macs" cases.
FramePtr Perf(const std::string& uuid, const std::string& mac, int samples, double cpu = 1) {
  auto f = std::make_shared<trevanta::AssetFrame>();
  f->MachineDetails.emplace();
  f->MachineDetails->Uuid = uuid;
  f->MachineDetails->Network.emplace();
  f->MachineDetails->Network->PrimaryMacAddress = mac;
  // The sample list is present even when `samples` is 0, so Merged counts such a frame as 0
  // samples rather than as absent.
  f->PerformanceSamples.emplace();
  for (int i = 0; i < samples; ++i) {
    trevanta::PerformanceSample s;
    s.Cpu.emplace().UtilizedPercentage = cpu;
    s.SampleTime = "2026-01-01T00:00:00Z";
    f->PerformanceSamples->push_back(std::move(s));
  }
  return f;
}

// Wraps a frame the way the producer offers it, under `type` and the asset id "s". The type, not
// the content, decides whether the aggregator may merge, as the network case in AggregatorTable
// shows.
frames::FrameWithAssetID Offer(const frames::Type& type, FramePtr f) {
  auto fr = std::make_shared<frames::Frame>();
  fr->Type = type;
  fr->Frame = std::move(f);
  return {fr, "s"};
}

// The frames that leave the aggregator for the offers in order (as the producer offers them):
// the sample counts of each.
std::vector<size_t> Merged(const std::vector<frames::FrameWithAssetID>& offers) {
  // Replays the producer's use of the aggregator: a taken frame is held back; on a refusal the
  // held run is flushed and cleared, and the refused frame gets one more try so that it can start
  // a new run.
  kx::internal::consecutivePerfFramesAggregator agg;
  std::vector<size_t> out;
  auto emit = [&out](const FramePtr& f) {
    out.push_back(f->PerformanceSamples ? f->PerformanceSamples->size() : 0);
  };
  for (const auto& o : offers) {
    if (agg.Aggregate(&o)) continue;
    if (agg.Current) emit(agg.Current);
    agg.Clear();
    // Only a frame refused even by the cleared aggregator, such as a non-performance frame, leaves
    // alone. It leaves after the flushed run, so output order follows offer order.
    if (!agg.Aggregate(&o)) emit(o.Frame->Frame);
  }
  // Flushes the run still held once the input ends; without this the last merged frame would be
  // missing from the result.
  if (agg.Current) emit(agg.Current);
  return out;
}

// A real store with seeded frames, an export report set up as the report API does, and the
// logger and collector of a report task.
class exporter : public ::testing::Test {
 public:
  // Every test needs an open store, so a failed open stops the test here rather than at its first
  // query.
  void SetUp() override { ASSERT_TRUE(store.ok()); }

  // Seeds `n` frames of one type under one new server.
  void Seed(const frames::Type& type, std::vector<FramePtr> list) {
    auto r = trvupload::seed::Save(Background(), store.db(), type, std::move(list));
    ASSERT_TRUE(r) << r.error().Message();
  }
  std::vector<FramePtr> Guests(int n, int bytes = 2000) {
    std::vector<FramePtr> out;
    for (int i = 0; i < n; ++i) out.push_back(*trvupload::seed::GuestFrame(bytes, i));
    return out;
  }

  // Sets up and stores an export report (its total replaced when `total` >= 0).
  reports::Report NewReport(int total = -1) {
    api::Report msg;
    msg.set_id(NewUUID());
    // The message gets a fresh id, so each call yields a distinct report and, through
    // SetUpReportState, a folder of its own.
    EXPECT_TRUE(exp->SetUpReportState(ctx, store.objectsPath(), store.db(), msg));
    // The record is copied from the filled message and marked in progress, matching the state the
    // export starts from after the API has created the report.
    reports::Report r;
    r.ID = msg.id();
    r.ReportType = reports::kTypeFramesExport;
    r.ReportStatus = reports::kStatusInProgress;
    // An explicit total lets TotalAndProgressTable ask for fewer frames than are pending, or for
    // 0.
    r.FramesExportTotalFrames =
        total >= 0 ? total : msg.frames_export_report_data().progress().total_frames();
    r.FramesExportDirPath = msg.frames_export_report_data().output_directory_path();
    EXPECT_TRUE(store.db().UpsertReport(Background(), r));
    return r;
  }
  reports::Report Stored(const std::string& id) {
    auto r = store.db().GetReport(Background(), id);
    EXPECT_TRUE(r) << r.error().Message();
    // A default Report is returned on failure, so later checks fail on empty fields rather than
    // the test crashing on a missing value.
    return r ? *r : reports::Report();
  }
  // The frames' texts in the archive of the report.
  std::vector<std::string> Archived(const reports::Report& r) {
    // The script asserts the archive's integrity, that metadata.json is the last entry and that
    // its totalFrames equals the frames found, so a nonzero status covers all of these. On success
    // stdout holds one JSON array of frame texts.
    testtools::Proc p = testtools::RunProc(
        {"/usr/bin/python3", "-c", kZipFrames, r.FramesExportDirPath + "/TRV_frames_0.zip"});
    EXPECT_EQ(p.status, 0) << p.err;
    std::vector<std::string> out;
    auto v = ParseJSON(p.out);
    // Unparsable output yields no frames; the status check above has already recorded the failure.
    if (!v) return out;
    for (const JsonValue& t : v->Items()) out.push_back(t.Text());
    return out;
  }
  // The stored export progress, each change as "completed status" (a trigger records them).
  void RecordProgress() {
    // An AFTER UPDATE trigger on reports logs each stored (completed frames, status) pair, so
    // tests see every intermediate progress write and not only the final record.
    Status st = store.db().WithWriter([](sqlite::Conn& c) {
      return c.ExecScript(
          "CREATE TABLE progress_log (n INTEGER, status TEXT);"
          "CREATE TRIGGER progress_log_t AFTER UPDATE ON reports BEGIN "
          "INSERT INTO progress_log VALUES (NEW.frames_export_completed_frames, "
          "NEW.report_status); END;");
    });
    ASSERT_TRUE(st) << st.error().Message();
  }
  std::vector<std::string> Progress() {
    std::vector<std::string> out;
    (void)store.db().WithReader([&](sqlite::Conn& c) -> Status {
      // Rowid order is insertion order, which here is the order in which the updates were stored.
      auto rows = c.Query("SELECT n, status FROM progress_log ORDER BY rowid");
      if (!rows) return rows.error();
      for (const auto& row : *rows) {
        out.push_back(std::to_string(row.Int64("n")) + " " + row.Text("status"));
      }
      return Ok();
    });
    return out;
  }
  std::vector<van4::Event> Events(const std::string& name) {
    std::vector<van4::Event> out;
    for (const van4::Event& e : rec->Events()) {
      if (e.Name == name) out.push_back(e);
    }
    return out;
  }
  // Every stored frame with its upload state, as text.
  std::vector<std::string> FramesState() {
    std::vector<std::string> out;
    auto list = store.db().ListFrames(Background());
    EXPECT_TRUE(list);
    // Lists each frame's id, upload status and content JSON, with "-" for no content. The list is
    // sorted so the comparison ignores listing order; a before/after comparison shows the export
    // changed no frame.
    for (const frames::Frame& f : *list) {
      out.push_back(f.ID + " " + std::to_string(f.UploadStatus()) + " " +
                    (f.Frame ? *trevanta::MarshalJSON(*f.Frame) : "-"));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TestStore store;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::shared_ptr<van4::RecordingCollector> rec = std::make_shared<van4::RecordingCollector>();
  // The test logger's lines and event collector are wired into this context, so every export a
  // test runs reports to them.
  Context ctx = reportjobtest::TestContext(lines, rec);
  // A page size of 4 makes even small seeds span several pages.
  std::shared_ptr<kx::Exporter> exp = kx::New(4);
};

TEST_F(exporter, AggregatorTable) {
  const char* kP = frames::kTypePerformance;
  struct Case {
    const char* name;
    std::vector<frames::FrameWithAssetID> offers;
    std::vector<size_t> out;
  };
  auto bigSamples = [] {
    // One sample of about 0.6 MiB (a long sample time): two of them pass the byte limit.
    auto f = Perf("u", "m", 1);
    // 600000 characters per sample: two merged samples would reach about 1.2 million bytes, above
    // kFrameMaxBytes of 1048576, so the two frames must stay apart.
    f->PerformanceSamples->at(0).SampleTime = std::string(600000, '1');
    return f;
  };
  // Traced numbers: 5000 samples are not over the 5000 limit, so the next 7 are taken (5007),
  // while 5001 are over it and the 7 start a new frame. In the three-frame case 4000 + 4000 = 8000
  // are merged and a third would make 10001. A network frame between two performance frames of one
  // machine breaks the run. Frames without a uuid merge only on equal, non-empty MACs.
  const Case cases[] = {
      {"equal uuid", {Offer(kP, Perf("u", "m", 2)), Offer(kP, Perf("u", "x", 3))}, {5}},
      {"other uuid", {Offer(kP, Perf("u", "m", 2)), Offer(kP, Perf("v", "m", 3))}, {2, 3}},
      {"no uuid, equal mac", {Offer(kP, Perf("", "m", 2)), Offer(kP, Perf("", "m", 3))}, {5}},
      {"no uuid, empty macs", {Offer(kP, Perf("", "", 2)), Offer(kP, Perf("", "", 3))}, {2, 3}},
      {"uuid then no uuid", {Offer(kP, Perf("u", "m", 2)), Offer(kP, Perf("", "m", 3))}, {2, 3}},
      {"5000 samples take one more",
       {Offer(kP, Perf("u", "m", 5000)), Offer(kP, Perf("u", "m", 7))},
       {5007}},
      {"5001 samples take none",
       {Offer(kP, Perf("u", "m", 5001)), Offer(kP, Perf("u", "m", 7))},
       {5001, 7}},
      {"performance, network, performance",
       {Offer(kP, Perf("u", "m", 1)), Offer(frames::kTypeNetwork, Perf("u", "m", 0)),
        Offer(kP, Perf("u", "m", 1))},
       {1, 0, 1}},
      {"a merge past 10000 samples starts a new frame",
       {Offer(kP, Perf("u", "m", 4000)), Offer(kP, Perf("u", "m", 4000)),
        Offer(kP, Perf("u", "m", 2001))},
       {8000, 2001}},
      {"a merge past 1 MiB starts a new frame",
       {Offer(kP, bigSamples()), Offer(kP, bigSamples())},
       {1, 1}},
      {"a run of three",
       {Offer(kP, Perf("u", "m", 1)), Offer(kP, Perf("u", "m", 1)), Offer(kP, Perf("u", "m", 1))},
       {3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Merged(c.offers), c.out) << c.name;
  }

  // The first frame's samples come first.
  kx::internal::consecutivePerfFramesAggregator agg;
  // Two one-sample frames with CPU 10 and 20, used to show that the merged frame keeps the first
  // frame's samples ahead of the later ones.
  auto a = Offer(kP, Perf("u", "m", 1, 10)), b = Offer(kP, Perf("u", "m", 1, 20));
  ASSERT_TRUE(agg.Aggregate(&a));
  ASSERT_TRUE(agg.Aggregate(&b));
  EXPECT_EQ(agg.Current->PerformanceSamples->at(0).Cpu->UtilizedPercentage, 10);
  EXPECT_EQ(agg.Current->PerformanceSamples->at(1).Cpu->UtilizedPercentage, 20);
  // Absent parts are refused.
  frames::FrameWithAssetID empty{nullptr, "s"}, bare = Offer(kP, nullptr);
  kx::internal::consecutivePerfFramesAggregator fresh;
  // A null offer, an offer without a Frame and a Frame without content are all refused, so the
  // producer never dereferences an absent part.
  EXPECT_FALSE(fresh.Aggregate(nullptr));
  EXPECT_FALSE(fresh.Aggregate(&empty));
  EXPECT_FALSE(fresh.Aggregate(&bare));
}

TEST_F(exporter, SetUpReportState) {
  // Three pending frames, so the total set up must be 3.
  Seed(frames::kTypeGuest, Guests(3));
  api::Report msg;
  // The objects path "/a/b" need not exist beforehand; the report folder must appear directly
  // inside it.
  ASSERT_TRUE(exp->SetUpReportState(ctx, store.objectsPath() + "/a/b", store.db(), msg));
  const auto& data = msg.frames_export_report_data();
  EXPECT_EQ(data.progress().total_frames(), 3);
  EXPECT_EQ(data.progress().completed_frames(), 0);
  const fs::path dir = data.output_directory_path();
  EXPECT_EQ(dir.parent_path(), store.objectsPath() + "/a/b");
  EXPECT_TRUE(dir.filename().string().starts_with("frames_export_"));
  // Only the permission bits are compared; the folder must be exactly 0750.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms(0750));
  // Each set-up makes a folder of its own.
  api::Report again;
  ASSERT_TRUE(exp->SetUpReportState(ctx, store.objectsPath() + "/a/b", store.db(), again));
  EXPECT_NE(again.frames_export_report_data().output_directory_path(), dir.string());

  // An objects path below a file.
  std::ofstream(store.dir() + "/plain") << "x";
  // A regular file where a parent folder is needed makes the base folder's mkdir fail. The error
  // is INTERNAL and its message names the base path, not the report's folder.
  Status st = exp->SetUpReportState(ctx, store.dir() + "/plain/files", store.db(), again);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), StatusCode::kInternal);
  EXPECT_TRUE(st.error().Message().starts_with("failed to create base directory \"" + store.dir() +
                                               "/plain/files\" for reports: mkdir"))
      << st.error().Message();
}

// The whole export: the archive, the stored outcome, the event, and the frames left as they
// were. Performance frames of one machine leave as one.
TEST_F(exporter, ExportsEveryPendingFrame) {
  Seed(frames::kTypeGuest, Guests(3));
  // Three performance frames of one machine (2 + 3 + 1 samples) should leave as one frame of 6
  // samples.
  Seed(frames::kTypePerformance, {Perf("u1", "m", 2), Perf("u1", "m", 3), Perf("u1", "m", 1)});
  Seed(frames::kTypeNetwork, {Perf("", "", 0)});
  const std::vector<std::string> before = FramesState();
  reports::Report r = NewReport();
  // 3 guests + 3 performance + 1 network = 7 pending frames, all counted in the total.
  ASSERT_EQ(r.FramesExportTotalFrames, 7);
  std::atomic<int> completions{0};
  auto path = exp->GenerateFramesExportReport(ctx, store.db(), r, [&] { ++completions; });
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, r.FramesExportDirPath + "/TRV_frames_0.zip");
  // onComplete runs exactly once, and before the report is read back as completed.
  EXPECT_EQ(completions, 1);

  reports::Report got = Stored(r.ID);
  EXPECT_EQ(got.ReportStatus, reports::kStatusCompleted);
  EXPECT_EQ(got.FramesExportCompletedFrames, 7);
  EXPECT_EQ(got.FramesExportTotalFrames, 7);
  std::vector<std::string> texts = Archived(r);
  // 7 frames in and 5 out: the three performance frames merged into one, while progress still
  // counts all 7.
  ASSERT_EQ(texts.size(), 5u);  // 3 guests, 1 merged performance frame, 1 network frame
  int samples = 0;
  for (const std::string& t : texts) {
    trevanta::AssetFrame f;
    ASSERT_TRUE(trevanta::UnmarshalJSON(t, f));
    if (f.PerformanceSamples) samples += static_cast<int>(f.PerformanceSamples->size());
  }
  EXPECT_EQ(samples, 6);
  // The store's frames, including their upload states, must be unchanged, since the export only
  // reads.
  EXPECT_EQ(FramesState(), before);

  auto ev = Events("frames_export_completed");
  ASSERT_EQ(ev.size(), 1u);
  // The event carries three parameters: the duration, the frame count (7) and success (true).
  ASSERT_EQ(ev[0].Params.size(), 3u);
  EXPECT_EQ(ev[0].Params[0].first, "duration_seconds");
  EXPECT_EQ(std::get<int64_t>(ev[0].Params[1].second), 7);
  EXPECT_EQ(std::get<bool>(ev[0].Params[2].second), true);
  EXPECT_TRUE(lines->Has("Start exporting frames"));
  EXPECT_TRUE(lines->Has("Finished exporting frames successfully"));
  const auto mode = fs::status(*path).permissions() & fs::perms::all;
  // The archive may carry no permission bits outside 0660.
  EXPECT_EQ(mode & ~fs::perms(0660), fs::perms::none);
}

// The total and the page size: what is taken, and the progress stored once per page.
TEST_F(exporter, TotalAndProgressTable) {
  struct Case {
    const char* name;
    int pending;
    int total;  // -1: as set up
    int batch;
    std::vector<std::string> progress;
    size_t archived;
  };
  // Traced: 15 pending with total 10 and page 4 store 4, 8, then 10 (a short last page) before
  // completing at 10. Total 0 means every pending frame, here 2 then 3. With nothing pending one
  // "0 IN_PROGRESS" write is still stored before completion.
  const Case cases[] = {
      {"total 10 of 15 pending",
       15,
       10,
       4,
       {"4 IN_PROGRESS", "8 IN_PROGRESS", "10 IN_PROGRESS", "10 COMPLETED"},
       10},
      {"page size 2 of 5",
       5,
       -1,
       2,
       {"2 IN_PROGRESS", "4 IN_PROGRESS", "5 IN_PROGRESS", "5 COMPLETED"},
       5},
      {"total 0 exports all", 3, 0, 2, {"2 IN_PROGRESS", "3 IN_PROGRESS", "3 COMPLETED"}, 3},
      {"nothing pending", 0, -1, 2, {"0 IN_PROGRESS", "0 COMPLETED"}, 0},
  };
  // The log trigger is created once; each case clears the frames and the log so that only its own
  // updates are compared.
  RecordProgress();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store.db().WithWriter([](sqlite::Conn& conn) {
      return conn.ExecScript("DELETE FROM frames; DELETE FROM progress_log;");
    });
    if (c.pending > 0) Seed(frames::kTypeGuest, Guests(c.pending));
    reports::Report r = NewReport(c.total);
    // A fresh exporter per case carries that case's page size; no onComplete is passed.
    auto path = kx::New(c.batch)->GenerateFramesExportReport(ctx, store.db(), r, {});
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(Progress(), c.progress);
    EXPECT_EQ(Archived(r).size(), c.archived);
  }
}

// A frame stored without content is counted, not written, and logged once.
TEST_F(exporter, FramesWithoutContentAreSkipped) {
  // Two of the three seeded frames have no content.
  Seed(frames::kTypeGuest, {nullptr, *trvupload::seed::GuestFrame(2000, 1), nullptr});
  reports::Report r = NewReport();
  ASSERT_TRUE(exp->GenerateFramesExportReport(ctx, store.db(), r, {}));
  // Frames without content still count towards progress: 3 completed though only 1 is archived.
  EXPECT_EQ(Stored(r.ID).FramesExportCompletedFrames, 3);
  EXPECT_EQ(Archived(r).size(), 1u);
  int logged = 0;
  for (const std::string& l : lines->Get())
    logged += l == "ExportFrames: Skipped frames without content";
  EXPECT_EQ(logged, 1) << testing::PrintToString(lines->Get());
}

// Either task's failure ends the other and is the one reported; the report is FAILED with the
// Part's text and its folder stays.
TEST_F(exporter, FailuresTable) {
  struct Case {
    const char* name;
    std::function<void(exporter& t, const reports::Report& r)> arrange;
    std::string reason;  // found in the stored error
    const char* logged;
  };
  const Case cases[] = {
      {"a damaged frame fails the store read",
       [](exporter& t, const reports::Report&) {
         (void)t.store.db().WithWriter([](sqlite::Conn& c) {
           // Replaces the stored content of the frame at offset 250 (by collected_at, id) with
           // bytes the store cannot decode (its error names gzip). With 300 frames and pages of 10
           // the failure comes mid-export, after earlier pages were queued.
           return c.Exec(
               "UPDATE frames SET frame = X'010203' WHERE id = (SELECT id FROM frames "
               "ORDER BY collected_at, id LIMIT 1 OFFSET 250)");
         });
       },
       "gzip", "ExportFrames: ListFramesPendingExport"},
      {"a full disk fails the writer",
       [](exporter&, const reports::Report& r) {
         // Writes to /dev/full fail with ENOSPC, so a link at the archive's path lets the open
         // succeed and makes the writer fail.
         fs::create_symlink("/dev/full", r.FramesExportDirPath + "/TRV_frames_0.zip");
       },
       "No space left on device", "Failed to write frames to file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store.db().WithWriter(
        [](sqlite::Conn& conn) { return conn.ExecScript("DELETE FROM frames;"); });
    Seed(frames::kTypeGuest, Guests(300, 20000));
    reports::Report r = NewReport();
    c.arrange(*this, r);
    // Pages of 10 over 300 frames of 20000 bytes keep both tasks busy when the failure comes;
    // onComplete must not run on failure.
    auto path = kx::New(10)->GenerateFramesExportReport(ctx, store.db(), r,
                                                        [] { ADD_FAILURE() << "completed"; });
    ASSERT_FALSE(path);
    reports::Report got = Stored(r.ID);
    EXPECT_EQ(got.ReportStatus, reports::kStatusFailed);
    const std::string prefix =
        "failed to write frames to file \"" + r.FramesExportDirPath + "/TRV_frames_0.zip\": ";
    // Both failures are stored under the writer's prefix naming the archive, with the cause
    // further on in the text.
    EXPECT_TRUE(got.ReportCreationError.starts_with(prefix)) << got.ReportCreationError;
    EXPECT_NE(got.ReportCreationError.find(c.reason), std::string::npos) << got.ReportCreationError;
    // Fewer than 300 completed frames shows the export stopped early rather than finishing around
    // the failure.
    EXPECT_LT(got.FramesExportCompletedFrames, 300);
    // A failed report keeps its folder; only a deleted report loses it.
    EXPECT_TRUE(fs::exists(r.FramesExportDirPath));
    bool found = false;
    for (const std::string& l : lines->Get()) found |= l.starts_with(c.logged);
    EXPECT_TRUE(found) << c.logged;
    auto ev = Events("frames_export_completed");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(std::get<bool>(ev.back().Params[2].second), false);
  }
}

// The pair itself: a consumer failure cancels the producer blocked on the full queue, and a
// producer failure reaches the consumer through the closed queue or the ended context.
TEST_F(exporter, PairFailuresCancelTheOtherTask) {
  Seed(frames::kTypeGuest, Guests(200));
  reports::Report r = NewReport();
  std::atomic<int> received{0};
  kx::internal::WriterFunc failing = [&](const Context& c, const applogger::Logger&,
                                         FrameQueue& q) -> Status {
    for (int i = 0; i < 3; ++i) {
      // A false Receive means the queue closed or the context ended; the writer then returns the
      // context's error.
      if (!q.Receive(c)) return c.Err();
      ++received;
    }
    return NewError("disk on fire");
  };
  Status st =
      kx::internal::dumpPendingFrames(ctx, store.db(), 10, store.objectsPath(), r, failing, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk on fire");
  EXPECT_EQ(received, 3);
  // The producer stopped on the cancelled group: at most the queue and one page past it.
  EXPECT_LE(Stored(r.ID).FramesExportCompletedFrames, 3 + kx::maxQueuedFrames + 10);

  // A report whose progress cannot be stored: its store error, and the consumer ends.
  (void)store.db().WithWriter([](sqlite::Conn& c) {
    // The trigger aborts every update of reports, so the producer's first progress write fails.
    return c.ExecScript(
        "CREATE TRIGGER no_progress BEFORE UPDATE ON reports BEGIN "
        "SELECT RAISE(ABORT, 'read-only reports'); END;");
  });
  std::atomic<bool> consumerEnded{false};
  kx::internal::WriterFunc draining = [&](const Context& c, const applogger::Logger&,
                                          FrameQueue& q) -> Status {
    // Drains until Receive fails; reaching the flag shows the producer's failure released the
    // consumer instead of leaving it waiting.
    while (q.Receive(c)) {
    }
    consumerEnded = true;
    return Ok();
  };
  st = kx::internal::dumpPendingFrames(ctx, store.db(), 10, store.objectsPath(), r, draining, {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("read-only reports"), std::string::npos)
      << st.error().Message();
  EXPECT_TRUE(consumerEnded);
  // The store error is logged in brackets after a fixed text, and the same error is returned.
  EXPECT_TRUE(
      lines->Has("ExportFrames: Failed to update report progress [" + st.error().Message() + "]"));
}

// A report deleted while its export runs: no error, no record, no folder, and the event says
// it did not succeed. Deleted before the first progress update or before the completed one.
TEST_F(exporter, DeletedReportLeavesNothing) {
  // Both modes run in turn over fresh frames and a fresh report.
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "during the pages" : "before completion");
    (void)store.db().WithWriter(
        [](sqlite::Conn& conn) { return conn.ExecScript("DELETE FROM frames;"); });
    Seed(frames::kTypeGuest, Guests(12));
    reports::Report r = NewReport();
    auto drop = [&] { ASSERT_TRUE(store.db().DeleteReports(Background(), {r.ID})); };
    if (early) {
      (void)store.db().WithWriter([&](sqlite::Conn& c) {
        // Deletes the record once its stored progress reaches 4, that is after the first page at
        // the fixture's page size of 4.
        return c.ExecScript(
            "CREATE TRIGGER drop_report AFTER UPDATE ON reports BEGIN "
            "DELETE FROM reports WHERE id = NEW.id AND "
            "NEW.frames_export_completed_frames = 4; END;");
      });
    }
    // In the late mode the record is deleted from onComplete, after all frames are written but
    // before the completed state is stored.
    auto path =
        exp->GenerateFramesExportReport(ctx, store.db(), r, early ? std::function<void()>() : drop);
    (void)store.db().WithWriter(
        [](sqlite::Conn& c) { return c.ExecScript("DROP TRIGGER IF EXISTS drop_report;"); });
    ASSERT_TRUE(path) << path.error().Message();
    // No record and no folder remain, yet the export returns no error.
    EXPECT_FALSE(store.db().GetReport(Background(), r.ID));
    EXPECT_FALSE(fs::exists(r.FramesExportDirPath));
    auto ev = Events("frames_export_completed");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(std::get<bool>(ev.back().Params[2].second), false);
  }
}

TEST_F(exporter, OutputFileNotOpened) {
  reports::Report r = NewReport();
  // The freshly made folder is removed, so opening the archive inside it fails.
  fs::remove(r.FramesExportDirPath);
  auto path = exp->GenerateFramesExportReport(ctx, store.db(), r, {});
  ASSERT_FALSE(path);
  reports::Report got = Stored(r.ID);
  EXPECT_EQ(got.ReportStatus, reports::kStatusFailed);
  // The stored error names the archive and ends with the system's message for the failed open.
  EXPECT_EQ(got.ReportCreationError, "failed to open file  \"" + r.FramesExportDirPath +
                                         "/TRV_frames_0.zip\" for frames export: open " +
                                         r.FramesExportDirPath +
                                         "/TRV_frames_0.zip: No such file or directory");
  EXPECT_TRUE(lines->Has("Failed to export frames [" + path.error().Message() + "]"))
      << testing::PrintToString(lines->Get());
}

// Cancelling the report's task (as the report deletion does) fails the export.
TEST_F(exporter, CancelledExportFails) {
  // 400 frames of 20000 bytes in pages of 5 leave enough work to cancel partway.
  Seed(frames::kTypeGuest, Guests(400, 20000));
  reports::Report r = NewReport();
  auto [taskCtx, cancel] = WithCancel(ctx);
  std::thread stopper([&, c = cancel] {
    // Polls every millisecond until 10 frames are stored as completed, giving up after 20000 polls
    // (at least 20 seconds), then cancels.
    for (int i = 0; i < 20000 && Stored(r.ID).FramesExportCompletedFrames < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    c();
  });
  auto path = kx::New(5)->GenerateFramesExportReport(taskCtx, store.db(), r, {});
  stopper.join();
  ASSERT_FALSE(path);
  // The returned error is the cancellation itself, not a wrapped store or writer error.
  EXPECT_TRUE(IsErr(path.error(), ErrCanceled())) << path.error().Message();
  // The record says so: failed, with the cancellation as its error.
  reports::Report got = Stored(r.ID);
  EXPECT_EQ(got.ReportStatus, reports::kStatusFailed);
  EXPECT_NE(got.ReportCreationError.find("context canceled"), std::string::npos)
      << got.ReportCreationError;
  auto ev = Events("frames_export_completed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::get<bool>(ev[0].Params[2].second), false);
}

// Only a direct child of the objects path named "frames_export_..." is removed; links in it
// are removed, not followed.
TEST_F(exporter, DeleteArtifactsTable) {
  const std::string objects = store.objectsPath();
  fs::create_directories(objects);
  const std::string outside = store.dir() + "/outside";
  // A decoy with the export prefix outside the objects path, which must survive every case.
  fs::create_directories(outside + "/frames_export_x");
  std::ofstream(outside + "/keep.txt") << "keep";
  struct Case {
    const char* name;
    std::string dir;   // the stored path
    std::string made;  // a folder made beforehand (empty: none)
    bool removed;
  };
  // Paths are compared after normalizing: "/./sub/../frames_export_2/" is still a direct child and
  // is removed, while ".." out of the objects path, a name without the prefix, the objects path
  // itself and a nested export folder are all refused.
  const Case cases[] = {
      {"an export folder", objects + "/frames_export_1", objects + "/frames_export_1", true},
      {"the same, uncleaned", objects + "/./sub/../frames_export_2/", objects + "/frames_export_2",
       true},
      {"outside the objects path", outside + "/frames_export_x", outside + "/frames_export_x",
       false},
      {"climbing out", objects + "/../outside/frames_export_x", outside + "/frames_export_x",
       false},
      {"a sibling without the prefix", objects + "/report_folder", objects + "/report_folder",
       false},
      {"the objects path itself", objects, objects, false},
      {"deeper inside", objects + "/frames_export_3/frames_export_4",
       objects + "/frames_export_3/frames_export_4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.made);
    // A file inside each folder makes the removal need to be recursive.
    std::ofstream(c.made + "/TRV_frames_0.zip") << "zip";
    reports::Report r;
    r.ID = "r1";
    r.FramesExportDirPath = c.dir;
    exp->DeleteArtifacts(ctx, objects, r);
    // A case passes when the folder is gone exactly when removal is expected.
    EXPECT_EQ(!fs::exists(c.made), c.removed);
    if (!c.removed) {
      // Each refusal is logged with the stored path as given, not the normalized one.
      EXPECT_TRUE(
          lines->Has("ExportFrames: Failed to remove output directory of a cancelled "
                     "report [refusing to remove \"" +
                     c.dir + "\": not a frames export folder]"));
    }
  }

  // Links inside the folder: the links go, their targets stay.
  const std::string dir = objects + "/frames_export_links";
  fs::create_directories(dir + "/nested");
  fs::create_directory_symlink(outside, dir + "/to_folder");
  fs::create_symlink(outside + "/keep.txt", dir + "/nested/to_file");
  reports::Report r;
  r.FramesExportDirPath = dir;
  exp->DeleteArtifacts(ctx, objects, r);
  // symlink_status is used so that a dangling link left behind would still count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  // The linked file outside keeps its content, so links were removed without being followed.
  EXPECT_EQ(testtools::ReadAll(outside + "/keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(outside + "/frames_export_x"));

  // An export folder that is itself a link: the link is removed.
  fs::create_directory_symlink(outside, objects + "/frames_export_link");
  r.FramesExportDirPath = objects + "/frames_export_link";
  // The export folder is itself a link to a folder outside; only the link goes.
  exp->DeleteArtifacts(ctx, objects, r);
  EXPECT_FALSE(fs::exists(fs::symlink_status(objects + "/frames_export_link")));
  EXPECT_EQ(testtools::ReadAll(outside + "/keep.txt"), "keep");

  // An empty path removes nothing and logs nothing.
  const size_t before = lines->Get().size();
  r.FramesExportDirPath = "";
  // An empty stored path returns without logging a refusal and leaves the objects path in place.
  exp->DeleteArtifacts(ctx, objects, r);
  EXPECT_EQ(lines->Get().size(), before);
  EXPECT_TRUE(fs::exists(objects));
}

}  // namespace
}  // namespace kavet::exportertest
