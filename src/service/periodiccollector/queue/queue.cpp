/*
 * Runs collection jobs on a fixed set of worker tasks that read the Jobs channel and, with a
 * handler, passes their results through a batching result task to that handler. Enqueue records a
 * busy mark (asset to ticket) before sending, and the mark is freed by whichever step ends the
 * asset's run: a refused send, a dropped or skipped entry, a job with no handed-over result, or
 * the result task after handling. Each execution runs in its own task under a cancel context
 * registered as the asset's stopper, with a deadline inside it. The worker waits for the job or
 * the deadline, then up to the grace. Start must come before any execution, and Stop closes Jobs,
 * then results, in that order.
 */
#include "service/periodiccollector/queue/queue.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/task.h"
#include "base/uuid.h"
#include "base/waitgroup.h"
#include "logging/applogger/applogger.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/scheduling_events.h"
#include "util/internalerrors/internalerrors.h"
#include "util/uuidctx/uuidctx.h"
#include "utils/channels/channels.h"

namespace kavet::queue {

std::string AlreadyQueuedError::Message() const {
  return Sprintf("collection of asset %s is already queued or running", AssetID);
}

// Built once on first call and never freed; every call returns a copy of the same Error.
Error ErrQueueStopped() {
  static const Error* err = new Error(NewError("queue is stopped"));
  return *err;
}

namespace {

// A result on its way to the handler, with the busy mark it releases once handled.
struct ResultRecord {
  std::string asset;
  // The busy-mark ticket that the result task releases after handling.
  uint64_t ticket = 0;
  JobResult result;
};

// One execution's hand-over between its job task and its worker.
struct JobRun {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Set only together with done, by the job task.
  bool aborted = false;
  std::string abort;  // the exception's message
};

}  // namespace

struct Queue::State {
  int size = 1;
  Timing timing;
  std::shared_ptr<Channel<QueuedJob>> jobs;
  std::shared_ptr<CollectionResultHandler> handler;
  // Clamped to at least 1 by NewQueue; also sets the results channel capacity.
  int batchSize = 1;
  std::shared_ptr<Channel<ResultRecord>> results;  // null without a handler

  std::mutex lifeMu;
  bool started = false;
  // Atomic so that Enqueue can test it without taking lifeMu.
  std::atomic<bool> stopped{false};
  std::unique_ptr<WaitGroup> workersWaitGroup;        // made by Start
  std::unique_ptr<WaitGroup> resultHandlerWaitGroup;  // made by Start with a handler
  std::shared_ptr<Channel<int>> resultTaskEnded;      // closed when the result task ends
  CancelFunc cancelResults;

  // The assets whose job executes now (the workers' own duplicate guard).
  std::mutex activeMu;
  std::unordered_set<std::string> activeCollections;

  // The busy marks: assets queued, executing, abandoned and still running, or whose result
  // waits to be handled. The ticket tells whose mark it is.
  std::mutex busyMu;
  std::unordered_map<std::string, uint64_t> busy;
  // Starts at 1 because ticket 0 means a job holding no mark.
  uint64_t nextTicket = 1;

  struct Stopper {
    uint64_t id;
    CancelFunc cancel;
  };
  std::mutex stoppersMutex;
  // One entry per asset; a later AddStopper for the same asset overwrites the earlier one.
  std::unordered_map<std::string, Stopper> stoppers;
  uint64_t nextStopper = 1;

  // The ticket check keeps a stale release from freeing a newer mark of the same asset, and ticket
  // 0 (a job pushed directly) frees nothing.
  void Release(const std::string& asset, uint64_t ticket) {
    if (ticket == 0) return;
    std::lock_guard lock(busyMu);
    auto it = busy.find(asset);
    if (it != busy.end() && it->second == ticket) busy.erase(it);
  }

  // False when the asset is already executing on some worker.
  bool Activate(const std::string& asset) {
    std::lock_guard lock(activeMu);
    return activeCollections.insert(asset).second;
  }
  void Deactivate(const std::string& asset) {
    std::lock_guard lock(activeMu);
    activeCollections.erase(asset);
  }

  uint64_t AddStopper(const std::string& asset, CancelFunc cancel) {
    std::lock_guard lock(stoppersMutex);
    uint64_t id = nextStopper++;
    // The returned id lets RemoveStopper leave alone an entry that a later run has registered.
    stoppers.insert_or_assign(asset, Stopper{id, std::move(cancel)});
    return id;
  }
  void RemoveStopper(const std::string& asset, uint64_t id) {
    std::lock_guard lock(stoppersMutex);
    auto it = stoppers.find(asset);
    if (it != stoppers.end() && it->second.id == id) stoppers.erase(it);
  }

