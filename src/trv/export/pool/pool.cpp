/*
 * Builds a set of workers that share one client, one limiter and one pair of timeouts, and runs
 * them over one batch queue. New writes the worker defaults into the shared options in place.
 * Handle starts one task per worker, waits for all of them, and only then closes the result queue.
 */
#include "trv/export/pool/pool.h"

#include "base/task.h"
#include "base/waitgroup.h"

namespace kavet::trvexport::pool {

Pool New(const Context&, trvclient::Client& client,
         std::shared_ptr<const trvclient::ClientOptions> clientOpts, const std::string& parentPath,
         std::shared_ptr<rate::Limiter> limiter, Opts& opts) {
  if (opts.Workers == 0) opts.Workers = kDefaultWorkers;
  if (!opts.WorkerOpts) opts.WorkerOpts = std::make_shared<worker::Opts>();
  worker::Opts& w = *opts.WorkerOpts;
  if (w.RequestTimeout == Duration(0)) w.RequestTimeout = worker::kDefaultRequestTimeout;
  if (w.RetryRequestTimeout == Duration(0)) {
    w.RetryRequestTimeout = worker::kDefaultRetryRequestTimeout;
  }
  Pool p;
  // Every worker gets the same limiter, so the sample rate applies to the whole pool rather than
  // to each worker.
  for (int i = 0; i < opts.Workers; ++i) {
    p.workers_.push_back(std::make_shared<worker::Worker>(
        client, clientOpts, limiter, parentPath, w.RequestTimeout, w.RetryRequestTimeout));
  }
  return p;
}

void Pool::Handle(const Context& ctx, const worker::BatchQueue& batches,
                  const worker::ResultQueue& results, worker::Breaker* breaker) {
  WaitGroup wg;
  for (const auto& w : workers_) {
    Go("trvexport.worker", [w, ctx, batches, results, breaker] {
      w->Handle(ctx, batches, results, breaker);
    }, wg);
  }
  // Because the queue is closed after Wait, no worker can still be sending when it closes.
  wg.Wait();
  results->Close();
}

}  // namespace kavet::trvexport::pool
