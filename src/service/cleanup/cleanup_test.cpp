/*
 * Tests for the cleanup job, driven through a fake clock and a real cron scheduler. FakeDB records
 * each delete call as a text line, along with the name of the logger it was given. It can fail any
 * call whose line starts with a chosen prefix, and it can hold every call until released, which
 * keeps a run open. Fixture starts the scheduler on construction and stops it on destruction. Its
 * Tick advances the clock and waits for the scheduler to go idle, so assertions see finished runs.
 * The tests check the order and arguments of the deletes, how failures are logged, the run periods
 * and the skip of an overlapping run.
 */
#include "service/cleanup/cleanup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "service/housekeeping_testutil_test.h"

namespace kavet::cleanup {
namespace {

using housekeepingtest::FileLog;
using namespace std::chrono_literals;

// Records each call as a line; fails the calls whose line starts with a given text.
class FakeDB : public RetentionDB {
 public:
  Status DeleteOldFrames(const Context& ctx, const frames::Type& type,
                         const Time& deadline) override {
    // The deadline is written as Unix seconds, so a test can compare it with the run time minus
    // the maximum age.
    return Record(ctx, Sprintf("DeleteOldFrames %s %d", type, deadline.Unix()));
  }
  Status DeleteNonPendingFrames(const Context& ctx, const collectionjobs::CollectionMode& mode,
                                const std::vector<frames::Type>& types, int keep) override {
    return Record(ctx, Sprintf("DeleteNonPendingFrames %s %v %d", mode, types, keep));
  }
  Status DeleteOldCollections(const Context& ctx, const collectionjobs::CollectionMode& mode,
                              int keep) override {
    return Record(ctx, Sprintf("DeleteOldCollections %s %d", mode, keep));
  }
  Status DeleteOldCollectionsWithoutFrames(const Context& ctx,
                                           const collectionjobs::CollectionMode& mode,
                                           int keep) override {
    return Record(ctx, Sprintf("DeleteOldCollectionsWithoutFrames %s %d", mode, keep));
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> LoggerNames() {
    std::lock_guard lock(mu_);
    return names_;
  }
  std::vector<std::string> fail;
  std::atomic<bool> block{false};
  std::atomic<bool> release{false};

 private:
  // The lock is taken after the wait loop, so a held call does not block other threads from
  // reading Calls or LoggerNames.
  Status Record(const Context& ctx, std::string call) {
    while (block && !release) std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mu_);
    // The logger name from ctx is recorded per call, so tests can check which named sub-logger
    // each deletion ran under.
    names_.push_back(applogger::FromContextOrDiscard(ctx).name());
    // Matching is by prefix. "DeleteOldCollections " with a trailing space fails
    // DeleteOldCollections but not DeleteOldCollectionsWithoutFrames.
    for (const auto& f : fail) {
      if (call.starts_with(f)) {
        // A failed call is still recorded, so call counts include failures.
        calls_.push_back(call);
        return NewError("database is locked");
      }
    }
    calls_.push_back(std::move(call));
    return Ok();
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> names_;
};

struct Fixture {
  Fixture() { scheduler.Start(); }
  ~Fixture() { scheduler.Stop(); }
  // WaitIdle after the advance makes any run the advance started finish before the test reads
  // results.
  void Tick(Duration d) {
    clock.Advance(d);
    scheduler.WaitIdle();
  }
  FileLog log;
  // Runs start at Unix time 1700000000, so expected deadlines can be computed from it.
  FakeClock clock{Time::FromUnix(1700000000)};
  CronScheduler scheduler{clock};
  std::shared_ptr<FakeDB> db = std::make_shared<FakeDB>();
};

TEST(CleanupTest, DeletesInOrderWithTheDefaults) {
  Fixture f;
  const Option opts[] = {WithClock(f.clock)};
  Start(f.log.ctx, f.scheduler, f.db, opts);
  // At 59 minutes the default one-hour frequency has not yet come due.
  f.Tick(59min);
  EXPECT_TRUE(f.db->Calls().empty());
  f.Tick(1min);
  // The first run happens exactly one default period (3600 s) after start.
  const int64_t now = 1700000000 + 3600;
  EXPECT_EQ(f.db->Calls(),
            (std::vector<std::string>{
                Sprintf("DeleteOldFrames Performance %d", now - 720 * 3600),
                Sprintf("DeleteOldFrames Network %d", now - 12 * 3600),
                "DeleteNonPendingFrames Performance [Performance Network] 3",
                "DeleteOldCollections Full 3",
                "DeleteOldCollections VCenterInventory 3",
                "DeleteOldCollectionsWithoutFrames Performance 3",
            }));
  EXPECT_EQ(f.db->LoggerNames(),
            (std::vector<std::string>{"cleanup.deleteFrames", "cleanup.deleteFrames",
                                      "cleanup.deleteFrames", "cleanup.deleteCollectionJobs",
                                      "cleanup.deleteCollectionJobs",
                                      "cleanup.deleteCollectionJobs"}));
  // A run with no failures logs only "Done" under the "cleanup" logger.
  EXPECT_EQ(f.log.Lines(), (std::vector<std::string>{"cleanup\tDone"}));
}

TEST(CleanupTest, FailuresAreLoggedAndTheRunGoesOn) {
  Fixture f;
  // These prefixes fail four of the six calls: the Performance frames age delete, the non-pending
  // delete and both DeleteOldCollections. That gives four error lines plus "Done".
  f.db->fail = {"DeleteOldFrames Performance", "DeleteNonPendingFrames", "DeleteOldCollections "};
  // The history size of 5 should reach the per-server keep argument.
  const Option opts[] = {WithFrequency(0s), WithHistorySizes(5, 48h, 1h), WithClock(f.clock)};
  Start(f.log.ctx, f.scheduler, f.db, opts);
  f.Tick(1s);
  EXPECT_EQ(f.db->Calls().size(), 6u);
  auto lines = f.log.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with("cleanup\tDeleting frames\t{\"type\": \"Performance\", "
                                   "\"deadline\": \""))
      << lines[0];
  EXPECT_NE(lines[0].find("\"error\": \"database is locked\""), std::string::npos);
  EXPECT_EQ(lines[1],
            "cleanup\tDeleting sent frames\t{\"mode\": \"Performance\", \"error\": \"database is "
            "locked\"}");
  EXPECT_EQ(lines[2],
            "cleanup\tDeleting collecion jobs\t{\"mode\": \"Full\", \"error\": \"database is "
            "locked\"}");
  EXPECT_EQ(lines[3],
            "cleanup\tDeleting collecion jobs\t{\"mode\": \"VCenterInventory\", \"error\": "
            "\"database is locked\"}");
  EXPECT_EQ(lines[4], "cleanup\tDone");
  // Calls()[2] is DeleteNonPendingFrames, whose keep argument must be the configured 5.
  EXPECT_NE(f.db->Calls()[2].find(" 5"), std::string::npos);
}

TEST(CleanupTest, PeriodsAndSkip) {
  struct Case {
    Duration frequency;
    Duration period;
  } cases[] = {{0s, 1s}, {500ms, 1s}, {90s + 500ms, 90s}};
  for (const auto& c : cases) {
    Fixture f;
    const Option opts[] = {WithFrequency(c.frequency), WithClock(f.clock)};
    Start(f.log.ctx, f.scheduler, f.db, opts);
    // One millisecond before the period nothing has run; at the period one full run of six calls
    // has.
    f.Tick(c.period - 1ms);
    EXPECT_TRUE(f.db->Calls().empty());
    f.Tick(1ms);
    EXPECT_EQ(f.db->Calls().size(), 6u);
  }

  // A run that outlasts its period: the next tick logs "skip" and starts nothing.
  Fixture f;
  // block is set before Start, so the first run's first call waits.
  f.db->block = true;
  const Option opts[] = {WithFrequency(1s), WithClock(f.clock)};
  Start(f.log.ctx, f.scheduler, f.db, opts);
  // The clock is advanced twice without waiting. The first advance starts a run, and the second
  // comes due while that run is still held, which yields the "skip".
  f.clock.Advance(1s);
  f.clock.Advance(1s);
  // Releasing lets the held run finish; WaitIdle then waits for it.
  f.db->release = true;
  f.scheduler.WaitIdle();
  EXPECT_EQ(f.db->Calls().size(), 6u);
  // "skip" is logged before the held run's "Done", and only one run's six calls appear.
  EXPECT_EQ(f.log.Lines(), (std::vector<std::string>{"cleanup\tskip", "cleanup\tDone"}));
}

}  // namespace
}  // namespace kavet::cleanup