  // Jobs left on Jobs after the workers: dropped, their assets freed.
  void DropQueued() {
    // Non-blocking receive, so this ends once the channel is empty.
    while (std::optional<QueuedJob> qj = jobs->TryReceive()) {
      if (qj->job) Release(qj->job->AssetID(), qj->ticket);
    }
  }
};

namespace {

using State = Queue::State;

// Waits up to the grace for an execution whose deadline context has ended.
void waitForJob(const Context& workerCtx, JobRun& run, const CollectionJob& job, Duration grace) {
  {
    std::unique_lock lock(run.mu);
    // True when the job task finished within the grace; then nothing is reported.
    if (run.cv.wait_for(lock, grace, [&] { return run.done; })) return;
  }
  applogger::FromContextOrDiscard(workerCtx)
      .Warning("Job didn't finished within timeout", "Server ID", job.AssetID());
  analyticsctx::FromContextOrDiscard(workerCtx)->CollectEvent(
      workerCtx, van4::AbandonedCollectionJob{.ActionID = uuidctx::FromContextOrEmpty(workerCtx),
                                              .Type = job.Type()}
                     .ToEvent());
}

Status executeJob(const std::shared_ptr<State>& s, const Context& workerCtx, const JobPtr& job,
                  const std::string& asset, uint64_t ticket) {
  // The stop context is what StopJob cancels, and the deadline nests inside it, so either ending
  // ends the job's context.
  auto [stopCtx, stopCancel] = WithCancel(workerCtx);
  const uint64_t stopperID = s->AddStopper(asset, stopCancel);
  auto [deadlineCtx, deadlineCancel] =
      WithTimeoutCause(stopCtx, job->Timeout(), internalerrors::NewTimeoutExceededError());
  // Cancels both contexts on every return path, including the aborted and abandoned ones.
  struct Release {
    CancelFunc& a;
    CancelFunc& b;
    ~Release() {
      a();
      b();
    }
  } release{deadlineCancel, stopCancel};

  // Shared with the job task, which may outlive this call when it is abandoned.
  auto run = std::make_shared<JobRun>();
  Go("queue job", [s, job, asset, ticket, stopperID, run, deadlineCtx = deadlineCtx] {
    JobResult result;
    bool aborted = false;
    std::string abort;
    try {
      Context runCtx = uuidctx::NewContext(deadlineCtx, NewUUID());
      result = job->Execute(runCtx);
    } catch (const std::exception& e) {
      aborted = true;
      abort = e.what();
    } catch (...) {
      aborted = true;
      abort = CurrentPanic("queue job").message;
    }
    // A stopped queue has closed results: the result is then discarded.
    bool handedOver = false;
    // Only a non-null result with a handler present goes to the result task; a failed Send
    // (results closed) counts as not handed over.
    if (!aborted && result && s->results) {
      handedOver = s->results->Send(ResultRecord{asset, ticket, std::move(result)});
    }
    s->RemoveStopper(asset, stopperID);
    // When handed over, the result task frees the mark after handling, so the asset stays busy
    // until then.
    if (!handedOver) s->Release(asset, ticket);
    std::lock_guard lock(run->mu);
    run->done = true;
    run->aborted = aborted;
    run->abort = std::move(abort);
    run->cv.notify_all();
  });

  // Registered unlocked: on an ended context the function runs at once, here.
  AfterFuncHandle wake = deadlineCtx.AfterFunc([run] {
    std::lock_guard lock(run->mu);
    run->cv.notify_all();
  });
  {
    std::unique_lock lock(run->mu);
    run->cv.wait(lock, [&] { return run->done || deadlineCtx.IsDone(); });
    // An exception from the job is reported as an internal error without waiting for the grace.
    if (run->aborted) {
      lock.unlock();
      wake.Stop();
      return Errorf("queue: internal error occurred: %v", run->abort);
    }
  }
  wake.Stop();
  // An ended deadline context wins over a job that ended meanwhile: it was stopped or late.
  if (!deadlineCtx.IsDone()) return Ok();
  // For example, with a 30 s timeout and the 10 s grace, the worker is held at most about 40 s,
  // then moves on while the job task keeps its mark.
  waitForJob(workerCtx, *run, *job, s->timing.grace);
  return deadlineCtx.Cause();
}

void worker(const std::shared_ptr<State>& s, Context ctx) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName("Worker");
  ctx = applogger::NewContext(ctx, log);
  for (;;) {
    std::optional<QueuedJob> qj = s->jobs->Receive(ctx);
    if (!qj) return;  // the context ended, or Jobs is closed and empty
    // Null entries can only come from pushing directly on Jobs.
    if (!qj->job) continue;
    const std::string asset = qj->job->AssetID();
    // The receive may succeed just as the worker context ends; the job is then dropped and its
    // mark freed.
    if (ctx.IsDone()) {
      s->Release(asset, qj->ticket);
      return;
    }
    // Guards jobs pushed directly with ticket 0, which Enqueue's busy check does not cover.
    if (!s->Activate(asset)) {
      log.Warning("Collection is already running, skipping", "AssetID", asset);
      s->Release(asset, qj->ticket);
      continue;
    }
    Status st = executeJob(s, ctx, qj->job, asset, qj->ticket);
    if (!st) {
      if (IsErr(st.error(), ErrCanceled())) {
        log.Info("Job was stopped manually", "Asset ID", asset);
      } else {
        log.Error(st.error(), "Job execution failed", "Asset ID", asset);
      }
    }
    // Runs even for an abandoned job, whose busy mark stays until its task ends.
    s->Deactivate(asset);
  }
}

void resultTask(const std::shared_ptr<State>& s, const Context& ctx, Duration batchTimeout) {
  auto batches = channels::BatchValues(s->results, s->batchSize, batchTimeout);
  for (;;) {
    std::optional<std::vector<ResultRecord>> batch = batches->Receive(ctx);
    // Ends when the result context is cancelled by Stop or the batches channel ends.
    if (!batch) break;
    std::vector<JobResult> results;
    results.reserve(batch->size());
    for (ResultRecord& r : *batch) results.push_back(r.result);
    try {
      s->handler->Handle(ctx, results);
    } catch (...) {
      PanicInfo p = CurrentPanic("ResultHandler");
      applogger::FromContextOrDiscard(ctx)
          .WithName("ResultHandler")
          .Error(Errorf("panic: %v", p.message), "Periodic collector result handler panic",
                 "stack", p.stack);
      analyticsctx::FromContextOrDiscard(ctx)->CollectError(ctx, "PeriodicCollectorResultPanic");
    }
    for (const ResultRecord& r : *batch) s->Release(r.asset, r.ticket);
  }
  // Stop gave up waiting: what still comes out of the batching is dropped (the batching task
  // must be drained to end).
  size_t dropped = 0;
  // No context here: this receive runs until the batching stops producing, after Stop has closed
  // results.
  while (std::optional<std::vector<ResultRecord>> batch = batches->Receive()) {
    dropped += batch->size();
    for (const ResultRecord& r : *batch) s->Release(r.asset, r.ticket);
  }
  if (dropped > 0) {
    applogger::FromContextOrDiscard(ctx).Warning("Dropping collection results at stop", "count",
                                                 dropped);
  }
}

void setupResultHandler(const std::shared_ptr<State>& s, const Context& ctx) {
  Duration batchTimeout = s->handler->BatchTimeout();
  if (batchTimeout <= Duration::zero()) {
    applogger::FromContextOrDiscard(ctx).Info(
        "Collection result batch timeout is not positive, using 1s", "BatchTimeout",
        batchTimeout);
    // For example, a batch timeout of 0 or -1 s becomes 1 s.
    batchTimeout = std::chrono::seconds(1);
  }
  // The result task outlives the queue context: Stop ends it once the results are handed over.
  auto [resultCtx, cancel] = WithCancel(WithoutCancel(ctx));
  s->cancelResults = cancel;
  s->resultTaskEnded = std::make_shared<Channel<int>>(0);
  s->resultHandlerWaitGroup = std::make_unique<WaitGroup>();
  Go(
      "ResultHandler",
      [s, resultCtx = resultCtx, batchTimeout] {
        struct Ended {
          Channel<int>& ch;
          // Closing on exit is what lets Stop's ReceiveUntil return before its limit.
          ~Ended() { ch.Close(); }
        } ended{*s->resultTaskEnded};
        resultTask(s, resultCtx, batchTimeout);
      },
      *s->resultHandlerWaitGroup);
}

}  // namespace

