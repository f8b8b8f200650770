/*
 * Tests the statistics job against an in-memory StatisticsDB, where each read can be made to fail,
 * and a collector that records each event or error as one text line. One test checks the event
 * lines and schema log lines of a full run. A table test checks that each failing read ends the
 * run with the expected log line and events. A scheduled test drives two runs through a fake clock
 * and checks that they share one valid UUID action ID.
 */
#include "service/stats/stats.h"

#include <gtest/gtest.h>

#include <mutex>

#include "service/housekeeping_testutil_test.h"
#include "base/uuid.h"
#include "shared/analytics/context/context.h"
#include "util/uuidctx/uuidctx.h"

namespace kavet::stats {
namespace {

using housekeepingtest::FileLog;
using namespace std::chrono_literals;

// Each read returns its stored field unless its fail flag is set; the error messages reappear in
// the expected log lines.
class FakeDB : public StatisticsDB {
 public:
  Result<std::vector<semver::Version>> DBVersionHistory() override {
    if (failHistory) return NewError("no table");
    return history;
  }
  Result<std::vector<internalfeatures::Statistics>> FeaturesStatistics(const Context&) override {
    if (failFeatures) return NewError("no features");
    return features;
  }
  Result<frames::Statistics> FramesStatistics(const Context&) override {
    if (failFrames) return NewError("no frames");
    return frameStats;
  }
  Result<servers::Statistics> ServersStatistics(const Context&) override {
    if (failServers) return NewError("no servers");
    return serverStats;
  }
  bool failHistory = false, failFeatures = false, failFrames = false, failServers = false;
  std::vector<semver::Version> history;
  std::vector<internalfeatures::Statistics> features;
  frames::Statistics frameStats;
  servers::Statistics serverStats;
};

// Keeps every event as "name k=v k=v ..." and every error as "action_error <category> <id>".
class RecordingCollector : public van4::Collector {
 public:
  void CollectEvent(const Context&, const van4::Event& e) override {
    std::string line = e.Name;
    // Params are joined in their stored order, so the expected strings fix the event's parameter
    // order too.
    for (const auto& [k, v] : e.Params) {
      line += " " + k + "=";
      if (const auto* i = std::get_if<int64_t>(&v)) {
        line += std::to_string(*i);
      } else {
        // Values are either int64 or string; std::get throws bad_variant_access for any other
        // alternative.
        line += std::get<std::string>(v);
      }
    }
    // The lock guards only the push, because in the scheduled test the runs call the collector
    // from scheduler tasks.
    std::lock_guard lock(mu);
    events.push_back(line);
  }
  void CollectError(const Context& ctx, const std::string& category) override {
    std::lock_guard lock(mu);
    events.push_back("action_error " + category + " " + uuidctx::FromContextOrEmpty(ctx));
  }
  Status Close() override { return Ok(); }
  std::mutex mu;
  std::vector<std::string> events;
};

// Dereferences the parse result unchecked; only well-formed literals are passed.
semver::Version V(const char* s) { return *semver::NewVersion(s); }

struct Fixture {
  Fixture() {
    // The context chain is the log context, then action ID "act-1", then the collector;
    // collectStats reads all three from it.
    ctx = analyticsctx::NewContext(uuidctx::NewContext(log.ctx, "act-1"), collector);
  }
  FileLog log;
  std::shared_ptr<RecordingCollector> collector = std::make_shared<RecordingCollector>();
  Context ctx;
  FakeDB db;
};

TEST(StatsTest, EventsAndSchemaLines) {
  Fixture f;
  f.db.serverStats = {.TotalVMs = 10,
                      .TotalFullCollected = 7,
                      .TotalPerfCollected = 6,
                      .ActiveInventoryCollections = 1,
                      .ActiveFullCollections = 2,
                      .ActivePerfCollections = 3,
                      .FullGuestAttemptsSuccessCount = 11,
                      .FullGuestAttemptsErrorCount = 12,
                      .PerfGuestAttemptsSuccessCount = 13,
                      .PerfGuestAttemptsErrorCount = 14};
  f.db.frameStats = {.TotalFramesCount = 4, .TotalFramesSizeBytes = 3145727};
  // The expected lines show success_count=9 error_count=1 for CPU, so in these initializers the
  // error count comes before the success count.
  f.db.features = {{"CPU", "vsphere", 1, 9}, {"OS", "linux", 0, 2}};
  f.db.history = {V("1.11.0"), V("6.3.8")};
  // Called directly rather than through Start, so the log lines carry no "statistics" name prefix
  // and the action ID is the fixed "act-1".
  internal::collectStats(f.ctx, f.db);
  EXPECT_EQ(f.collector->events,
            (std::vector<std::string>{
                "installed_mode_server_statistics action_id=act-1 servers_count=10 "
                "last_perf_successful_count=6 last_full_successful_count=7 "
                "active_full_successful_count=2 active_perf_successful_count=3 "
                "active_vcenter_inventory_successful_count=1 frames_count=4 frames_size_mib=2",
                "installed_mode_collection_attempts_statistics action_id=act-1 "
                "full_guest_attempts_success_count=11 full_guest_attempts_error_count=12 "
                "perf_guest_attempts_success_count=13 perf_guest_attempts_error_count=14",
                "features action_id=act-1 feature_id=CPU rdi_type=vsphere success_count=9 "
                "error_count=1",
                "features action_id=act-1 feature_id=OS rdi_type=linux success_count=2 "
                "error_count=0",
            }));
  // The FileLog format is the message, a tab, then the fields as JSON; there is one line per
  // history entry, in order.
  EXPECT_EQ(f.log.Lines(), (std::vector<std::string>{
                               "DB schema version: \t{\"version\": \"1.11.0\"}",
                               "DB schema version: \t{\"version\": \"6.3.8\"}",
                           }));
}

TEST(StatsTest, FailuresEndTheRun) {
  struct Case {
    std::function<void(FakeDB&)> setup;
    std::string line;
    // Held as prefixes because the full lines of the zero-valued events are not the point of this
    // test.
    std::vector<std::string> events;  // prefixes
  } cases[] = {
      {[](FakeDB& d) { d.failServers = true; },
       "ServersStatistics\t{\"error\": \"no servers\"}",
       {"action_error ServersStatisticsError act-1"}},
      {[](FakeDB& d) { d.failFrames = true; },
       "FramesStatistics\t{\"error\": \"no frames\"}",
       {"action_error FramesStatisticsError act-1"}},
      {[](FakeDB& d) { d.failFeatures = true; },
       "FeaturesStatistics\t{\"error\": \"no features\"}",
       {"installed_mode_server_statistics ", "installed_mode_collection_attempts_statistics ",
        "action_error FeaturesStatistics act-1"}},
      {[](FakeDB& d) { d.failHistory = true; },
       "DBVersionHistory\t{\"error\": \"no table\"}",
       {"installed_mode_server_statistics ", "installed_mode_collection_attempts_statistics ",
        "action_error DBVersionHistoryError act-1"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // A history entry is set so that a read that does not fail would log a schema line; the single
    // expected log line therefore also proves that the run stopped before the history read.
    f.db.history = {V("6.3.8")};
    c.setup(f.db);
    internal::collectStats(f.ctx, f.db);
    EXPECT_EQ(f.log.Lines(), std::vector<std::string>{c.line});
    // Checked as an ASSERT before the loop indexes into both vectors.
    ASSERT_EQ(f.collector->events.size(), c.events.size()) << c.line;
    for (size_t i = 0; i < c.events.size(); ++i) {
      EXPECT_TRUE(f.collector->events[i].starts_with(c.events[i])) << f.collector->events[i];
    }
  }
}

TEST(StatsTest, RunsShareOneActionID) {
  FileLog log;
  auto collector = std::make_shared<RecordingCollector>();
  FakeClock clock;
  CronScheduler scheduler(clock);
  scheduler.Start();
  auto db = std::make_shared<FakeDB>();
  // The array converts to the std::span parameter of Start.
  const Option opts[] = {WithFrequency(1h)};
  Start(analyticsctx::NewContext(log.ctx, collector), scheduler, db, opts);
  // Each one-hour advance makes one run due, and WaitIdle lets it finish before the next advance;
  // the test expects exactly two runs.
  clock.Advance(1h);
  scheduler.WaitIdle();
  clock.Advance(1h);
  scheduler.WaitIdle();
  scheduler.Stop();
  std::vector<std::string> ids;
  for (const auto& e : collector->events) {
    if (e.starts_with("installed_mode_server_statistics")) {
      // The offset 10 is the length of "action_id=".
      size_t at = e.find("action_id=") + 10;
      ids.push_back(e.substr(at, e.find(' ', at) - at));
    }
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_TRUE(IsValidUUID(ids[0])) << ids[0];
  // Start names the logger "statistics", so each "Done" line has that prefix; there are no schema
  // lines because the FakeDB history is empty.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"statistics\tDone", "statistics\tDone"}));
}

}  // namespace
}  // namespace kavet::stats
