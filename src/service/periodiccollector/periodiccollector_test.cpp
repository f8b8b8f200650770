// The periodic guest collections over a real store: the in-memory collector, job building,
// job execution and frames, dispatch, the result handler and the manager.
#include "service/periodiccollector/periodiccollector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "cloud/trevanta/asset_frame.h"
#include "base/uuid.h"
#include "featureextractors/featureextractors.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"
#include "service/periodiccollector/errors/periodicerrors.h"
#include "service/periodiccollector/validators/validators.h"
#include "shared/collect/auth/auth.h"
#include "shared/collect/collector_testutil_test.h"
#include "shared/dataaccess/sqlite/collection_testutil_test.h"
#include "util/internalerrors/internalerrors.h"

namespace kavet::periodiccollector {
namespace {

using collect::testing::GuestItem;

// A guest collector that delivers the given payloads (one "GuestLinux" item each) into a
// memSink, or fails with the given error.
class FakeCollector final : public collectors::Collector {
 public:
  // The fingerprint defaults to fp-1, so successive results of one fake share a fingerprint.
  FakeCollector(std::vector<std::string> payloads, Error err, std::string fp = "fp-1")
      : payloads_(std::move(payloads)), err_(std::move(err)), fp_(std::move(fp)) {}
  Result<collectors::CollectionResult> Collect(const Context& ctx, dataaccess::InstalledModeDAL&,
                                               const dataitem::URLPtr& url) override {
    // Counted before any blocking, so tests poll calls to learn that a worker has started a job.
    calls++;
    // With block set, the call spins until its context ends and then still returns its payloads or
    // error, so a cancelled job yields a result to record.
    if (block) {
      while (!ctx.IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A configured error is returned before any sink is built, so a failing fake delivers no
    // items.
    if (err_) return err_;
    collectors::memSink sink("SSH");
    std::vector<collect::Option> opts;
    // A non-empty partial string makes the sink report a partial collection carrying that warning.
    if (!partial.empty()) opts.push_back(collect::WithPartialWarning(partial));
    Status st = sink.WithFingerprint(
        ctx, fp_,
        [&](collect::FingerprintedCollectSink& s) {
          // Which payloads become PDIs is up to the registered test extractor: in GuestJobFailures
          // "other" gives none and two vm: payloads give two.
          for (const auto& p : payloads_) s.AddRDI(ctx, GuestItem(url, p), {});
          return Ok();
        },
        opts);
    if (!st) return st.error();
    return sink.GetResult();
  }
  // Atomic because workers write these while the test thread reads them.
  std::atomic<int> calls{0};
  std::atomic<bool> block{false};
  std::string partial;  // the warning of a partial collection, when set

 private:
  std::vector<std::string> payloads_;
  Error err_;
  std::string fp_;
};

// Both methods hand out the same collector, so next's counters cover every job a test builds,
// whatever its method.
class FakeFactory final : public collectors::Factory {
 public:
  Result<collectors::CollectorPtr> NewSSH(const dataitem::URLPtr&) override { return next; }
  Result<collectors::CollectorPtr> NewWMI(const dataitem::URLPtr&) override { return next; }
  // One payload by default, which makes one VM item and so a successful job.
  std::shared_ptr<FakeCollector> next =
      std::make_shared<FakeCollector>(std::vector<std::string>{"vm:u1"}, Error());
};

// Frames: one frame per kind; the network frame has `connections` connections and the
// performance frame `samples` samples.
struct FakeFrames {
  // The number of connection entries in the network frame; zero lets a performance job drop that
  // frame.
  int connections = 0;
  int samples = 1;
  Error err;
  // The lambda captures a copy of the fields, so a change to frames_ only reaches functions taken
  // afterwards; Env and Job take a fresh one on each call.
  guest::FramesFunc Func() const {
    return [*this](const Context&, dataaccess::InstalledModeDAL&,
                   const dataitem::ParsedDataItemPtr&,
                   guest::FrameKind kind) -> Result<std::vector<trevanta::AssetFrame>> {
      // A set error fails every frame kind alike.
      if (err) return err;
      trevanta::AssetFrame f;
      f.MachineDetails.emplace();
      f.MachineDetails->Uuid = "u1";
      f.MachineDetails->Network.emplace();
      f.MachineDetails->Network->PrimaryIpAddress = "192.0.2.1";
      if (kind == guest::FrameKind::Performance) {
        // samples sets how many performance samples the frame holds; zero makes it empty, which
        // the job skips with a log line.
        f.PerformanceSamples.emplace(samples);
      } else if (kind == guest::FrameKind::Network) {
        auto& rt = f.MachineDetails->GuestOs.emplace().Runtime.emplace();
        rt.NetworkInfo.emplace().Connections.emplace().Entries.resize(connections);
      } else {
        f.MachineDetails->GuestOs.emplace();
      }
      return std::vector<trevanta::AssetFrame>{f};
    };
  }
};

// Returns -1 when the event has no such key; the value must hold an int64_t or std::get throws.
int64_t Param(const van4::Event& e, const std::string& key) {
  for (const auto& [k, v] : e.Params) {
    if (k == key) return std::get<int64_t>(v);
  }
  return -1;
}

// CollectionStoreTest supplies the store db_ and the row helpers Rows, Count and Exec that the
// tests use.
class PeriodicTest : public sqlite::testing::CollectionStoreTest {
 protected:
  PeriodicTest() {
    collect::testing::RegisterTestExtractor();
    // A 50 ms batch window makes handlers built from conf_, as the Manager's is, flush quickly.
    conf_.CollectionResultBatchTime = std::chrono::milliseconds(50);
    mirror_ = std::make_shared<collect::testing::RecordingMirror>();
    // ctx_ logs into mirror_, whose lines Logged searches.
    ctx_ = collect::testing::TestContext(mirror_, collect::testing::NewRecordingReporter());
  }

  // Defaults to password authentication; the ASSERT stops the calling test if the store refuses
  // the record.
  void AddCreds(const std::string& id, std::shared_ptr<const auth::Method> m =
                                           std::make_shared<const auth::Password>("pw")) {
    credentials::Credentials c;
    c.ID = id;
    c.Name = "name-" + id;
    c.Target = credentials::kTargetVM;
    c.User = "root";
    c.Auth = std::move(m);
    ASSERT_TRUE(db_->CreateCredentials(Background(), c));
  }
  servers::Server AddServer(const std::string& id, const std::string& method = "SSH",
                            const std::string& creds = "c1", const std::string& optout = "",
                            bool store = true) {
    servers::Server s;
    s.ID = id;
    s.Name = id;
    s.IP = "10.0.0.5";
    s.OS = servers::kOSLinux;
    s.CredentialsID = creds;
    s.Source = servers::kSourceManual;
    s.GuestCollectionMethod = method;
    s.OptOutScheduleID = optout;
    // With store false the server is only built, so a builder sees it but no dispatch query does.
    if (store) {
      EXPECT_TRUE(db_->CreateServer(Background(), s));
    }
    return s;
  }
  // Records a finished job of the server, as the result handler would.
  void Record(const std::string& server, const std::string& mode, Time at, Error err = Error(),
              std::string type = "") {
    // A fresh ID per call, so several records of one server and mode coexist, as in
    // DispatchSkipsAndCounts.
    collectionjobs::Job j;
    j.ID = NewUUID();
    j.AssetID = server;
    j.Mode = mode;
    j.CollectedAt = at;
    j.Duration = std::chrono::seconds(1);
    j.Error = std::move(err);
    j.ErrorType = std::move(type);
    ASSERT_TRUE(db_->CreateCollectionJobs(Background(), {j}));
  }
  // Whether one line holds every part.
  bool Logged(std::initializer_list<std::string> parts) const {
    // Every part must occur within one line; parts spread over different lines do not match.
    for (const auto& l : mirror_->Lines()) {
      bool all = true;
      for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  bool Logged(const std::string& text) const { return Logged({text}); }
  // The default clock is the real one; DispatchSkipsAndCounts passes a fake clock to fix the time
  // that opt-out windows and back-offs are measured from.
  guest::BuildEnv Env(Clock& clock = RealClock()) {
    return guest::BuildEnv{*db_, factory_, conf_, frames_.Func(), clock};
  }
  std::shared_ptr<guest::Job> Job(const std::string& mode,
                                  std::shared_ptr<collectors::Collector> c) {
    collectionjobs::Job r;
    r.ID = NewUUID();
    r.AssetID = "s1";
    r.Mode = mode;
    return std::make_shared<guest::Job>(r, "10.0.0.5", *db_, collect::testing::URLOf({"ssh"}),
                                        "SSH", std::move(c), std::nullopt,
                                        std::chrono::seconds(5), frames_.Func());
  }
  // Null when Execute returns some other result type.
  static std::shared_ptr<guest::guestJobResult> Run(guest::Job& j, const Context& ctx) {
    return std::dynamic_pointer_cast<guest::guestJobResult>(j.Execute(ctx));
  }

  configuration::Conf conf_;
  FakeFactory factory_;
  FakeFrames frames_;
  std::shared_ptr<collect::testing::RecordingMirror> mirror_;
  Context ctx_;
};

// Each failing case builds from an unstored server, and only the message's start is compared
// because the rest comes from the store's own error.
TEST_F(PeriodicTest, BuilderErrors) {
  AddCreds("c1");
  AddCreds("cert", std::make_shared<const auth::PrivateKey>(std::vector<uint8_t>{1, 2}, ""));
  struct Case {
    std::string method, creds, want;
  } cases[] = {
      {"SSH", "gone", "get credentials id \"gone\": "},
      {"Unspecified", "c1", "unsupported guest collection method: \"Unspecified\""},
      {"WMIScript", "cert", "unsupported authentication method: \"certificate\" for \"Windows\""},
      {"VMwareTools", "c1", "get vcenter id \"\": "},
  };
  for (const auto& c : cases) {
    // The ID joins method and credentials, so every case gets its own server.
    auto s = AddServer("s-" + c.method + c.creds, c.method, c.creds, "", false);
    auto job = guest::createAssetJob(ctx_, Env(), s, std::nullopt, collectionjobs::kModeFull);
    ASSERT_FALSE(job) << c.method;
    EXPECT_TRUE(job.error().Message().starts_with(c.want)) << job.error().Message();
  }
  // SSH with a key is accepted; the job carries the server's address and its type.
  auto s = AddServer("ok", "SSH", "cert");
  // A key credential is refused in the WMIScript case but accepted for SSH; the job type joins
  // method and mode.
  auto job = guest::NewSSHJob(ctx_, Env(), s, std::nullopt, collectionjobs::kModePerformance);
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ((*job)->Type(), "SSH_Performance");
  EXPECT_EQ((*job)->IP(), "10.0.0.5");
  EXPECT_EQ((*job)->Timeout(), conf_.CollectionTimeout);
}

TEST_F(PeriodicTest, OSCredsValidator) {
  AddCreds("c1");
  AddCreds("cert", std::make_shared<const auth::PrivateKey>(std::vector<uint8_t>{1}, ""));
  // An empty credentials ID passes the check.
  EXPECT_TRUE(validators::OSCreds(ctx_, *db_, ""));
  EXPECT_TRUE(validators::OSCreds(ctx_, *db_, "c1"));
  EXPECT_EQ(validators::OSCreds(ctx_, *db_, "cert").error().Message(),
            "invalid credentials auth method: certificate");
  EXPECT_TRUE(validators::OSCreds(ctx_, *db_, "none").error().Message().starts_with(
      "get credentials: "));
}

TEST_F(PeriodicTest, InMemoryCollectorErrorsAndAborts) {
  auto url = collect::testing::URLOf({"ssh"});
  auto throwing = std::make_shared<collect::testing::FuncCollector>(
      "SSH", [](const Context&, collect::Sink&, const std::vector<collect::CollectorOption>&)
                 -> Status { throw std::runtime_error("boom"); });
  // An exception from the collector becomes an error result instead of leaving Collect.
  auto r = collectors::InMemory(throwing).Collect(ctx_, *db_, url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "collection error occurred: boom");

  // A raw type without extractors is a programming error of the extraction: an abort too.
  auto unknown = std::make_shared<collect::testing::FuncCollector>(
      "SSH", [&](const Context& ctx, collect::Sink& sink,
                 const std::vector<collect::CollectorOption>&) -> Status {
        return sink.WithFingerprint(ctx, "fp", [&](collect::FingerprintedCollectSink& s) {
          // NoSuchRawType has no extractor, so extraction fails inside the fingerprinted block.
          s.AddRDI(ctx, dataitem::NewRawDataItem(url, "NoSuchRawType", {}), {});
          return Ok();
        });
      });
  r = collectors::InMemory(unknown).Collect(ctx_, *db_, url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("collection error occurred: ")) << r.error().Message();

  // The authentication type must survive the wrapping, as the Is check below confirms.
  Error cause = MakeError<internalerrors::AuthenticationError>(NewError("denied"));
  auto failing = std::make_shared<collect::testing::FuncCollector>(
      "SSH", [&](const Context&, collect::Sink&, const std::vector<collect::CollectorOption>&)
                 -> Status { return cause; });
  r = collectors::InMemory(failing).Collect(ctx_, *db_, url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "collection error: denied");
  EXPECT_TRUE(Is<internalerrors::AuthenticationError>(r.error()));

  // Success without a fingerprint: a result whose fingerprint is absent.
  auto silent = std::make_shared<collect::testing::FuncCollector>("SSH", nullptr);
  // A collector with no function delivers nothing and no fingerprint, yet still succeeds.
  r = collectors::InMemory(silent).Collect(ctx_, *db_, url);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Fingerprint);
  EXPECT_EQ(r->Type, "SSH");
}

TEST_F(PeriodicTest, GuestJobFramesByMode) {
  frames_.connections = 0;
  auto full = Run(*Job("Full", factory_.next), ctx_);
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->job->Error) << full->job->Error.Message();
  // With connections 0, a full job keeps its network frame while a performance job drops it.
  ASSERT_EQ(full->frames.size(), 2u);  // Guest, then Network even without connections
  EXPECT_EQ(full->frames[0].Type, "Guest");
  EXPECT_EQ(full->frames[1].Type, "Network");
  // The frame function's address is replaced by the job's address.
  EXPECT_EQ(full->frames[1].Frame->MachineDetails->Network->PrimaryIpAddress, "10.0.0.5");
  EXPECT_EQ(full->frames[0].CollectionJobID, full->job->ID);
  EXPECT_TRUE(full->job->Duration);

  auto perf = Run(*Job("Performance", factory_.next), ctx_);
  ASSERT_EQ(perf->frames.size(), 1u);  // the network frame without connections is dropped
  EXPECT_EQ(perf->frames[0].Type, "Performance");

  frames_.connections = 2;
  frames_.samples = 0;
  perf = Run(*Job("Performance", factory_.next), ctx_);
  // With samples 0 the performance frame is empty and skipped with a log line; two connections
  // keep the network frame.
  ASSERT_EQ(perf->frames.size(), 1u);  // no samples: only the network frame
  EXPECT_EQ(perf->frames[0].Type, "Network");
  EXPECT_TRUE(Logged({"Skipping performance frame", "error=Performance frame is empty"}));
}

TEST_F(PeriodicTest, GuestJobFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> payloads;
    Error collectErr;
    Error framesErr;
    std::string want;
    std::string wantType;
  } cases[] = {
      {"no VM item", {"other"}, Error(), Error(),
       "extractFrames: collection resulted in 0 PDIs (expected 1)", ""},
      {"two VM items", {"vm:a", "vm:b"}, Error(), Error(),
       "extractFrames: collection resulted in 2 PDIs (expected 1)", ""},
      {"frames error", {"vm:a"}, Error(), NewError("bad feature"), "extractFrames: bad feature", ""},
      {"login refused deep in the chain", {},
       Errorf("collection error: %w",
              Errorf("ssh: %w", MakeError<internalerrors::AuthenticationError>(NewError("denied")))),
       Error(), "collection error: ssh: denied", "AuthenticationError"},
  };
  for (const auto& c : cases) {
    frames_.err = c.framesErr;
    // Every case fails inside the job, so no frames come out and only the deep authentication
    // error sets an ErrorType.
    auto r = Run(*Job("Full", std::make_shared<FakeCollector>(c.payloads, c.collectErr)), ctx_);
    ASSERT_TRUE(r->job->Error) << c.name;
    EXPECT_EQ(r->job->Error.Message(), c.want) << c.name;
    EXPECT_EQ(r->job->ErrorType, c.wantType) << c.name;
    EXPECT_TRUE(r->frames.empty()) << c.name;
  }
}

TEST_F(PeriodicTest, DispatchSkipsAndCounts) {
  AddCreds("c1");
  auto clock = FakeClock(Time::FromDate(2026, 12, 16, 10, 0, 0, 0));  // a Wednesday
  const Time now = clock.Now();
  // Five servers are collectable; only ok and oldbad are queued: never lacks a full success,
  // badlogin's login failure is 20 minutes old, opted is in its window.
  AddServer("never");              // no full success: skipped in perf mode, still collectable
  AddServer("ok");
  Record("ok", "Full", now.Add(-std::chrono::hours(2)));
  AddServer("badlogin");
  Record("badlogin", "Full", now.Add(-std::chrono::hours(2)));
  Record("badlogin", "Performance", now.Add(-std::chrono::minutes(20)), NewError("denied"),
         "AuthenticationError");
  AddServer("oldbad");
  Record("oldbad", "Full", now.Add(-std::chrono::hours(3)));
  // This login failure is 90 minutes old and no longer blocks the server, while badlogin's
  // 20-minute one does.
  Record("oldbad", "Performance", now.Add(-std::chrono::minutes(90)), NewError("denied"),
         "AuthenticationError");
  schedule::OptOutSchedule sched;
  sched.ID = "o1";
  sched.Name = "office hours";
  // The window is expected to cover the fake clock's time, as the opt-out log check below shows.
  sched.Days = {{3, {{9, 11}}}};
  ASSERT_TRUE(db_->CreateOptOutSchedule(Background(), sched));
  AddServer("opted", "SSH", "c1", "o1");
  Record("opted", "Full", now.Add(-std::chrono::hours(2)));

  auto recorder = std::make_shared<van4::RecordingCollector>();
  Context ctx = analyticsctx::NewContext(ctx_, recorder);
  // The queue is never started, so dispatched jobs stay on Jobs, and TryReceive drains them
  // without running any.
  auto q = queue::NewQueue(10, nullptr);  // not started: the jobs stay on Jobs
  guest::Dispatch(ctx, Env(clock), "Performance", conf_.PerformanceGuestFrequency, *q);
  std::set<std::string> queued;
  while (auto j = q->Jobs()->TryReceive()) queued.insert(j->job->AssetID());
  EXPECT_EQ(queued, (std::set<std::string>{"ok", "oldbad"}));
  EXPECT_TRUE(Logged({"Skipping performance collection after a failed login", "ServerID=badlogin"}));
  EXPECT_TRUE(Logged("Skipping server because it is opted out from running in the current time"));
  auto events = recorder->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Name, "guest_dispatch");
  // Collectable counts all five stored servers, skipped ones included; collected counts only the
  // two queued.
  EXPECT_EQ(Param(events[0], "collectable_servers_count"), 5);
  EXPECT_EQ(Param(events[0], "collected_servers_count"), 2);
}

TEST_F(PeriodicTest, ResultHandlerWritesABatch) {
  AddCreds("c1");
  AddServer("s1");
  AddServer("s2");
  frames_.connections = 1;
  // A full result: its collection is stored and its frames kept.
  auto full = Run(*Job("Full", factory_.next), ctx_);
  // One failed and one successful performance result in one batch.
  auto bad = Job("Performance", std::make_shared<FakeCollector>(
                                    std::vector<std::string>{}, NewError("unreachable")));
  auto badResult = Run(*bad, ctx_);
  // The failed result is moved to s2 so its error lands on a different server than the successes.
  badResult->job->AssetID = "s2";
  auto good = Run(*Job("Performance", factory_.next), ctx_);

  guest::ResultHandler h(*db_, 10, std::chrono::seconds(1));
  // The fourth entry is no guest result: it is logged as a type error and skipped, leaving three
  // job rows.
  std::vector<queue::JobResult> batch{full, badResult, good,
                                      std::make_shared<queue::JobResultBase>()};
  h.Handle(ctx_, batch);
  EXPECT_TRUE(Logged("Type error"));
  EXPECT_EQ(Rows("collection_jobs"), 3);
  EXPECT_EQ(Rows("frames"), 4);  // full: Guest + Network; perf: Performance + Network
  // Only one SUCCESS collection row results from the whole batch.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM collections WHERE status = 'SUCCESS'"), 1);
  auto s2 = db_->GetServer(Background(), "s2");
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->PerformanceCollection.LastCollectionJobIDIfError, badResult->job->ID);
  auto s1 = db_->GetServer(Background(), "s1");
  EXPECT_TRUE(s1->FullCollection.LastSuccessfulCollectionTime);
  EXPECT_TRUE(s1->PerformanceCollection.LastSuccessfulCollectionTime);

