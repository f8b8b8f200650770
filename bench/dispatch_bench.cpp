// The guest dispatch over a real store of 10,000 due servers with credentials and an opt-out
// schedule (half never collected, half last collected two days ago): one full dispatch tick into
// a queue with room for every job, timed from the dispatcher's own log lines (listing, then each
// queued job with its opt-out lookup and credential read), beside ListFullCollectableServers
// alone in the same run. Then one result batch of 10 performance results with 20 frames (about
// 1.9 MB of frame JSON) through the result handler. Not a Google Benchmark loop: medians of a
// few runs. Usage: dispatch_bench [RUNS]
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <mutex>

#include "base/uuid.h"
#include "bench/store_bench_common.h"
#include "cloud/trevanta/asset_frame.h"
#include "logging/applogger/applogger.h"
#include "service/periodiccollector/collectors/collectors.h"
#include "service/periodiccollector/guest/guest.h"
#include "service/periodiccollector/queue/queue.h"
#include "shared/collect/auth/auth.h"

namespace kavet {
namespace {

using storebench::Check;
using storebench::Clock;
using storebench::Ms;
using storebench::Percentile;
using storebench::Store;

// Sizes both the seeded server rows and the queue capacity, so every due server fits in the queue
// and Dispatch is never held up by a full queue.
constexpr int kServers = 10000;

// The steady time of the dispatcher's lines.
class TimingMirror final : public applogger::Mirror {
 public:
  // Reads the steady clock before taking the lock, so waiting on the mutex does not shift the
  // stamp. It matches the exact message texts. If those texts differ, pushed stays 0 and the time
  // points keep their default values.
  void Log(int, const std::string& message, std::span<const applogger::Value>) override {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    if (message == "Dispatch loop started") started = now;
    if (message == "Job pushed to the queue") {
      if (pushed == 0) firstPush = now;
      lastPush = now;
      ++pushed;
    }
  }
  // Error lines carry no timing, so they are dropped.
  void LogError(const Error&, const std::string&, std::span<const applogger::Value>) override {}
  Status Close() override { return Ok(); }
  std::mutex mu_;
  Clock::time_point started, firstPush, lastPush;
  int pushed = 0;
};

// Fails every call with "not run", so any collection attempt reports an error and no machine is
// contacted.
class NoCollector final : public collectors::Collector {
 public:
  Result<collectors::CollectionResult> Collect(const Context&, dataaccess::InstalledModeDAL&,
                                               const dataitem::URLPtr&) override {
    return NewError("not run");
  }
};
// Hands out a fresh NoCollector for both SSH and WMI, so guest::BuildEnv can be built without real
// transports.
class NoFactory final : public collectors::Factory {
 public:
  Result<collectors::CollectorPtr> NewSSH(const dataitem::URLPtr&) override {
    return collectors::CollectorPtr(std::make_shared<NoCollector>());
  }
  Result<collectors::CollectorPtr> NewWMI(const dataitem::URLPtr&) override {
    return collectors::CollectorPtr(std::make_shared<NoCollector>());
  }
};

void Seed(Store& s) {
  for (int i = 0; i < 100; ++i) {
    credentials::Credentials c;
    c.ID = Sprintf("cred-%03d", i);
    c.Name = c.ID;
    c.Target = credentials::kTargetVM;
    c.User = "root";
    c.Auth = std::make_shared<const auth::Password>("secret");
    c.CreatedAt = Time::Now();
    Check("CreateCredentials", s.db->CreateCredentials(Background(), c));
  }
  schedule::OptOutSchedule o;
  o.ID = "optout-1";
  o.Name = "never";
  Check("CreateOptOutSchedule", s.db->CreateOptOutSchedule(Background(), o));
  // Doubled %% survives Sprintf as a single % for SQLite's own printf, while %d takes kServers as
  // the recursion bound.
  Check("seed servers",
        s.Script(Sprintf(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
            "INSERT INTO servers (id, name, created_at, source, status, ip, ip_integer, os, "
            "credentials_id, credentials_name, guest_collection_method, opt_out_schedule_id, "
            "opt_out_schedule_name, last_full_collection_success) "
            "SELECT printf('srv-%%06d', i), printf('server-%%d', i), "
            "'2026-01-01 10:00:00+00:00', 'Manual', 'Scheduled', "
            "printf('10.%%d.%%d.%%d', i / 65536, (i / 256) %% 256, i %% 256), 167772160 + i, "
            "'Linux', printf('cred-%%03d', i %% 100), printf('cred-%%03d', i %% 100), 'SSH', "
            "'optout-1', 'never', "
            "CASE WHEN i %% 2 = 0 THEN '2026-01-01 10:00:00+00:00' ELSE NULL END FROM n",
            kServers)));
}

// Each run first times the store listing alone, with cutoffs derived from a default Conf. It then
// runs one real Dispatch and recovers its listing and per-job costs from the mirrored log stamps,
// because Dispatch itself returns no timings.
void BenchDispatch(Store& s, int runs) {
  configuration::Conf conf;
  NoFactory factory;
  std::vector<double> floor, listing, perJob, tick;
  size_t listed = 0;
  for (int r = 0; r < runs; ++r) {
    const Time now = Time::Now();
    auto t0 = Clock::now();
    auto l = s.db->ListFullCollectableServers(Background(), now.Add(-conf.FullGuestFrequency),
                                              now.Add(-conf.FailedCollectionBackoff));
    floor.push_back(Ms(Clock::now() - t0));
    Check("ListFullCollectableServers", l ? Status(Ok()) : Status(l.error()));
    listed = l->size();

    // A fresh mirror per run, so pushed and the time points start from zero each run.
    auto mirror = std::make_shared<TimingMirror>();
    const applogger::Option opts[] = {applogger::WithCloudLogger(mirror),
                                      applogger::WithVerbosity(2)};
    Context ctx =
        applogger::NewContext(Background(), applogger::New(filelogger::Handle(), "", {}, opts));
    // Capacity kServers holds every job this tick can push, so push timings measure the dispatcher
    // rather than queue back-pressure.
    auto q = queue::NewQueue(kServers, nullptr);  // room for every job: nothing blocks
    guest::BuildEnv env{*s.db, factory, conf, {}};
    auto t1 = Clock::now();
    guest::Dispatch(ctx, env, collectionjobs::kModeFull, conf.FullGuestFrequency, *q);
    tick.push_back(Ms(Clock::now() - t1));
    // Counts the intervals between first and last push, which is one less than the number of
    // pushes, and floors it at 1 so 0 or 1 pushes never divide by zero. Example: 10,000 pushes
    // spanning 5,000 ms give 9,999 intervals, about 0.5 ms per job.
    const double jobs = mirror->pushed > 1 ? mirror->pushed - 1 : 1;
    const double per = Ms(mirror->lastPush - mirror->firstPush) / jobs;
    perJob.push_back(per);
    // The first push also includes that job's own opt-out lookup and credential read, so one
    // per-job cost is subtracted. Example: 250 ms from start to first push minus 0.5 leaves 249.5
    // ms of listing.
    listing.push_back(Ms(mirror->firstPush - mirror->started) - per);
    q->Stop();
  }
  // Medians of the runs; li / f is how much slower listing inside Dispatch is than the bare store
  // call.
  const double f = Percentile(floor, 0.5), li = Percentile(listing, 0.5);
  std::printf(
      "full dispatch tick over %d due servers (%zu listed): listing %.1f ms against "
      "ListFullCollectableServers alone %.1f ms (%.2fx; targets 1.2x and 300 ms), %.3f ms per "
      "queued job (target 1 ms), whole tick %.1f ms; medians of %d runs\n",
      kServers, listed, li, f, li / f, Percentile(perJob, 0.5), Percentile(tick, 0.5), runs);
}

// A performance frame of about `bytes` bytes of JSON.
std::shared_ptr<trevanta::AssetFrame> PerformanceFrame(size_t bytes, uint32_t seed) {
  // Samples are added until samples.size() × 300 reaches bytes, taking about 300 bytes per sample.
  // For 95 << 10 = 97,280 that stops at 325 samples (324 × 300 = 97,200 is still below).
  // Timestamps step 20 s. The seed-driven recurrence makes each body differ, and fmod bounds
  // percentages below 100 and IOPS below 1200.
  auto f = std::make_shared<trevanta::AssetFrame>();
  f->CollectionType = "SOURCE_TYPE_GUEST_OS_SCAN";
  f->TraceToken = NewUUID();
  f->MachineDetails.emplace().Uuid = NewUUID();
  auto& samples = f->PerformanceSamples.emplace();
  double v = seed;
  for (int64_t t = 1767261600; samples.size() * 300 < bytes; t += 20) {
    trevanta::PerformanceSample smp;
    v = v * 1.000123 + 0.731;
    smp.Cpu.emplace().UtilizedPercentage = std::fmod(v, 100.0);
    smp.Memory.emplace().UtilizedPercentage = std::fmod(v * 1.7, 100.0);
    auto& disk = smp.Disk.emplace();
    disk.AverageReadIops = std::fmod(v * 3.1, 1200.0);
    disk.AverageWriteIops = std::fmod(v * 2.3, 1200.0);
    disk.AverageIops = disk.AverageReadIops + disk.AverageWriteIops;
    auto& net = smp.Network.emplace();
    net.AverageEgressBps = std::fmod(v * 12345.678, 1e9);
    net.AverageIngressBps = std::fmod(v * 23456.789, 1e9);
    smp.SampleTime = FormatRFC3339(Time::FromUnix(t));
    samples.push_back(std::move(smp));
  }
  return f;
}

// The 20 bodies are built once, outside the timing. Each run builds 10 fresh performance results
// for srv-000001 to srv-000010, and only h.Handle is timed.
void BenchResultBatch(Store& s, int runs) {
  guest::ResultHandler h(*s.db, 10, std::chrono::seconds(10));
  std::vector<std::shared_ptr<trevanta::AssetFrame>> bodies;
  for (int i = 0; i < 20; ++i) bodies.push_back(PerformanceFrame(95 << 10, 7 + i));
  std::vector<double> ms;
  uint64_t bytes = 0;
  for (int r = 0; r < runs; ++r) {
    std::vector<queue::JobResult> batch;
    for (int j = 0; j < 10; ++j) {
      auto res = std::make_shared<guest::guestJobResult>();
      res->job = std::make_shared<collectionjobs::Job>();
      res->job->ID = NewUUID();
      res->job->AssetID = Sprintf("srv-%06d", 1 + j);
      res->job->Mode = collectionjobs::kModePerformance;
      res->job->CollectedAt = Time::Now();
      res->job->Duration = std::chrono::seconds(3);
      res->collectionResult.emplace();
      for (int k = 0; k < 2; ++k) {
        frames::Frame f;
        f.ID = NewUUID();
        f.CollectionJobID = res->job->ID;
        f.CollectedAt = Time::Now();
        f.Type = frames::kTypePerformance;
        // 2 * j + k runs over 0 to 19, so each body is used once per batch.
        f.Frame = bodies[static_cast<size_t>(2 * j + k)];
        res->frames.push_back(std::move(f));
      }
      batch.push_back(res);
    }
    auto t0 = Clock::now();
    h.Handle(Background(), batch);
    ms.push_back(Ms(Clock::now() - t0));
  }
  // Sums the stored SizeBytes of two frames of one server, and the printout multiplies by 10 to
  // estimate the batch. If the listing fails, bytes stays 0 and the size prints as 0.
  auto frames = s.db->ListServerFrames(Background(), "srv-000001", frames::kTypePerformance, 2);
  if (frames) {
    for (const auto& f : *frames) bytes += f.SizeBytes;
  }
  std::printf(
      "guest result batch through the handler (10 results, 20 frames, about %.0f KB of frame "
      "JSON): median %.1f ms, max %.1f ms over %d batches (target 100 ms; compare store_bench "
      "guest)\n",
      static_cast<double>(bytes) * 10.0 / 1024.0, Percentile(ms, 0.5), Percentile(ms, 1.0), runs);
}

}  // namespace
}  // namespace kavet

int main(int argc, char** argv) {
  using namespace kavet;
  // atoi gives 0 for a non-numeric argument, so no runs are made.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  storebench::Store s;
  // Seeding must come first. Both benches read the same store, and the result batch runs after
  // dispatch on that store.
  Seed(s);
  BenchDispatch(s, runs);
  BenchResultBatch(s, runs);
  return 0;
}
