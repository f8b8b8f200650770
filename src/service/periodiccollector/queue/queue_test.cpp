/*
 * Exercises the collection queue through NewQueue, Enqueue, Start, StopJob and Stop, using FuncJob
 * closures as jobs and a RecordingHandler that captures each batch passed to Handle. Gate latches
 * hold a job or Handle mid-call, so a test can observe an asset while it is queued, executing or
 * being handled. Eventually polls for each asynchronous outcome. Each test builds an Env whose
 * context carries a LogLines mirror and a recording analytics collector, so the queue's log
 * records and events are checked as exact strings. Tests call Stop before the Env is destroyed.
 */
#include "service/periodiccollector/queue/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "featureextractors/programming_error.h"
#include "logging/applogger/applogger.h"
#include "service/periodiccollector/queue/funcjob.h"
#include "shared/analytics/context/context.h"
#include "util/uuidctx/uuidctx.h"

namespace kavet::queue {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Polls cond for up to 10 s.
bool Eventually(const std::function<bool()>& cond, Duration limit = 10s) {
  // Checks cond every 2 ms until the deadline; a false result means the whole limit passed without
  // cond holding.
  const auto end = Steady::now() + limit;
  while (Steady::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last check after the deadline, so a condition met during the final sleep is not reported
  // as a failure.
  return cond();
}

// A latch a job or handler waits on until the test opens it.
class Gate {
 public:
  void Open() {
    // open_ is set under the lock before notifying, so a waiter cannot check the predicate, miss
    // the change and then block forever.
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until open or ctx ends (ctx null: only open).
  void Wait(const Context* ctx = nullptr) {
    // With a context, AfterFunc registers a wake-up for when ctx ends. It takes mu_ before
    // notifying so that a waiter between its check and its block still gets woken.
    AfterFuncHandle h;
    if (ctx) h = ctx->AfterFunc([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    {
      std::unique_lock l(mu_);
      // Returns at once if the gate is already open or ctx has already ended.
      cv_.wait(l, [&] { return open_ || (ctx && ctx->IsDone()); });
    }
    // Stops the registered callback once waiting is over; h stays default when ctx is null.
    h.Stop();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Log records as "<logger>: <message> k=v ..." (errors: " error=<text>").
class LogLines : public applogger::Mirror {
 public:
  // Every verbosity level is recorded alike; an empty Error marks a non-error record, so no "
  // error=" suffix is added.
  void Log(int, const std::string& m, std::span<const applogger::Value> kv) override {
    Add(m, Error(), kv);
  }
  void LogError(const Error& err, const std::string& m,
                std::span<const applogger::Value> kv) override {
    Add(m, err, kv);
  }
  Status Close() override { return Ok(); }
  // Returns a copy taken under the lock, so callers can iterate while workers keep logging.
  std::vector<std::string> Lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  bool Has(const std::string& line) const {
    for (const std::string& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  bool HasPrefix(const std::string& prefix) const {
    for (const std::string& l : Lines()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  void Add(const std::string& m, const Error& err, std::span<const applogger::Value> kv) {
    std::string line = m;
    // kv alternates keys and values, and an unpaired trailing key is dropped. For example,
    // {"AssetID", "a"} after "Worker: Collection is already running, skipping" yields the line the
    // skip test expects.
    for (size_t i = 0; i + 1 < kv.size(); i += 2) line += " " + kv[i].Text() + "=" + kv[i + 1].Text();
    // The error text always comes after all pairs, as in "... Asset ID=x error=Timeout exceeded".
    if (err) line += " error=" + err.Message();
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
  }
  // Mutable so the const readers Lines, Has and HasPrefix can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Records the assets of every batch; optionally holds Handle at a gate or throws once.
class RecordingHandler : public CollectionResultHandler {
 public:
  RecordingHandler(int size, Duration timeout) : size_(size), timeout_(timeout) {}
  int BatchSize() const override { return size_; }
  Duration BatchTimeout() const override { return timeout_; }
  // Assets go into entered_ before the gate wait and into batches_ only after it. Entered
  // therefore counts calls that began, while Batches counts calls that finished without throwing.
  void Handle(const Context& ctx, const std::vector<JobResult>& results) override {
    std::vector<std::string> assets;
    // Results are read as AssetResult; every job given to a queue with a handler in these tests
    // returns one when it returns a result.
    for (const JobResult& r : results) assets.push_back(static_cast<AssetResult&>(*r).Asset);
    {
      std::lock_guard l(mu_);
      entered_.push_back(assets);
      entered_at_.push_back(Steady::now());
    }
    // A gated handler blocks until the test opens the gate or the context passed to Handle ends;
    // the drain-limit test relies on the latter.
    if (gate) gate->Wait(&ctx);
    // exchange(false) makes exactly one call throw, even if several calls reach this line
    // together.
    if (throw_once.exchange(false)) throw std::runtime_error("handler broke");
    std::lock_guard l(mu_);
    batches_.push_back(std::move(assets));
  }
  std::vector<std::vector<std::string>> Batches() const {
    std::lock_guard l(mu_);
    return batches_;
  }
  size_t Entered() const {
    std::lock_guard l(mu_);
    return entered_.size();
  }
  std::vector<Steady::time_point> EnteredAt() const {
    std::lock_guard l(mu_);
    return entered_at_;
  }

  // Null means Handle never waits.
  std::shared_ptr<Gate> gate;
  // Set to true to make the next Handle throw std::runtime_error once.
  std::atomic<bool> throw_once{false};

 private:
  int size_;
  Duration timeout_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> entered_;
  std::vector<Steady::time_point> entered_at_;
  std::vector<std::vector<std::string>> batches_;
};

// A queue context with a recording logger (verbosity 3) and analytics collector.
struct Env {
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
  std::shared_ptr<van4::RecordingCollector> events = std::make_shared<van4::RecordingCollector>();
  Context ctx;
  CancelFunc cancel;
  // Chains the logger, analytics collector and action ID onto Background, then wraps them in
  // WithCancel. A test can then end the queue's context through cancel, while the logger and
  // collector stay reachable from ctx.
  Env() {
    const applogger::Option opts[] = {applogger::WithCloudLogger(log),
                                      applogger::WithVerbosity(3)};
    Context c = applogger::NewContext(Background(),
                                      applogger::New(filelogger::Handle(), "", {}, opts));
    c = analyticsctx::NewContext(c, events);
    // "queue-action" is the value the abandoned-job event is expected to report as action_id.
    c = uuidctx::NewContext(c, "queue-action");
    std::tie(ctx, cancel) = WithCancel(c);
  }
  // Ends the context when the test scope closes; env is declared before q in every test, so q is
  // destroyed first.
  ~Env() { cancel(); }
};

// Every job gets the type "SSH_Full", which the abandoned-job event reports as its type parameter.
JobPtr Job(const std::string& asset, FuncJob::Fn fn, Duration timeout = 10s) {
  return std::make_shared<FuncJob>(asset, timeout, std::move(fn), "SSH_Full");
}

// Returns its asset's result once the gate opens (or its context ends, unless told to ignore
// that); counts its starts.
JobPtr GatedJob(const std::string& asset, std::shared_ptr<Gate> gate,
                std::atomic<int>* starts = nullptr, bool ignore_cancel = false,
                Duration timeout = 10s) {
  return Job(
      asset,
      [=](const Context& ctx) -> JobResult {
        if (starts) ++*starts;
        // With ignore_cancel, the job keeps waiting after its context ends, so it outlives its
        // deadline until the gate opens.
        gate->Wait(ignore_cancel ? nullptr : &ctx);
        return std::make_shared<AssetResult>(asset);
      },
      timeout);
}

JobPtr QuickJob(const std::string& asset) {
  return Job(asset, [asset](const Context&) { return std::make_shared<AssetResult>(asset); });
}

// Maps success to "ok", so one string comparison covers either outcome.
std::string Text(const Status& st) { return st ? "ok" : st.error().Message(); }

// Follows one asset through three stages: queued, executing and being handled. Enqueue must refuse
// a duplicate at each stage and accept it only after Handle returns.
TEST(queue, EnqueueRefusesAnAssetUntilItsResultIsHandled) {
  Env env;
  // Batches of one with a 10 ms window, so each result reaches Handle on its own.
  auto handler = std::make_shared<RecordingHandler>(1, 10ms);
  handler->gate = std::make_shared<Gate>();
  auto q = NewQueue(1, handler);
  auto job_gate = std::make_shared<Gate>();
  std::atomic<int> starts{0};
  const std::string refused = "collection of asset a is already queued or running";

  ASSERT_TRUE(q->Enqueue(env.ctx, GatedJob("a", job_gate, &starts)));
  Status st = q->Enqueue(env.ctx, QuickJob("a"));  // queued, not started
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), refused);
  EXPECT_TRUE(Is<AlreadyQueuedError>(st.error()));

  q->Start(env.ctx);
  // The queue was filled before Start; a is now running and held at job_gate.
  ASSERT_TRUE(Eventually([&] { return starts == 1; }));
  EXPECT_EQ(Text(q->Enqueue(env.ctx, QuickJob("a"))), refused);  // executing
  EXPECT_TRUE(q->Enqueue(env.ctx, QuickJob("b")));  // other assets go on

  job_gate->Open();  // a's result reaches Handle, which waits at its gate
  ASSERT_TRUE(Eventually([&] { return handler->Entered() == 1; }));
  EXPECT_EQ(Text(q->Enqueue(env.ctx, QuickJob("a"))), refused);

  handler->gate->Open();
  // Polled, because the asset is released asynchronously after Handle returns.
  ASSERT_TRUE(Eventually([&] { return q->Enqueue(env.ctx, QuickJob("a")).has_value(); }));
  // Three batches: the first a, b, and the re-queued a.
  ASSERT_TRUE(Eventually([&] { return handler->Batches().size() == 3; }));
  q->Stop();
  // Only the gated job counts starts; the later a jobs are QuickJobs.
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(handler->Batches()[0], std::vector<std::string>{"a"});
}

// Sends straight into the jobs channel, bypassing Enqueue's check, so the worker's own busy check
// must drop the duplicate.
TEST(queue, WorkerSkipsADirectlyPushedJobOfAnExecutingAsset) {
  Env env;
  // Two workers, so a free worker picks up the pushed job while the first one is busy with a.
  auto q = NewQueue(2, nullptr);
  auto gate = std::make_shared<Gate>();
  std::atomic<int> starts{0};
  q->Start(env.ctx);
  ASSERT_TRUE(q->Enqueue(env.ctx, GatedJob("a", gate, &starts)));
  ASSERT_TRUE(Eventually([&] { return starts == 1; }));
  ASSERT_TRUE(q->Jobs()->Send(QueuedJob{GatedJob("a", gate, &starts)}));
  ASSERT_TRUE(Eventually(
      [&] { return env.log->Has("Worker: Collection is already running, skipping AssetID=a"); }));
  // The dropped job held no mark: a stays busy for its executing job.
  EXPECT_FALSE(q->Enqueue(env.ctx, QuickJob("a")));
  gate->Open();
  ASSERT_TRUE(Eventually([&] { return q->Enqueue(env.ctx, QuickJob("a")).has_value(); }));
  q->Stop();
  // The pushed duplicate never ran.
  EXPECT_EQ(starts, 1);
}

// StopJob acts by asset ID, and only on a job that is executing. b waits behind a on the single
// worker, so it is not found.
TEST(queue, StopJobCancelsOnlyAnExecutingJob) {
  Env env;
  auto q = NewQueue(1, nullptr, Timing{.grace = 2s});
  auto gate = std::make_shared<Gate>();
  std::atomic<int> starts{0};
  std::atomic<bool> b_ran{false};
  q->Start(env.ctx);
  ASSERT_TRUE(q->Enqueue(env.ctx, GatedJob("a", gate, &starts)));
  ASSERT_TRUE(Eventually([&] { return starts == 1; }));
  ASSERT_TRUE(q->Enqueue(env.ctx, Job("b", [&](const Context&) -> JobResult {
    b_ran = true;
    return nullptr;
  })));
  EXPECT_EQ(Text(q->StopJob("b")), "job for asset ID b not found or not running");
  // Cancelling a's context ends its Gate::Wait, which frees the worker for b.
  EXPECT_EQ(Text(q->StopJob("a")), "ok");
  ASSERT_TRUE(Eventually([&] { return b_ran.load(); }));  // b ran normally afterwards
  EXPECT_TRUE(env.log->Has("Worker: Job was stopped manually Asset ID=a"));
  // Once a has returned, there is nothing left to stop.
  EXPECT_EQ(Text(q->StopJob("a")), "job for asset ID a not found or not running");
  q->Stop();
}

// x ignores its 50 ms deadline, and after the 200 ms grace the worker gives up on it and takes y.
// x's task still holds its asset until it actually returns.
TEST(queue, AbandonedJobFreesItsWorkerButNotItsAsset) {
  Env env;
  auto handler = std::make_shared<RecordingHandler>(1, 10ms);
  auto q = NewQueue(1, handler, Timing{.grace = 200ms});
  auto gate = std::make_shared<Gate>();
  std::atomic<int> starts{0};
  q->Start(env.ctx);
  // ignore_cancel keeps the job blocked past its own deadline.
  ASSERT_TRUE(q->Enqueue(env.ctx, GatedJob("x", gate, &starts, /*ignore_cancel=*/true, 50ms)));
  ASSERT_TRUE(q->Enqueue(env.ctx, QuickJob("y")));
  // y runs once x is abandoned (after its deadline and the grace), while x's task still runs.
  ASSERT_TRUE(Eventually([&] { return handler->Batches().size() == 1; }));
  EXPECT_EQ(handler->Batches()[0], std::vector<std::string>{"y"});
  EXPECT_TRUE(env.log->Has("Worker: Job didn't finished within timeout Server ID=x"));
  EXPECT_TRUE(env.log->Has("Worker: Job execution failed Asset ID=x error=Timeout exceeded"));
  std::vector<van4::Event> events = env.events->Events();
  // Abandonment sends exactly one event, carrying the action ID from Env and the job's type.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Name, "abandoned_collection_job");
  EXPECT_EQ(events[0].Params,
            (std::vector<std::pair<std::string, van4::ParamValue>>{
                {"action_id", std::string("queue-action")}, {"type", std::string("SSH_Full")}}));

  // The abandoned task still runs: its asset is refused, and StopJob still finds it.
  EXPECT_TRUE(Is<AlreadyQueuedError>(q->Enqueue(env.ctx, QuickJob("x")).error()));
  // Found twice in a row, since the abandoned task has not returned.
  EXPECT_EQ(Text(q->StopJob("x")), "ok");
  EXPECT_EQ(Text(q->StopJob("x")), "ok");

  gate->Open();  // the task ends; its result is still handled, then x is free
  ASSERT_TRUE(Eventually([&] { return handler->Batches().size() == 2; }));
  EXPECT_EQ(handler->Batches()[1], std::vector<std::string>{"x"});
  ASSERT_TRUE(Eventually([&] { return q->Enqueue(env.ctx, QuickJob("x")).has_value(); }));
  ASSERT_TRUE(Eventually([&] { return handler->Batches().size() == 3; }));
  q->Stop();
  // x was started only once; the later x job is a QuickJob.
  EXPECT_EQ(starts, 1);
}

// The job ignores its 20 ms deadline but returns about 50 ms later, well inside the 5 s grace. Its
// result is still handled and logged as a timeout, it is never abandoned, and no event is sent.
TEST(queue, JobEndingWithinTheGraceIsForwardedAndStillATimeout) {
  Env env;
  auto handler = std::make_shared<RecordingHandler>(1, 10ms);
  auto q = NewQueue(1, handler, Timing{.grace = 5s});
  q->Start(env.ctx);
  ASSERT_TRUE(q->Enqueue(env.ctx, Job(
                                      "late",
                                      [](const Context& ctx) -> JobResult {
                                        // Blocks until the deadline ends the context, then
                                        // overruns it.
                                        ctx.Wait();
                                        std::this_thread::sleep_for(50ms);
                                        return std::make_shared<AssetResult>("late");
                                      },
                                      20ms)));
  ASSERT_TRUE(Eventually([&] { return handler->Batches().size() == 1; }));
  ASSERT_TRUE(Eventually([&] {
    return env.log->Has("Worker: Job execution failed Asset ID=late error=Timeout exceeded");
  }));
  EXPECT_FALSE(env.log->HasPrefix("Worker: Job didn't finished"));
  EXPECT_TRUE(env.events->Events().empty());
  q->Stop();
}

// Throws a std::exception, a ProgrammingError and a non-exception int from the job body. The
// expected messages show what() used for the first two and "exception of type int" for the last.
TEST(queue, ExceptionsEscapingExecuteBecomeInternalErrors) {
  struct Case {
    std::string name;
    std::function<void()> raise;
    std::string want;
  } cases[] = {
      {"std::exception", [] { throw std::runtime_error("boom"); },
       "queue: internal error occurred: boom"},
      {"programming error",
       [] { throw featureextractors::ProgrammingError("no extractors for raw type X"); },
       "queue: internal error occurred: no extractors for raw type X"},
      {"unknown", [] { throw 42; }, "queue: internal error occurred: exception of type int"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case name.
    SCOPED_TRACE(c.name);
    // A fresh Env and queue per case, so log lines from one case cannot satisfy another.
    Env env;
    auto handler = std::make_shared<RecordingHandler>(1, 10ms);
    auto q = NewQueue(1, handler);
    q->Start(env.ctx);
    ASSERT_TRUE(q->Enqueue(env.ctx, Job("p", [&](const Context&) -> JobResult {
      c.raise();
      return std::make_shared<AssetResult>("p");
    })));
    ASSERT_TRUE(Eventually(
        [&] { return env.log->Has("Worker: Job execution failed Asset ID=p error=" + c.want); }));
    // The asset is free again; nothing was forwarded and no event sent.
    ASSERT_TRUE(Eventually([&] { return q->Enqueue(env.ctx, QuickJob("p")).has_value(); }));
    // Only the QuickJob's result reaches Handle; the throwing run forwarded nothing.
    ASSERT_TRUE(Eventually([&] { return handler->Batches().size() == 1; }));
    EXPECT_TRUE(env.events->Events().empty());
    q->Stop();
  }
}

// A deadline of zero and one of -1 s must both hand the job an already-ended context and fail as a
// timeout.
TEST(queue, TimeoutOfZeroOrLessStartsWithAnEndedContext) {
  for (Duration timeout : {Duration::zero(), Duration(-1s)}) {
    Env env;
    auto q = NewQueue(1, nullptr);
    // -1 means the job did not run; 1 means its context was already done on entry.
    std::atomic<int> seen{-1};
    q->Start(env.ctx);
    ASSERT_TRUE(q->Enqueue(env.ctx, Job(
                                        "z",
                                        [&](const Context& ctx) -> JobResult {
                                          seen = ctx.IsDone() ? 1 : 0;
                                          return nullptr;
                                        },
                                        timeout)));
    ASSERT_TRUE(Eventually([&] {
      return env.log->Has("Worker: Job execution failed Asset ID=z error=Timeout exceeded");
    }));
    EXPECT_EQ(seen, 1);
    q->Stop();
  }
}

TEST(queue, ResultsAreBatchedBySizeAndWindow) {
  Env env;
  auto handler = std::make_shared<RecordingHandler>(10, 3s);
  // 25 workers, with all 25 jobs queued before Start, so the results arrive almost together.
  auto q = NewQueue(25, handler);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(q->Enqueue(env.ctx, QuickJob("r" + std::to_string(i))));
  q->Start(env.ctx);
  // Full batches go at once (25 results fill them well within the first window); the rest
  // when the third window, opened as the second batch was taken, closes.
  ASSERT_TRUE(Eventually([&] { return handler->Batches().size() == 3; }));
  std::vector<Steady::time_point> at = handler->EnteredAt();
  // The third call comes a full 3 s window after the second; 2900 ms leaves 100 ms for timer
  // jitter.
  EXPECT_GE(at[2] - at[1], 2900ms);
  std::vector<size_t> sizes;
  for (const auto& b : handler->Batches()) sizes.push_back(b.size());
  // 25 results in batches of 10 split as 10, 10 and the remaining 5.
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
  std::this_thread::sleep_for(3500ms);  // an empty window calls nothing
  EXPECT_EQ(handler->Entered(), 3u);
  q->Stop();
}

TEST(queue, StopHandsOverWaitingResults) {
  // As the manager does: the queue context ends first, then Stop.
  Env env;
  auto handler = std::make_shared<RecordingHandler>(10, 10s);
  auto q = NewQueue(1, handler);
  q->Start(env.ctx);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(q->Enqueue(env.ctx, QuickJob("r" + std::to_string(i))));
  // All five jobs have been taken from the channel.
  ASSERT_TRUE(Eventually([&] { return q->Jobs()->Size() == 0; }));
  // Gives the five results time to reach the batcher before the context ends.
  std::this_thread::sleep_for(50ms);
  env.cancel();
  const auto start = Steady::now();
  // Stop must pass on the partial batch at once rather than wait out the 10 s window.
  q->Stop();
  EXPECT_LT(Steady::now() - start, 2s);
  std::vector<std::vector<std::string>> got = handler->Batches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5"}));
  // Nothing was left over to drop.
  EXPECT_FALSE(env.log->HasPrefix("Dropping collection results at stop"));
}

TEST(queue, StopDropsResultsStillWaitingAfterTheDrainLimit) {
  Env env;
  auto handler = std::make_shared<RecordingHandler>(1, 10s);
  handler->gate = std::make_shared<Gate>();  // never opened: Handle ends with its context
  // Three workers, so r2 and r3 are ready while Handle is stuck on r1. stopDrain caps how long
  // Stop waits for them.
  auto q = NewQueue(3, handler, Timing{.stopDrain = 200ms});
  q->Start(env.ctx);
  for (const char* a : {"r1", "r2", "r3"}) ASSERT_TRUE(q->Enqueue(env.ctx, QuickJob(a)));
  ASSERT_TRUE(Eventually([&] { return handler->Entered() == 1; }));
  std::this_thread::sleep_for(50ms);
  const auto start = Steady::now();
  q->Stop();
  // Stop waits at least the 200 ms drain limit, and ends well short of the 10 s window.
  EXPECT_GE(Steady::now() - start, 200ms);
  EXPECT_LT(Steady::now() - start, 3s);
  EXPECT_EQ(handler->Entered(), 1u);
  // r2 and r3 never reached Handle, hence count=2.
  EXPECT_TRUE(env.log->Has("Dropping collection results at stop count=2"));
}

TEST(queue, HandlerExceptionIsReportedAndTheLoopGoesOn) {
  Env env;
  auto handler = std::make_shared<RecordingHandler>(1, 10ms);
  handler->throw_once = true;
  auto q = NewQueue(1, handler);
  q->Start(env.ctx);
  ASSERT_TRUE(q->Enqueue(env.ctx, QuickJob("h")));
  ASSERT_TRUE(Eventually([&] {
    // A throw from Handle is logged as a panic with a stack, and its message is prefixed with
    // "panic: ".
    return env.log->HasPrefix(
        "ResultHandler: Periodic collector result handler panic stack=");
  }));
  for (const std::string& l : env.log->Lines()) {
    if (l.starts_with("ResultHandler:")) {
      EXPECT_TRUE(l.ends_with(" error=panic: handler broke"));
    }
  }
  ASSERT_TRUE(Eventually([&] { return !env.events->Events().empty(); }));
  std::vector<van4::Event> events = env.events->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Name, "action_error");
  // The second parameter of action_error names the kind of failure.
  EXPECT_EQ(std::get<std::string>(events[0].Params[1].second), "PeriodicCollectorResultPanic");
  // The batch is lost, its asset freed, and the next batch is handled.
  ASSERT_TRUE(Eventually([&] { return q->Enqueue(env.ctx, QuickJob("h")).has_value(); }));
  ASSERT_TRUE(Eventually([&] { return handler->Batches().size() == 1; }));
  q->Stop();
}

TEST(queue, WithoutHandlerResultsAreDiscardedAndTheAssetFreed) {
  Env env;
  auto q = NewQueue(0, nullptr);  // raised to one worker
  EXPECT_EQ(q->Size(), 1);
  std::atomic<int> runs{0};
  auto job = [&] {
    return Job("n", [&](const Context&) -> JobResult {
      ++runs;
      return std::make_shared<AssetResult>("n");
    });
  };
  q->Start(env.ctx);
  ASSERT_TRUE(q->Enqueue(env.ctx, job()));
  // Without a handler the result is dropped and the asset freed, so a second n is accepted once
  // the first run ends.
  ASSERT_TRUE(Eventually([&] { return runs == 1 && q->Enqueue(env.ctx, job()).has_value(); }));
  ASSERT_TRUE(Eventually([&] { return runs == 2; }));
  q->Stop();
}

TEST(queue, NonPositiveBatchTimeoutIsOneSecond) {
  Env env;
  auto handler = std::make_shared<RecordingHandler>(10, Duration::zero());
  auto q = NewQueue(1, handler);
  q->Start(env.ctx);
  // Checked right after Start without polling, so the warning must be logged by Start itself.
  EXPECT_TRUE(env.log->Has("Collection result batch timeout is not positive, using 1s "
                           "BatchTimeout=0s"));
  const auto start = Steady::now();
  ASSERT_TRUE(q->Enqueue(env.ctx, QuickJob("t")));
  ASSERT_TRUE(Eventually([&] { return handler->Batches().size() == 1; }));
  // The 1 s substitute window plus margin; a zero window would not be honoured as zero.
  EXPECT_LT(Steady::now() - start, 2500ms);
  q->Stop();
}

TEST(queue, EnqueueWaitsWhileFullAndEndsWithItsContext) {
  Env env;
  auto q = NewQueue(1, nullptr);  // not started: one slot
  ASSERT_TRUE(q->Enqueue(env.ctx, QuickJob("a")));
  // With the single slot taken and no worker, Enqueue blocks until this 100 ms deadline ends.
  auto [ctx, cancel] = WithTimeout(env.ctx, 100ms);
  Status st = q->Enqueue(ctx, QuickJob("b"));
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsErr(st.error(), ErrDeadlineExceeded()));
  // b's mark was taken back.
  std::thread start([&] { q->Start(env.ctx); });
  EXPECT_TRUE(q->Enqueue(env.ctx, QuickJob("b")));
  start.join();
  q->Stop();
}

TEST(queue, StopOfANeverStartedQueueDropsItsJobsAndRefusesMore) {
  Env env;
  std::atomic<bool> ran{false};
  auto q = NewQueue(2, std::make_shared<RecordingHandler>(1, 1s));
  ASSERT_TRUE(q->Enqueue(env.ctx, Job("a", [&](const Context&) -> JobResult {
    ran = true;
    return nullptr;
  })));
  const auto start = Steady::now();
  // Returns promptly without running a.
  q->Stop();
  EXPECT_LT(Steady::now() - start, 1s);
  q->Stop();  // idempotent
  Status st = q->Enqueue(env.ctx, QuickJob("a"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsErr(st.error(), ErrQueueStopped()));
  EXPECT_EQ(st.error().Message(), "queue is stopped");
  q->Start(env.ctx);  // no-op after Stop
  std::this_thread::sleep_for(50ms);
  // a was dropped at Stop and never ran, even after the later Start.
  EXPECT_FALSE(ran);
}

TEST(queue, CancelledQueueContextStopsJobsAndDropsQueuedOnes) {
  Env env;
  auto q = NewQueue(1, nullptr, Timing{.grace = 2s});
  auto gate = std::make_shared<Gate>();
  std::atomic<int> starts{0};
  std::atomic<bool> queued_ran{false};
  q->Start(env.ctx);
  ASSERT_TRUE(q->Enqueue(env.ctx, GatedJob("a", gate, &starts)));
  ASSERT_TRUE(Eventually([&] { return starts == 1; }));
  ASSERT_TRUE(q->Enqueue(env.ctx, Job("b", [&](const Context&) -> JobResult {
    queued_ran = true;
    return nullptr;
  })));
  // Cancelling the queue context ends a's job context, so its gate wait returns; b, still queued,
  // is dropped unrun.
  env.cancel();
  q->Stop();
  EXPECT_FALSE(queued_ran);
  // Cancellation through the queue context is logged in the same way as StopJob.
  EXPECT_TRUE(env.log->Has("Worker: Job was stopped manually Asset ID=a"));
}

}  // namespace
}  // namespace kavet::queue