  // Values that are no guest results write nothing.
  h.Handle(ctx_, {std::make_shared<queue::JobResultBase>()});
  EXPECT_EQ(Rows("collection_jobs"), 3);
}

// A partial collection (the script ran without root rights) is a success that shows the
// script's warning: job, server status and error text say so, its data and frames are kept, and
// the complete collection before it stays stored until a complete one replaces it.
TEST_F(PeriodicTest, PartialCollectionEndsWithAWarning) {
  AddCreds("c1");
  AddServer("s1");
  guest::ResultHandler h(*db_, 10, std::chrono::seconds(1));
  // A complete full collection is stored first, so the partial one must not replace it.
  h.Handle(ctx_, {Run(*Job("Full", factory_.next), ctx_)});

  const std::string warning = "This script is run with non-root user, it might fail or collect "
                              "partial data.";
  auto partial = std::make_shared<FakeCollector>(std::vector<std::string>{"vm:u1"}, Error());
  partial->partial = warning;
  auto r = Run(*Job("Full", partial), ctx_);
  ASSERT_TRUE(r && r->collectionResult);
  ASSERT_TRUE(r->job->Error);
  EXPECT_EQ(r->job->Error.Message(), warning);
  EXPECT_EQ(r->job->ErrorType, collectionjobs::kPartialCollection);
  EXPECT_EQ(r->frames.size(), 2u);
  h.Handle(ctx_, {r});
  // Four frames: two from the complete collection and two from the partial one.
  EXPECT_EQ(Rows("frames"), 4);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM collections WHERE status = 'SUCCESS'"), 1);
  EXPECT_EQ(Count("SELECT count(*) AS n FROM collections WHERE status = 'PARTIAL'"), 1);
  auto s1 = db_->GetServer(Background(), "s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Status, servers::kStatusWarning);
  EXPECT_EQ(s1->FullCollection.LastCollectionJobIDIfError, r->job->ID);
  // The partial run counts as a successful attempt, making two, while its job ID is kept as the
  // server's last error.
  EXPECT_EQ(s1->FullCollection.GuestAttemptsSuccessCount, 2u);
  auto texts = db_->ListCollectionErrors({r->job->ID});
  ASSERT_TRUE(texts);
  EXPECT_EQ((*texts)[r->job->ID], warning);

  // A complete collection clears the warning and replaces both stored collections.
  h.Handle(ctx_, {Run(*Job("Full", factory_.next), ctx_)});
  // One collection row remains after the complete one replaced both the earlier SUCCESS and the
  // PARTIAL.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM collections"), 1);
  s1 = db_->GetServer(Background(), "s1");
  EXPECT_EQ(s1->Status, servers::kStatusScheduled);
  EXPECT_EQ(s1->FullCollection.LastCollectionJobIDIfError, "");
}

// A full collection the store cannot keep fails its job record and keeps no frames, so the
// server shows an error and the next full attempt waits for the back-off.
TEST_F(PeriodicTest, ResultHandlerFailsTheJobWhenStoringFails) {
  AddCreds("c1");
  AddServer("s1");
  auto r = Run(*Job("Full", factory_.next), ctx_);
  ASSERT_TRUE(r && r->collectionResult && !r->job->Error);
  ASSERT_EQ(r->frames.size(), 2u);
  // The raw item names a parent that was never stored: the store refuses to save it.
  auto& item = r->collectionResult->RDIs[0];
  // The relation names a parent item that was never saved, so saving the raw item fails.
  item.RDIRelations = {{GuestItem(r->url, "never stored"), item.RDI, "ChildOf"}};
  guest::ResultHandler h(*db_, 10, std::chrono::seconds(1));
  h.Handle(ctx_, {r});
  EXPECT_TRUE(Logged("sink.WithFingerprint()"));
  EXPECT_EQ(Rows("frames"), 0);
  auto job = db_->GetCollectionJob(r->job->ID);
  ASSERT_TRUE(job) << job.error().Message();
  ASSERT_TRUE(job->Error);
  EXPECT_TRUE(job->Error.Message().starts_with("storing collection: ")) << job->Error.Message();
  EXPECT_NE(job->Error.Message().find("failed to save RDI"), std::string::npos)
      << job->Error.Message();
  EXPECT_EQ(Count("SELECT count(*) AS n FROM collections WHERE status = 'SUCCESS'"), 0);
  auto s1 = db_->GetServer(Background(), "s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->FullCollection.LastCollectionJobIDIfError, r->job->ID);
  EXPECT_FALSE(s1->FullCollection.LastSuccessfulCollectionTime);
  EXPECT_TRUE(s1->HasError());
  // Within the back-off the server is not due again.
  const Time now = Time::Now();
  // The server's failed full attempt just now keeps it out of this window, so nothing is due.
  auto due = db_->ListFullCollectableServers(Background(), now.Add(-std::chrono::hours(24)),
                                             now.Add(-std::chrono::hours(1)));
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->empty());
}

// Job records and frames are one write: frames the store refuses leave no job recorded, so the
// server stays due instead of counting as collected without its frames.
TEST_F(PeriodicTest, ResultHandlerWritesJobsAndFramesTogether) {
  AddCreds("c1");
  AddServer("s1");
  auto r = Run(*Job("Full", factory_.next), ctx_);
  ASSERT_TRUE(r && r->collectionResult && !r->job->Error);
  ASSERT_EQ(r->frames.size(), 2u);
  // The trigger aborts every frame insert, so the handler's combined write fails as a whole.
  Exec("CREATE TRIGGER refuse_frames BEFORE INSERT ON frames BEGIN "
       "SELECT RAISE(ABORT, 'frames refused'); END;");
  guest::ResultHandler h(*db_, 10, std::chrono::seconds(1));
  h.Handle(ctx_, {r});
  EXPECT_TRUE(Logged({"CreateFrames()", "frames refused"}));
  EXPECT_EQ(Rows("frames"), 0);
  EXPECT_EQ(Rows("collection_jobs"), 0);
  auto s1 = db_->GetServer(Background(), "s1");
  ASSERT_TRUE(s1);
  EXPECT_FALSE(s1->FullCollection.LastSuccessfulCollectionTime);
  const Time now = Time::Now();
  auto due = db_->ListFullCollectableServers(Background(), now.Add(-std::chrono::hours(24)),
                                             now.Add(-std::chrono::hours(1)));
  ASSERT_TRUE(due);
  // With no job recorded, s1 is still due for a full collection.
  ASSERT_EQ(due->size(), 1u);

  // Once the store takes frames again, the server's next collection is written whole.
  Exec("DROP TRIGGER refuse_frames;");
  h.Handle(ctx_, {Run(*Job("Full", factory_.next), ctx_)});
  EXPECT_EQ(Rows("frames"), 2);
  EXPECT_EQ(Rows("collection_jobs"), 1);
}

TEST_F(PeriodicTest, NoSecondCollectionWhileTheResultWaits) {
  AddCreds("c1");
  AddServer("s1");
  // A two-second batch window keeps the finished result waiting while the second dispatch runs.
  auto handler = std::make_shared<guest::ResultHandler>(*db_, 10, std::chrono::seconds(2));
  auto q = queue::NewQueue(2, handler);
  auto [ctx, cancel] = WithCancel(ctx_);
  q->Start(ctx);
  auto recorder = std::make_shared<van4::RecordingCollector>();
  Context actx = analyticsctx::NewContext(ctx_, recorder);
  guest::Dispatch(actx, Env(), "Full", conf_.FullGuestFrequency, *q);
  // The job ends at once; its result waits for the batch window. The next tick queues nothing.
  for (int i = 0; i < 200 && factory_.next->calls == 0; ++i) {
    // Polls up to two seconds until a worker has called the collector.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The job has ended but its result waits, and the server still counts as queued or running, so
  // nothing is queued.
  guest::Dispatch(actx, Env(), "Full", conf_.FullGuestFrequency, *q);
  EXPECT_TRUE(Logged({"Collection is already queued or running, skipping", "AssetID=s1"}));
  auto events = recorder->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Param(events[0], "collected_servers_count"), 1);
  EXPECT_EQ(Param(events[1], "collected_servers_count"), 0);
  // Stopping the queue writes the waiting result, which is why one job row exists afterwards.
  q->Stop();
  cancel();
  // The collector ran only once across both ticks.
  EXPECT_EQ(factory_.next->calls, 1);
  EXPECT_EQ(Rows("collection_jobs"), 1);
}

TEST_F(PeriodicTest, TerminationCheck) {
  EXPECT_FALSE(isDiscoveryClientTerminated(ctx_, *db_));
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(isDiscoveryClientTerminated(ended, *db_));
  // A deleted client reports a reason naming its path, which the log line must carry.
  ASSERT_TRUE(db_->UpdateInstalledModeSettings(Background(), [](settings::InstalledModeSettings& s) {
    s.DiscoveryClientState = "DELETED";
    s.TRVDiscoveryClientPath = "projects/p/locations/l/discoveryClients/d";
  }));
  EXPECT_TRUE(isDiscoveryClientTerminated(ctx_, *db_));
  EXPECT_TRUE(Logged("Skipping collection as discovery client has been terminated reason="
                     "DiscoveryClient resource projects/p/locations/l/discoveryClients/d has "
                     "been deleted"));
}

TEST_F(PeriodicTest, StopEndsADispatchWaitingOnAFullQueue) {
  AddCreds("c1");
  for (const char* id : {"a", "b", "c", "d"}) AddServer(id);
  factory_.next->block = true;
  conf_.GuestCollectionWorkersPool = 1;
  // Never started: Stop returns at once, so its null factory is never used.
  Manager idle(nullptr, conf_);
  idle.Stop();  // never started: returns at once

  // The no-op deleter leaves factory_ owned by the fixture.
  Manager m(std::shared_ptr<collectors::Factory>(&factory_, [](collectors::Factory*) {}), conf_,
            frames_.Func());
  m.StartQueues(ctx_, conf_, *db_);
  // Four servers with one worker: one job blocks, one waits on Jobs, and the dispatch thread waits
  // to send the next.
  std::thread dispatch([&] { m.DispatchGuest("Full"); });
  // One job executes, one waits on Jobs, the dispatcher waits with the next.
  for (int i = 0; i < 500 && factory_.next->calls == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The extra wait lets the queue fill; one call then shows that a single worker runs at a time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(factory_.next->calls, 1);
  const auto start = std::chrono::steady_clock::now();
  m.Stop();
  dispatch.join();
  // Stop must cancel the blocked job and the waiting dispatch well before the blocked job would
  // end on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_TRUE(Logged("Dispatch done, canceled by context."));
  // The cancelled job's result is still recorded.
  EXPECT_EQ(Rows("collection_jobs"), 1);
}

}  // namespace
}  // namespace kavet::periodiccollector
