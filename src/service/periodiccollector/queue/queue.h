// Collection jobs on a fixed pool of workers. Producers put jobs on a Queue with Enqueue; the
// queue runs at most one job per asset at a time, gives each execution its own deadline and a
// fresh action ID, lets an executing job be cancelled by asset (StopJob), turns an exception
// escaping a job into an error, abandons a job still running 10 s after its deadline, and hands
// the jobs' results in batches to an optional CollectionResultHandler. The queue never looks
// inside a job or a result.
//
// An asset is busy from Enqueue until its job has ended and its result (if any) has been
// handled, so a producer cannot queue it again in between (AlreadyQueuedError); an abandoned
// job keeps its asset busy until its task really ends. Stop gives the result task up to 5 s to
// hand what waits to the handler. Thread safety: every method may be called from any thread;
// the handler's Handle is never called concurrently by one queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"  // Duration

namespace kavet::queue {

// The base of every job result; handlers cast to the type their jobs return.
class JobResultBase {
 public:
  virtual ~JobResultBase() = default;
};
using JobResult = std::shared_ptr<JobResultBase>;  // null: no result

class CollectionJob {
 public:
  virtual ~CollectionJob() = default;
  // The key under which the queue deduplicates and cancels.
  virtual std::string AssetID() const = 0;
  // Runs the job to its end under ctx; null for no result.
  virtual JobResult Execute(const Context& ctx) = 0;
  // Part of the contract only: the queue cancels through the job's context.
  virtual Status Stop() = 0;
  // The longest the job may run before its context is cancelled.
  virtual Duration Timeout() const = 0;
  // A label of the job kind, for the abandoned-job event.
  virtual std::string Type() const = 0;
};
using JobPtr = std::shared_ptr<CollectionJob>;

class CollectionResultHandler {
 public:
  virtual ~CollectionResultHandler() = default;
  virtual int BatchSize() const = 0;
  virtual Duration BatchTimeout() const = 0;
  virtual void Handle(const Context& ctx, const std::vector<JobResult>& results) = 0;
};

// Enqueue of an asset that is queued, executing or whose result waits to be handled.
class AlreadyQueuedError : public ErrorNode {
 public:
  explicit AlreadyQueuedError(std::string asset_id) : AssetID(std::move(asset_id)) {}
  std::string Message() const override;
  const std::string AssetID;
};

// "queue is stopped": Enqueue after Stop (compare with IsErr).
Error ErrQueueStopped();

// An entry of Jobs: the job and the ticket of its asset's busy mark (0 for a job pushed on Jobs
// directly, which holds none).
struct QueuedJob {
  JobPtr job;
  uint64_t ticket = 0;
};

inline constexpr Duration kJobGrace = std::chrono::seconds(10);
inline constexpr Duration kStopDrain = std::chrono::seconds(5);

// The queue's fixed waits; other values only for tests.
struct Timing {
  Duration grace = kJobGrace;      // after a job's deadline, before it is abandoned
  Duration stopDrain = kStopDrain;  // Stop's wait for the result task
};

class Queue {
 public:
  struct State;
  explicit Queue(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Queue();  // Stop()
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Puts the job on Jobs, waiting while it is full: the context's error when ctx ends first,
  // AlreadyQueuedError when the job's asset is busy, ErrQueueStopped() after Stop.
  Status Enqueue(const Context& ctx, JobPtr job);
  // The same, with two steps that run while the queue holds the asset's busy mark: `claimed`
  // once the mark is taken, before the job goes on Jobs; `refused` when the job cannot go on
  // Jobs, before the mark is freed. No other job of the asset is queued or runs between them,
  // and neither runs when the asset is busy already.
  struct Hooks {
    std::function<void()> claimed;
    std::function<void()> refused;
  };
  Status Enqueue(const Context& ctx, JobPtr job, const Hooks& hooks);

  // Starts the result task (with a handler) and the workers. Cancelling ctx stops the workers
  // and every executing job. Once only; no-op after Stop.
  void Start(const Context& ctx);

  // Closes Jobs; then (when started) waits for the workers, drops what is left on Jobs, and gives
  // the result task up to Timing::stopDrain to hand the waiting results over. Idempotent.
  void Stop();

  // Cancels the executing (or abandoned, still running) job of the asset; "job for asset ID %s
  // not found or not running" otherwise.
  Status StopJob(const std::string& asset_id);

  // What the workers read. Producers use Enqueue; tests may push directly.
  const std::shared_ptr<Channel<QueuedJob>>& Jobs() const;
  int Size() const;
  // Assets enqueued whose job is queued, executing, or whose result waits to be handled: 0
  // once every enqueued job's result has been handled.
  size_t Busy() const;

 private:
  std::shared_ptr<State> s_;
};

// A queue of `size` workers (below 1: 1) and the optional handler (its BatchSize is asked once,
// here). Starts nothing.
std::shared_ptr<Queue> NewQueue(int size, std::shared_ptr<CollectionResultHandler> handler,
                                Timing timing = {});

}  // namespace kavet::queue