std::shared_ptr<Queue> NewQueue(int size, std::shared_ptr<CollectionResultHandler> handler,
                                Timing timing) {
  auto s = std::make_shared<State>();
  // For example, size 0 or -3 gives one worker.
  s->size = size < 1 ? 1 : size;
  s->timing = timing;
  s->jobs = std::make_shared<Channel<QueuedJob>>(static_cast<size_t>(s->size));
  if (handler) {
    s->handler = std::move(handler);
    const int batchSize = s->handler->BatchSize();
    s->batchSize = batchSize < 1 ? 1 : batchSize;
    // For example, a BatchSize of 50 gives room for 100 waiting results.
    s->results = std::make_shared<Channel<ResultRecord>>(static_cast<size_t>(2 * s->batchSize));
  }
  return std::make_shared<Queue>(std::move(s));
}

Queue::~Queue() { Stop(); }

const std::shared_ptr<Channel<QueuedJob>>& Queue::Jobs() const { return s_->jobs; }

int Queue::Size() const { return s_->size; }

size_t Queue::Busy() const {
  std::lock_guard lock(s_->busyMu);
  return s_->busy.size();
}

Status Queue::Enqueue(const Context& ctx, JobPtr job) { return Enqueue(ctx, std::move(job), {}); }

Status Queue::Enqueue(const Context& ctx, JobPtr job, const Hooks& hooks) {
  if (s_->stopped.load()) return ErrQueueStopped();
  if (!job) return NewError("queue: no job given");
  const std::string asset = job->AssetID();
  uint64_t ticket;
  {
    std::lock_guard lock(s_->busyMu);
    // A busy asset returns before any hook runs.
    if (s_->busy.contains(asset)) return MakeError<AlreadyQueuedError>(asset);
    ticket = s_->nextTicket++;
    s_->busy.emplace(asset, ticket);
  }
  if (hooks.claimed) hooks.claimed();
  // Blocks while Jobs is full until it takes the job, ctx ends, or Jobs is closed by Stop.
  if (s_->jobs->Send(ctx, QueuedJob{std::move(job), ticket})) return Ok();
  if (hooks.refused) hooks.refused();
  s_->Release(asset, ticket);
  if (s_->jobs->IsClosed()) return ErrQueueStopped();
  Error err = ctx.Err();
  // A failed Send with no context error is reported as a stopped queue.
  return err ? err : ErrQueueStopped();
}

