// The ping sweep of the IP range scan: ICMP echo requests to every address of IPv4 ranges, in
// several passes and paced batches, while a reading task hands each newly seen in-range source
// address, once, to the caller through a queue. One call is one sweep on the caller's task plus
// one reading task; the two share the pinger, the found set and the queue, nothing else. The
// reading task closes the queue when it ends (not when no pinger could be made), so the caller
// drains the queue while the sweep runs or gives it room for every address of the ranges.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"  // Duration
#include "shared/collect/scanner/ip/ip.h"
#include "shared/collect/scanner/ping/ping.h"
#include "shared/collect/scanner/ranges/ranges.h"

namespace kavet::scanner {

struct Options {
  int iterations = 0;  // passes over the ranges
  int batchSize = 0;   // pings between two pauses; 0 or less: no pauses
  Duration sleepBetweenBatches{0};
  Duration connectionTimeout{0};  // deadline of each send and of each read
  Duration sleepAfterPings{0};    // how long replies are still read after the last ping
  int errorsSampleSize = 0;       // errors of each side that are kept
};

using Option = std::function<void(Options&)>;

Option Iterations(int n);
Option BatchSize(int n);
Option SleepBetweenBatches(Duration d);
Option ConnectionTimeout(Duration d);
Option SleepAfterPings(Duration d);
Option ErrorsSampleSize(int n);

inline constexpr Duration DefaultSleepAfterPings = std::chrono::seconds(2);
inline constexpr int DefaultBatchesSize = 256;
inline constexpr Duration DefaultSleepBetweenBatches = std::chrono::seconds(1);
inline constexpr int DefaultRangeIterations = 3;
inline constexpr Duration DefaultConnectionTimeout = std::chrono::seconds(3);
inline constexpr int DefaultErrorsSampleSize = 10;

// Applied before the caller's options, in this order.
const std::vector<Option>& DefaultOptions();

// A send that failed for one address: "%q: %v" (the dotted address quoted, then the error).
class NonFatalPingError : public ErrorNode {
 public:
  NonFatalPingError(ip::IPv4Addr addr, Error err)
      : ipv4(addr), err(std::move(err)), causes_{this->err} {}
  std::string Message() const override;
  const std::vector<Error>& Unwrap() const override { return causes_; }

  ip::IPv4Addr ipv4;
  Error err;

 private:
  std::vector<Error> causes_;
};

// Fatal: the pinger factory's error (then nothing was sent and the queue is still open), else
// the caller's context error at the end (nil when it neither was cancelled nor expired).
// NonFatal: the sampled send and read errors joined, one per line (nil when there were none).
struct ScanErrors {
  Error Fatal;
  Error NonFatal;
};

// Sweeps the ranges. Every address sent to `found` lies in a range, is not excluded and is sent
// at most once. Blocks for the passes, then reads replies for sleepAfterPings longer.
ScanErrors ScanViaPing(const Context& ctx, ping::PingerFactory& factory,
                       const std::vector<ranges::IPRange>& ranges,
                       const std::shared_ptr<Channel<ip::IPv4Addr>>& found,
                       const std::vector<ip::IPv4Addr>& excluded,
                       const std::vector<Option>& opts = {});

// How the sweep waits (the pauses between batches, the trailing read time and the waits of the
// send retries): f returns once d has passed or ctx has ended. A child of ctx carrying f; for
// tests, which record the waits instead of sleeping.
using SleepFunc = std::function<void(const Context& ctx, Duration d)>;
Context WithSleepFunc(const Context& ctx, SleepFunc f);

}  // namespace kavet::scanner
