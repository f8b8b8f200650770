// A Worker turns one batch of frames into one report request, paced by the rate limiter that
// all workers of a pool share and repeated on transient failures within a retry budget. Workers
// take batches from one queue and put one Result per batch on another; they share nothing else.
// A Breaker, when given, ends the whole export once a batch has spent its retry budget: the
// other workers' attempts then end with the context's error and queued batches stay unsent.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "trv/client/trvclient/trvclient.h"
#include "trv/export/contracts/contracts.h"
#include "util/rate/rate.h"

namespace kavet::trvexport::worker {

struct Batch {
  std::string Source;
  std::vector<contracts::FrameWithMetadata> Frames;
};

struct Opts {
  Duration RequestTimeout{0};       // default 60 s
  Duration RetryRequestTimeout{0};  // default 600 s: all attempts of one batch
};

inline constexpr Duration kDefaultRequestTimeout = std::chrono::seconds(60);
inline constexpr Duration kDefaultRetryRequestTimeout = std::chrono::seconds(600);

// The error of an export stopped because one batch kept failing for its whole retry budget.
class RetryBudgetSpentError : public ErrorNode {
 public:
  std::string Message() const override {
    return "Trevanta kept failing for the whole retry budget";
  }
};

// Stops one export: Trip (first call only) logs "Stopping upload run: ..." and ends ctx().
class Breaker {
 public:
  explicit Breaker(const Context& parent);
  ~Breaker();
  Breaker(const Breaker&) = delete;
  Breaker& operator=(const Breaker&) = delete;

  const Context& ctx() const { return ctx_; }
  void Trip(const Context& logCtx, const std::string& source);
  // The RetryBudgetSpentError once tripped, else nil.
  Error Err() const;

 private:
  Context ctx_;
  CancelCauseFunc cancel_;
  mutable std::mutex mu_;
  Error err_;
};

using BatchQueue = std::shared_ptr<Channel<Batch>>;
using ResultQueue = std::shared_ptr<Channel<contracts::Result>>;

class Worker {
 public:
  Worker(trvclient::Client& client, std::shared_ptr<const trvclient::ClientOptions> clientOpts,
         std::shared_ptr<rate::Limiter> limiter, std::string parentPath, Duration requestTimeout,
         Duration retryTimeout)
      : client_(client),
        clientOpts_(std::move(clientOpts)),
        limiter_(std::move(limiter)),
        parentPath_(std::move(parentPath)),
        requestTimeout_(requestTimeout),
        retryTimeout_(retryTimeout) {}

  // Until the batch queue is closed and empty (or the breaker's context ends). Results are
  // delivered under ctx.
  void Handle(const Context& ctx, const BatchQueue& batches, const ResultQueue& results,
              Breaker* breaker = nullptr);

  struct Outcome {
    std::map<int, int64_t> statusCodes;
    int tries = 0;
    Error err;
    bool budgetSpent = false;  // the retry budget ran out while ctx still ran
  };
  // One request for the batch, repeated while its error is retriable, within the retry budget.
  // The batch's frames are moved into the request body.
  Outcome reportWithRetry(const Context& ctx, Batch& batch);
  Status report(const Context& ctx, const std::string& source, const trevanta::Frames& body,
                int64_t samples);

 private:
  trvclient::Client& client_;
  std::shared_ptr<const trvclient::ClientOptions> clientOpts_;
  std::shared_ptr<rate::Limiter> limiter_;
  std::string parentPath_;
  Duration requestTimeout_;
  Duration retryTimeout_;
};

// The number of performance samples of a frame (0 without a sample list).
int64_t SampleCount(const trevanta::AssetFrame& f);

}  // namespace kavet::trvexport::worker