void Queue::Start(const Context& ctx) {
  std::lock_guard lock(s_->lifeMu);
  // Called again, or after Stop, it does nothing.
  if (s_->started || s_->stopped.load()) return;
  s_->started = true;
  s_->workersWaitGroup = std::make_unique<WaitGroup>();
  if (s_->handler) setupResultHandler(s_, ctx);
  for (int i = 0; i < s_->size; ++i) {
    Go("Worker", [s = s_, ctx] { worker(s, ctx); }, *s_->workersWaitGroup);
  }
}

void Queue::Stop() {
  bool started;
  {
    std::lock_guard lock(s_->lifeMu);
    // Exchange makes a second Stop, including the destructor's, return at once.
    if (s_->stopped.exchange(true)) return;
    started = s_->started;
  }
  // Workers keep draining what is queued until Jobs is empty, then exit.
  s_->jobs->Close();
  if (!started) {
    s_->DropQueued();
    return;
  }
  // Returns once workers end; abandoned job tasks may still run and later free their own marks.
  s_->workersWaitGroup->Wait();
  s_->DropQueued();
  if (!s_->handler) return;
  // Closing results lets the batching end; late sends from job tasks then fail and free their
  // marks.
  s_->results->Close();
  int unused;
  // For example, with stopDrain of 5 s, Stop waits at most 5 s here before cancelling the result
  // task.
  s_->resultTaskEnded->ReceiveUntil(
      clockinternal::SaturatingAdd(std::chrono::steady_clock::now(), s_->timing.stopDrain),
      unused);
  s_->cancelResults();
  s_->resultHandlerWaitGroup->Wait();
}

Status Queue::StopJob(const std::string& asset_id) {
  std::lock_guard lock(s_->stoppersMutex);
  auto it = s_->stoppers.find(asset_id);
  if (it == s_->stoppers.end()) {
    return Errorf("job for asset ID %s not found or not running", asset_id);
  }
  // Cancels the stop context of the last registered run of the asset, under stoppersMutex, so it
  // cannot race with RemoveStopper.
  it->second.cancel();
  return Ok();
}

}  // namespace kavet::queue
