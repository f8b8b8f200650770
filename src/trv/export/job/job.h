// One export of asset frames to Trevanta: Send reads frames from a queue, rejects those that
// could never be sent (too large, or more samples than the limiter's burst), cuts the rest into
// batches limited by encoded size and by performance samples, and has a pool of workers report
// them; one Result per request or rejected frame goes to the caller's result queue, which the
// pool closes after the last one. SendAnalytics sends the two export events of a whole run.
// A Job serves one export; Send runs on the caller's task and starts the pool's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "trv/export/contracts/contracts.h"
#include "trv/export/pool/pool.h"
#include "trv/export/worker/worker.h"

namespace kavet::trvexport::job {

struct Opts {
  int BatchQueueSize = 0;       // default 2 x the pool's workers
  int64_t MaxBatchSize = 0;     // default 1,048,576 bytes of frame JSON
  int64_t MaxFrameSize = 0;     // default 1,048,576
  int MaxBatchSampleCount = 0;  // default 10,000; also the limiter's burst
  int MaxSamplesPerSecond = 0;  // default 2,500
  int LogFrameSampleRate = 0;   // default 100
  pool::Opts PoolOpts;
};

inline constexpr int64_t kDefaultMaxBatchSize = 1048576;
inline constexpr int64_t kDefaultMaxFrameSize = 1048576;
inline constexpr int kDefaultMaxBatchSampleCount = 10000;
inline constexpr int kDefaultMaxSamplesPerSecond = 2500;
inline constexpr int kDefaultLogFrameSampleRate = 100;

struct ExportAnalyticsParams {
  Time StartTime;
  std::vector<int64_t> FrameSizes;
  int64_t SentFrames = 0;
  int64_t FailedFrames = 0;
  int64_t UnsupportedFrames = 0;
  int64_t SentRequests = 0;
  int64_t FailedRequests = 0;
  int64_t SentBytes = 0;
  int64_t TotalBytes = 0;
  int64_t RequestTries = 0;
  std::map<int, int64_t> Statuses;
};

using FrameQueue = std::shared_ptr<Channel<contracts::FrameWithMetadata>>;

class Job {
 public:
  // Until `in` is closed and every result is delivered (or the export was stopped, see Err);
  // `out` is closed when it returns.
  void Send(const Context& ctx, const FrameQueue& in, const worker::ResultQueue& out);
  void SendAnalytics(const Context& ctx, const ExportAnalyticsParams& p) const;
  // After Send: the RetryBudgetSpentError when a batch spent its whole retry budget and the
  // export stopped early (frames not reported stay pending), else nil.
  Error Err() const { return stopErr_; }

  const Opts& opts() const { return opts_; }

 private:
  friend Job New(const Context&, trvclient::Client&,
                 std::shared_ptr<const trvclient::ClientOptions>, const std::string&,
                 const std::string&, Opts&);
  void queueBatch(const Context& work, const worker::BatchQueue& q);

  pool::Pool pool_;
  std::string source_;
  std::vector<contracts::FrameWithMetadata> nextBatchFrames_;
  int64_t nextBatchSize_ = 0;
  int64_t nextBatchSamples_ = 0;
  Opts opts_;
  Error stopErr_;
};

// Fills the zero fields of opts in place, makes the limiter and the pool.
Job New(const Context& ctx, trvclient::Client& client,
        std::shared_ptr<const trvclient::ClientOptions> clientOpts, const std::string& parentPath,
        const std::string& source, Opts& opts);

// For logs only: the frame's machine uuid and primary MAC address, each when not empty.
std::vector<std::string> FrameIDs(const trevanta::AssetFrame& f);
// A description of the frame without its values: every member's name, with the entry count of
// lists and the encoded size of records and lists, after its identifiers and trace token.
std::string FrameOutline(const trevanta::AssetFrame& f, std::string_view json);

}  // namespace kavet::trvexport::job
