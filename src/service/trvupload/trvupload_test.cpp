// The upload run over a real store in a temporary folder and an in-process Trevanta client:
// the order of checks, what is written back per outcome, the analytics, the stop after a spent
// retry budget, and a failed status write that ends the run with nothing left blocked.
#include "service/trvupload/trvupload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>

#include "base/uuid.h"
#include "cloud/trevanta/asset_frame.h"
#include "platform/data_protection.h"
#include "service/trvupload/seedframes.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"
#include "shared/dataaccess/sqlite/db.h"
#include "trv/client/trvclient/fake_client_test.h"
#include "util/retry/retry.h"

namespace kavet::trvupload {
namespace {

namespace fs = std::filesystem;
using trvclient::testing::FakeClient;

// Each test gets a new folder, a key file for the store's data protection, a store registered to
// source "projects/p1/locations/l1/sources/kavet-app-1" with export project "p1", a new fake
// client and a new recording collector.
class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random UUID in the folder name keeps tests from sharing a store.
    dir_ = fs::temp_directory_path() / ("trvupload-" + NewUUID());
    fs::create_directories(dir_);
    sqlite::Options o;
    o.protector = std::make_shared<platform::FileKeyDataProtection>(dir_ / "db.key");
    db_ = sqlite::DB::New((dir_ / "db").string(), o);
    ASSERT_TRUE(db_->Open(Background()));
    // Registering before every test lets run pass its checks unless a test calls Register with
    // other values.
    Register("projects/p1/locations/l1/sources/kavet-app-1", "p1");
    rec_ = std::make_shared<van4::RecordingCollector>();
    // Retry waits end at once.
    ctx_ = retry::WithTimeAfter(analyticsctx::NewContext(Background(), rec_), [](Duration) {
      // The channel has capacity 1, so TrySend succeeds with no receiver waiting and the timer's
      // value is already there when read.
      auto ch = std::make_shared<Channel<Time>>(1);
      ch->TrySend(Time::Now());
      return ch;
    });
  }
  void TearDown() override {
    db_->Close(Background());
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The default key is non-empty, so run does not take the offline path; passing "" makes the
  // client offline.
  void Register(const std::string& source, const std::string& exportProject,
                const std::string& key = "{\"type\":\"service_account\"}") {
    ASSERT_TRUE(db_->UpdateInstalledModeSettings(Background(), [&](settings::InstalledModeSettings& s) {
      s.SAKey = Bytes(key.begin(), key.end());
      s.TRVSourcePath = source;
      s.ExportProject = exportProject;
    }));
  }
  void Seed(const frames::Type& type, std::vector<std::shared_ptr<trevanta::AssetFrame>> list) {
    auto r = seed::Save(Background(), *db_, type, std::move(list));
    ASSERT_TRUE(r) << r.error().Message();
  }
  void SeedGuests(int n, int64_t bytes) {
    std::vector<std::shared_ptr<trevanta::AssetFrame>> list;
    for (int i = 0; i < n; ++i) {
      auto f = seed::GuestFrame(bytes, i);
      ASSERT_TRUE(f) << f.error().Message();
      list.push_back(*f);
    }
    Seed(frames::kTypeGuest, std::move(list));
  }
  // Counts every stored frame by upload status; a status with no frames reads as 0 through
  // operator[].
  std::map<frames::UploadStatus, int> Statuses() {
    std::map<frames::UploadStatus, int> out;
    auto all = db_->ListFrames(Background());
    EXPECT_TRUE(all);
    if (all) {
      for (const auto& f : *all) ++out[f.UploadStatus()];
    }
    return out;
  }
  // Each event name gets its categorized_error appended after a colon, e.g.
  // "action_error:NoDataSentToTrevanta", so error events can be counted by kind.
  std::vector<std::string> EventNames() {
    std::vector<std::string> out;
    for (const auto& e : rec_->Events()) {
      std::string name = e.Name;
      for (const auto& [k, v] : e.Params) {
        if (k == "categorized_error") name += ":" + std::get<std::string>(v);
      }
      out.push_back(name);
    }
    return out;
  }
  // Returns the first matching parameter among events of that name; -1 marks absence, distinct
  // from a real zero count.
  int64_t Param(const std::string& event, const std::string& key) {
    for (const auto& e : rec_->Events()) {
      if (e.Name != event) continue;
      for (const auto& [k, v] : e.Params) {
        if (k == key) return std::get<int64_t>(v);
      }
    }
    return -1;
  }
  Status Run(std::vector<Option> opts = {}, std::shared_ptr<DB> store = nullptr) {
    // A new manager per call, so only the store and the fake client carry state from one run to
    // the next.
    auto m = NewManager(store ? store : Over(*db_), client_, opts);
    return m->run(ctx_);
  }

  fs::path dir_;
  std::unique_ptr<sqlite::DB> db_;
  FakeClient client_;
  std::shared_ptr<van4::RecordingCollector> rec_;
  Context ctx_;
};

// Two pending frames are seeded once; every case must end before any request and leave both frames
// pending, while each Register replaces the previous case's settings.
TEST_F(Upload, ChecksBeforeAnyFrameIsRead) {
  struct Case {
    const char* name;
    std::string source, project, key;
    bool unreachable;
    std::string error;  // empty: no error
  } cases[] = {
      {"offline", "projects/p1/locations/l1/sources/s", "p1", "", false, ""},
      {"unreachable", "projects/p1/locations/l1/sources/s", "p1", "k", true,
       "skipping upload as client can't connect to Trevanta: Could not reach x"},
      {"no source", "", "p1", "k", false, "skipping upload: sourceID is empty"},
      {"five segments", "projects/p1/locations/l1/sources", "p1", "k", false,
       "skipping upload: region is empty"},
      {"seven segments", "projects/p1/locations/l1/sources/s/x", "p1", "k", false,
       "skipping upload: region is empty"},
      {"no export project", "projects/p1/locations/l1/sources/s", "", "k", false,
       "skipping upload: export project is empty"},
  };
  SeedGuests(2, 2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Register(c.source, c.project, c.key);
    // A default Error means the connectivity check succeeds.
    client_.connectivity = c.unreachable ? NewError("Could not reach x") : Error();
    Status st = Run();
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
    EXPECT_TRUE(client_.requests.empty());
    EXPECT_EQ(Statuses()[frames::UploadPending], 2);
  }
  // The connectivity check runs under a deadline.
  ASSERT_FALSE(client_.deadlines.empty());
  // Every recorded connectivity call carried a deadline, which run sets from kConnectivityTimeout.
  for (bool d : client_.deadlines) EXPECT_TRUE(d);
}

TEST_F(Upload, OutcomesAreWrittenBack) {
  // 30 guest frames plus one oversized frame plus 50 performance frames make 81; the 80 within the
  // limit succeed and the one oversized frame fails.
  SeedGuests(30, 200000);
  // 1048577 bytes is one byte over the default maxFrameSize of 1048576.
  SeedGuests(1, 1048577);
  std::vector<std::shared_ptr<trevanta::AssetFrame>> perf;
  for (int i = 0; i < 50; ++i) perf.push_back(seed::PerformanceFrame(1, i));
  Seed(frames::kTypePerformance, std::move(perf));
  ASSERT_TRUE(Run());
  EXPECT_EQ(Statuses()[frames::UploadSuccess], 80);
  EXPECT_EQ(Statuses()[frames::UploadError], 1);
  auto all = db_->ListFrames(Background());
  for (const auto& f : *all) {
    if (f.UploadStatus() == frames::UploadError) {
      EXPECT_EQ(f.UploadError.Message(), "frame size exceeds limit");
      EXPECT_EQ(f.SizeBytes, 1048577u);
    }
  }
  // The parent comes from export project "p1" and the region "l1" of the registered source.
  for (const auto& p : client_.parents) EXPECT_EQ(p, "projects/p1/locations/l1");
  for (const auto& s : client_.sources) EXPECT_EQ(s, "projects/p1/locations/l1/sources/kavet-app-1");
  EXPECT_EQ(Param("export_trv", "sent_frames"), 80);
  EXPECT_EQ(Param("export_trv", "failed_frames"), 1);
  EXPECT_EQ(Param("export_trv_status_codes", "status_200"), 80);
  auto names = EventNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "frame_size_exceeds_limit"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "action_error:NoDataSentToTrevanta"), 0);

  // Nothing pending now: a second run sends nothing and reports zeros.
  rec_ = std::make_shared<van4::RecordingCollector>();
  // A new collector layered onto the context, so the checks below see only the second run's
  // events.
  ctx_ = analyticsctx::NewContext(ctx_, rec_);
  const size_t before = client_.requests.size();
  ASSERT_TRUE(Run());
  EXPECT_EQ(client_.requests.size(), before);
  // Even a run with nothing to send emits both analytics events, and no NoDataSentToTrevanta
  // because it received no results.
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"export_trv", "export_trv_status_codes"}));
  EXPECT_EQ(Param("export_trv", "sent_frames"), 0);
  EXPECT_EQ(Param("export_trv", "sent_requests"), 0);
}

