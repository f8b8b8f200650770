/*
 * Checks ReusingAssesor, which wraps another assessor, against a counting inner assessor. The
 * tests expect it to hand back the earlier result while the store's assessed data and the rules
 * stay the same, and to let concurrent callers share one in-flight run. They also expect a failed
 * run to reach its caller without being kept, and the kept result to be dropped after an idle
 * period. CountingAssesor tags each answer with its run number, so Tag reveals which run served a
 * call. Its gate lets a test hold a run open while other callers arrive.
 */
#include "service/webserver/server/assesor/assesor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "service/webserver/server/reports/testutil_test.h"
#include "shared/dataaccess/sqlite/collection_testutil_test.h"

namespace kavet::assesor {
namespace {

using reportjobtest::TestStore;

// Counts its runs and answers one assessment per run, tagged with the run's number; a closed
// gate holds every run until it opens.
class CountingAssesor final : public Assesor {
 public:
  Result<assess::Assessments> AssessAll(const Context&, dataaccess::SORVIDALReader&,
                                        const rules::Map&) const override {
    // The run number is taken before the gate, so a run held at the gate already owns its tag; the
    // first run answers "run-1".
    const int n = ++runs;
    {
      std::unique_lock lock(mu);
      // Counted and announced under the mutex, so WaitEntered sees the entry even if it starts
      // waiting afterwards.
      ++entered;
      cv.notify_all();
      // Blocks here only while Close has shut the gate; with the default open=true, runs pass
      // straight through.
      cv.wait(lock, [&] { return open; });
    }
    // A failing run still consumes a run number, so the next successful run after one failure
    // answers "run-2".
    if (fail) return NewError("store is gone");
    assess::Assessments out;
    out["run-" + std::to_string(n)] = std::make_shared<assess::Assessment>();
    return out;
  }
  // Must be called before the run that should be held; no notify is needed because waiters here
  // only wait for open to become true.
  void Close() {
    std::lock_guard lock(mu);
    open = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    // Notified after the lock is released; notify_all frees every run held at the gate at once.
    cv.notify_all();
  }
  // Returns once at least n runs have reached the gate, so a test knows a run is under way before
  // it starts more callers.
  void WaitEntered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }

