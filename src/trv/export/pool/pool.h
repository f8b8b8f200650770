// A fixed set of workers that drain one batch queue in parallel and share one rate limiter.
// Handle runs every worker on a task of its own and closes the result queue once all of them
// have returned, so the consumer sees the end exactly once, after the last result.
#pragma once

#include <memory>
#include <vector>

#include "trv/export/worker/worker.h"

namespace kavet::trvexport::pool {

struct Opts {
  std::shared_ptr<worker::Opts> WorkerOpts;  // absent: defaults
  int Workers = 0;                           // default 10
};

inline constexpr int kDefaultWorkers = 10;

class Pool {
 public:
  void Handle(const Context& ctx, const worker::BatchQueue& batches,
              const worker::ResultQueue& results, worker::Breaker* breaker = nullptr);
  size_t Size() const { return workers_.size(); }

 private:
  friend Pool New(const Context&, trvclient::Client&,
                  std::shared_ptr<const trvclient::ClientOptions>, const std::string&,
                  std::shared_ptr<rate::Limiter>, Opts&);
  std::vector<std::shared_ptr<worker::Worker>> workers_;
};

// Fills the absent and zero fields of opts in place and builds the workers.
Pool New(const Context& ctx, trvclient::Client& client,
         std::shared_ptr<const trvclient::ClientOptions> clientOpts, const std::string& parentPath,
         std::shared_ptr<rate::Limiter> limiter, Opts& opts);

}  // namespace kavet::trvexport::pool