TEST_F(Upload, FailuresPerStatus) {
  struct Case {
    const char* name;
    int code;
    frames::UploadStatus after;
    int count;  // the frames of every run so far that stay pending are sent again
  } cases[] = {
      {"400 fails for good", 400, frames::UploadError, 2},
      {"403 is retried at a later run", 403, frames::UploadPending, 2},
      {"404 too", 404, frames::UploadPending, 4},
  };
  // The cases share one store and each seeds two more frames: after 400 the first two fail for
  // good; after 403 the two new ones stay pending; the 404 run sends those two again with two new
  // ones, leaving four pending.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_ = std::make_shared<van4::RecordingCollector>();
    ctx_ = analyticsctx::NewContext(ctx_, rec_);
    SeedGuests(2, 3000);
    client_.script = {c.code};
    ASSERT_TRUE(Run());
    EXPECT_EQ(Statuses()[c.after], c.count);
    auto names = EventNames();
    // Each run received results but none succeeded, so the error event appears exactly once per
    // run.
    EXPECT_EQ(std::count(names.begin(), names.end(), "action_error:NoDataSentToTrevanta"), 1);
  }
}

TEST_F(Upload, SpentRetryBudgetStopsTheRun) {
  SeedGuests(200, 300 * 1024);  // two per request: 100 requests
  client_.always = 503;
  trvexport::worker::Opts w;
  // A 300 ms retry request timeout keeps the run with constant 503 answers well inside kLimit.
  w.RetryRequestTimeout = std::chrono::milliseconds(300);
#ifdef KAVET_TSAN
  constexpr auto kLimit = std::chrono::seconds(40);  // the thread sanitizer slows the run several times
#else
  constexpr auto kLimit = std::chrono::seconds(10);
#endif
  const auto start = std::chrono::steady_clock::now();
  Status st = Run({WithWorkerOpts(w)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is<trvexport::worker::RetryBudgetSpentError>(st.error()));
  // Retryable failures leave every frame pending, so all 200 can be sent by a later run.
  EXPECT_EQ(Statuses()[frames::UploadPending], 200);
  // Only the batches in flight were tried; the queued ones and the rest were never sent.
  std::set<std::string> tried;
  for (const auto& r : client_.requests) tried.insert(r.begin(), r.end());
  // Fewer than 100 distinct frame IDs were ever requested, i.e. under half of the 200 seeded
  // frames.
  EXPECT_LT(tried.size(), 100u);
  auto names = EventNames();
  // Analytics are still sent exactly once when the job stops early.
  EXPECT_EQ(std::count(names.begin(), names.end(), "export_trv"), 1);

  // The next run starts again from the store.
  client_.always = 200;
  ASSERT_TRUE(Run());
  EXPECT_EQ(Statuses()[frames::UploadSuccess], 200);
}

// Fails every status write after the first.
class FailingWrites final : public DB {
 public:
  explicit FailingWrites(std::shared_ptr<DB> inner) : inner_(std::move(inner)) {}
  Result<settings::InstalledModeSettings> GetInstalledModeSettings() override {
    return inner_->GetInstalledModeSettings();
  }
  Result<dataaccess::Page<frames::Frame>> ListFramesPendingExport(
      const Context& ctx, int n, const std::optional<page::Cursor>& c) override {
    return inner_->ListFramesPendingExport(ctx, n, c);
  }
  Status UpdateFramesUploadStatus(const Context& ctx, const std::vector<std::string>& ids,
                                  const std::optional<Time>& at, const Error& err,
                                  bool retryable) override {
    // The first call sees writes_ at 0 and reaches the store; every later call returns "disk I/O
    // error".
    if (writes_++ > 0) return NewError("disk I/O error");
    return inner_->UpdateFramesUploadStatus(ctx, ids, at, err, retryable);
  }

 private:
  std::shared_ptr<DB> inner_;
  std::atomic<int> writes_{0};
};

TEST_F(Upload, FailedStatusWriteEndsTheRunWithNothingBlocked) {
  // Enough frames to fill every queue of the run: 20 per request.
  std::vector<std::shared_ptr<trevanta::AssetFrame>> list;
  // 3000 network frames at 20 per request make 150 requests, more than the 100 items each channel
  // holds, so reader and job can be blocked when the write fails.
  for (int i = 0; i < 3000; ++i) list.push_back(seed::NetworkFrame(i));
  Seed(frames::kTypeNetwork, std::move(list));
  auto store = std::make_shared<FailingWrites>(Over(*db_));
  // The run goes on its own thread so that a hang shows up as the 30-second timeout below rather
  // than a stuck test.
  auto done = std::async(std::launch::async, [&] { return Run({}, store); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Status st = done.get();
  ASSERT_FALSE(st);
  // The message lists the frame IDs of the failed write, formatted starting with "[".
  EXPECT_NE(st.error().Message().find("DB.UpdateFramesUploadStatus(["), std::string::npos)
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("disk I/O error"), std::string::npos);
  // No analytics after a failed write.
  EXPECT_TRUE(rec_->Events().empty());
}

}  // namespace
}  // namespace kavet::trvupload