  // Mutable because AssessAll is const; runs is atomic since it is incremented outside the mutex.
  mutable std::atomic<int> runs{0};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Guarded by mu, unlike runs.
  mutable int entered = 0;
  // open is read under mu by held runs; fail is read without the mutex and is only changed between
  // calls in these tests.
  bool open = true;
  bool fail = false;
};

// Reduces an answer to the key of its first assessment, "error: " plus the message on failure, or
// "" for an empty map.
std::string Tag(const Result<assess::Assessments>& got) {
  if (!got) return "error: " + got.error().Message();
  return got->empty() ? "" : got->begin()->first;
}

// A minimal manual Linux server record; deleting it later counts as a change to the assessed data.
servers::Server MakeServer(std::string id) {
  servers::Server s;
  s.ID = std::move(id);
  s.Name = "srv-" + s.ID;
  s.IP = "10.0.0.7";
  s.OS = servers::kOSLinux;
  s.Source = servers::kSourceManual;
  return s;
}

// Saves one collection for a guest with one raw and one parsed data item, which changes the
// store's assessed data.
Status SaveOneItem(sqlite::DB& db, const std::string& name) {
  return db.SaveCollection(
      Background(), sqlite::testing::Guest(name), collect::Config("SSH", "fp-" + name),
      [&](dataaccess::CollectSink& sink) -> Status {
        auto rdi = dataitem::NewRawDataItem(sqlite::testing::Guest(name), "GuestLinux",
                                            sqlite::testing::B("x"));
        auto es = sink.SaveRDI(Background(), *rdi);
        if (!es) return es.error();
        dataitem::FeatureOrErrorMap m;
        m["MachineName"] = sqlite::testing::Val(std::string(name));
        auto pdi = dataitem::NewParsedDataItem(*rdi, "VM", m);
        if (!pdi) return pdi.error();
        // The parsed item is saved through the handle that was returned for its raw item.
        return (*es)->SavePDI(Background(), **pdi);
      });
}

// The steps run in order against one store. Only the rule change, the new collection and the
// server deletion are expected to bring a fresh run, four runs in all.
TEST(ReusingAssesor, reuseHoldsUntilTheAssessedDataChanges) {
  TestStore store;
  ASSERT_TRUE(store.ok());
  sqlite::DB& db = store.db();
  auto inner = std::make_shared<CountingAssesor>();
  ReusingAssesor reusing(inner);
  const rules::Map some{{"A1N-APP-1", {}}};
  // other differs from some only by one extra rule id, which is enough to force a new run.
  const rules::Map other{{"A1N-APP-1", {}}, {"C1L-OSS-2", {}}};
  ASSERT_TRUE(db.CreateServer(Background(), MakeServer("s1")));

  struct Step {
    const char* what;
    std::function<Status()> write;  // before the call; none: no write
    const rules::Map* rules;
    const char* want;                 // the tag of the answer
  };
  const std::vector<Step> steps = {
      {"first job runs", nullptr, &some, "run-1"},
      {"unchanged store reuses", nullptr, &some, "run-1"},
      {"a report record is no assessed data",
       [&] {
         // A report record changes the store but must not invalidate the kept result.
         reports::Report r;
         r.ID = "r1";
         r.ReportType = reports::kTypeCSV;
         r.ReportStatus = reports::kStatusInProgress;
         return db.UpsertReport(Background(), r);
       },
       &some, "run-1"},
      {"other rules run again", nullptr, &other, "run-2"},
      {"a new collection runs again", [&] { return SaveOneItem(db, "web1"); }, &some, "run-3"},
      {"and is then reused", nullptr, &some, "run-3"},
      {"a deleted server runs again",
       [&] { return db.DeleteServers(Background(), {"s1"}); }, &some, "run-4"},
  };
  for (const Step& s : steps) {
    if (s.write) {
      ASSERT_TRUE(s.write()) << s.what;
    }
    EXPECT_EQ(Tag(reusing.AssessAll(Background(), db, *s.rules)), s.want) << s.what;
  }
  // The wrapper's count and the inner count agree: every fresh run reached the inner assessor
  // exactly once.
  EXPECT_EQ(reusing.Runs(), 4u);
  EXPECT_EQ(inner->runs.load(), 4);
}

TEST(ReusingAssesor, jobsStartedTogetherShareOneRun) {
  TestStore store;
  ASSERT_TRUE(store.ok());
  auto inner = std::make_shared<CountingAssesor>();
  ReusingAssesor reusing(inner);
  const rules::Map some{{"A1N-APP-1", {}}};

  // The gate is shut before the first call so its run stays in progress while the others arrive.
  inner->Close();
  std::vector<std::string> tags(5);
  std::vector<std::thread> jobs;
  jobs.emplace_back([&] { tags[0] = Tag(reusing.AssessAll(Background(), store.db(), some)); });
  // Waits until the first run is inside the inner assessor before starting the other callers, so
  // they find a run under way.
  inner->WaitEntered(1);
  for (size_t i = 1; i < tags.size(); ++i) {
    // i is captured by value, so each thread writes only its own slot of tags.
    jobs.emplace_back([&, i] { tags[i] = Tag(reusing.AssessAll(Background(), store.db(), some)); });
  }
  // The joiners find the run under way whether or not they reach it before it ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  inner->Open();
  for (std::thread& t : jobs) t.join();
  // Five callers but one inner run: all of them are expected to receive "run-1".
  EXPECT_EQ(inner->runs.load(), 1);
  for (const std::string& t : tags) EXPECT_EQ(t, "run-1");
}

TEST(ReusingAssesor, failuresAreSharedButNotKept) {
  TestStore store;
  ASSERT_TRUE(store.ok());
  auto inner = std::make_shared<CountingAssesor>();
  ReusingAssesor reusing(inner);
  const rules::Map some{{"A1N-APP-1", {}}};
  inner->fail = true;
  EXPECT_EQ(Tag(reusing.AssessAll(Background(), store.db(), some)), "error: store is gone");
  // The failure was handed to its caller but not kept, so the next call must run again and answers
  // "run-2".
  EXPECT_FALSE(reusing.Holding());
  inner->fail = false;
  EXPECT_EQ(Tag(reusing.AssessAll(Background(), store.db(), some)), "run-2");
}

TEST(ReusingAssesor, theKeptResultIsReleasedWhenIdle) {
  TestStore store;
  ASSERT_TRUE(store.ok());
  auto inner = std::make_shared<CountingAssesor>();
  // The kept result is released after 30 ms without calls.
  ReusingAssesor reusing(inner, std::chrono::milliseconds(30));
  const rules::Map some{{"A1N-APP-1", {}}};
  EXPECT_EQ(Tag(reusing.AssessAll(Background(), store.db(), some)), "run-1");
  EXPECT_TRUE(reusing.Holding());
  // Polls for up to five seconds so that a slow machine does not fail the test before the release
  // happens.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (reusing.Holding() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(reusing.Holding());
  // With nothing kept, the same rules and store bring a new inner run.
  EXPECT_EQ(Tag(reusing.AssessAll(Background(), store.db(), some)), "run-2");
}

}  // namespace
}  // namespace kavet::assesor
