/*
 * Runs one ping sweep. The caller's thread walks the ranges for the configured passes, pings each
 * address not yet in the shared found set, pauses between batches and retries sends that fail for
 * want of buffer space. Meanwhile a second thread reads replies, drops sources outside the ranges
 * and queues each in-range address the first time it is seen. Excluded addresses seed the found
 * set, so they are never pinged nor queued. After the passes the sweep waits sleepAfterPings,
 * cancels and joins the reader, then closes the pinger.
 */
#include "shared/collect/scanner/scanner.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/time.h"
#include "cli/progresstracker/progresstracker.h"
#include "logging/applogger/applogger.h"
#include "reporter/reporter.h"
#include "util/retry/retry.h"

namespace kavet::scanner {

namespace {

// Context key for WithValue: its Type makes ctx.Value<sleepFuncKey>() yield a SleepFunc pointer.
struct sleepFuncKey {
  using Type = SleepFunc;
};

// Null both when no function was stored and when the stored std::function is empty, so callers
// fall back to the real wait.
const SleepFunc* sleepFuncOf(const Context& ctx) {
  const SleepFunc* f = ctx.Value<sleepFuncKey>();
  return f != nullptr && *f ? f : nullptr;
}

void sleepFor(const Context& ctx, Duration d) {
  // Zero or negative waits return at once, so a pause of 0 is never recorded by a test's sleep
  // function.
  if (d <= Duration::zero()) return;
  if (const SleepFunc* f = sleepFuncOf(ctx)) {
    (*f)(ctx, d);
  } else {
    ctx.WaitFor(d);
  }
}

// The send retries wait through the same function as the sweep, so a test sees every wait.
Context retryContext(const Context& ctx) {
  // Without a sleep function the retries keep the context's own timer. With one, each retry delay
  // first passes through it and then gets a one-slot channel already holding the time, so the
  // retry sees its delay as over at once.
  const SleepFunc* f = sleepFuncOf(ctx);
  if (f == nullptr) return ctx;
  return retry::WithTimeAfter(ctx, [ctx, sleep = *f](Duration d) {
    sleep(ctx, d);
    auto ch = std::make_shared<Channel<Time>>(1);
    ch->TrySend(Time::Now());
    return ch;
  });
}

// The addresses seen (and the excluded ones): the reading task inserts, the sending task asks.
class foundSet {
 public:
  // Guarded by a mutex because the reader inserts while the sender checks; addresses are keyed by
  // their uint32 value.
  bool contains(ip::IPv4Addr a) const {
    std::lock_guard lock(mu_);
    return set_.contains(a.Uint32());
  }
  // True when the address was not in the set before.
  bool insert(ip::IPv4Addr a) {
    std::lock_guard lock(mu_);
    return set_.insert(a.Uint32()).second;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_set<uint32_t> set_;
};

// Both ends are inclusive; a reversed range (Start above End) matches nothing.
bool inRanges(ip::IPv4Addr a, const std::vector<ranges::IPRange>& rs) {
  for (const ranges::IPRange& r : rs) {
    if (r.Start <= a && a <= r.End) return true;
  }
  return false;
}

// A full send buffer is worth waiting for; any other send error is final.
bool noBufferSpace(const Error& err) {
  const ping::NetError* e = As<ping::NetError>(err);
  return e != nullptr && e->Errno() == ENOBUFS;
}

// Four pings make eight packets (replies and the socket's copies of its own requests).
constexpr uint64_t kYieldEvery = 4;

// A zero or negative sample size keeps no errors at all.
size_t sampleLimit(const Options& o) {
  return o.errorsSampleSize > 0 ? size_t(o.errorsSampleSize) : 0;
}

Error executePings(const Context& ctx, ping::Pinger& pinger, const std::vector<ranges::IPRange>& rs,
                   const Options& o, const foundSet& found) {
  // The bar's total is one pass, while visits counts every pass, so it advances on every
  // iterations-th visit: 600 addresses over 3 passes give 1800 visits and 600 steps.
  const int64_t size = static_cast<int64_t>(ranges::AddressesSize(rs));
  std::shared_ptr<progresstracker::ProgressTracker> bar =
      progresstracker::NewCLIProgressBar(ctx, "executing pings", size, true);
  const Context retryCtx = retryContext(ctx);
  // A full buffer is retried 1 s apart, for at most 10 attempts.
  const retry::BackoffPolicy policy{std::chrono::seconds(1), std::chrono::seconds(1), 10};
  std::map<uint32_t, Error> sample;  // ordered, so the joined text is stable
  uint64_t visits = 0;
  // The pause fires when batch exceeds batchSize and then resets to 0 without counting the current
  // ping, so with 256 the first pause comes after 256 pings and each later one after 257.
  int64_t batch = 0;  // never reset between passes or ranges
  uint64_t sent = 0;

  for (int pass = 0; pass < o.iterations && !ctx.IsDone(); ++pass) {
    ranges::IterateRanges(ctx, rs, [&](ip::IPv4Addr a) {
      ++visits;
      if (visits % uint64_t(o.iterations) == 0) bar->Increment();
      // Found or excluded addresses are skipped before counting, so they take no part in pacing.
      if (found.contains(a)) return;
      ++batch;
      if (o.batchSize > 0 && batch > o.batchSize) {
        // Cancellation is checked only when a pause is due; an address that passed this check is
        // still pinged even if the pause ended by cancellation.
        if (ctx.IsDone()) return;
        sleepFor(ctx, o.sleepBetweenBatches);
        batch = 0;
      }
      const ping::IPv4 target = a.ToIP();
      Status st = retry::WithPolicy(retryCtx, noBufferSpace, policy, [&]() -> Status {
        // Each attempt gets a fresh deadline; the ping itself uses ctx, not retryCtx.
        return pinger.Ping(ctx, target, Time::Now().Add(o.connectionTimeout));
      });
      // At most one error per address, ordered by address; a later pass's error replaces an
      // earlier one, and once the sample is full, errors for new addresses are dropped.
      if (!st && sample.size() < sampleLimit(o)) sample[a.Uint32()] = st.error();
      // Let the reading task run every few pings: woken by the socket, it tends to wait on
      // this task's CPU, and a batch's replies would outgrow the socket's receive buffer.
      if (++sent % kYieldEvery == 0) std::this_thread::yield();
    });
  }
  bar->Close();

  // No errors: nil, with no log line and no warning.
  if (sample.empty()) return Error();
  std::vector<Error> errs;
  errs.reserve(sample.size());
  for (const auto& [addr, err] : sample) {
    errs.push_back(MakeError<NonFatalPingError>(ip::IPv4Addr(addr), err));
  }
  Error joined = Join(std::move(errs));
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName("ExecutePings");
  log.Error(joined, "one or more errors while executing pings");
  reporter::FromContextOrDiscard(ctx)->Warning(
      Sprintf("Unexpected errors occurred when pinging some addresses, check the logs at %q for "
              "more information",
              log.LastRunFilePath()));
  return joined;
}

// One read; a passed deadline or a closed pinger is no error. Sends a new in-range address to
// the queue, waiting while it is full (but not past the caller's end).
Error readSingleResponse(const Context& callerCtx, const Context& ctx, ping::Pinger& pinger,
                         Duration readTimeout, const std::vector<ranges::IPRange>& rs,
                         foundSet& found, Channel<ip::IPv4Addr>& queue,
                         std::set<uint32_t>& outOfRange) {
  // The deadline bounds each read, so the loop rechecks its context at least once per
  // connectionTimeout.
  Result<ping::IPv4> r = pinger.ReadResponse(ctx, Time::Now().Add(readTimeout));
  if (!r) {
    // A timeout or a closed pinger ends this read normally.
    if (ping::IsTimeout(r.error()) || ping::IsClosed(r.error())) return Error();
    return r.error();
  }
  const ping::IPv4& b = *r;
  // The first byte is the most significant octet.
  const ip::IPv4Addr a((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) |
                       uint32_t(b[3]));
  if (!inRanges(a, rs)) {
    // Sorted and deduplicated, for a single log line when reading ends.
    outOfRange.insert(a.Uint32());
    return Error();
  }
  // Only the first sighting is queued. Send waits on callerCtx, so cancelling the read does not
  // drop an address waiting for room, but an undrained full queue holds the reader until the
  // caller's context ends.
  if (found.insert(a)) queue.Send(callerCtx, a);
  return Error();
}

Error readPingResponses(const Context& callerCtx, const Context& readCtx, ping::Pinger& pinger,
                        const std::vector<ranges::IPRange>& rs, const Options& o, foundSet& found,
                        Channel<ip::IPv4Addr>& queue) {
  std::vector<Error> sample;
  std::set<uint32_t> outOfRange;
  while (!readCtx.IsDone()) {
    Error err = readSingleResponse(callerCtx, readCtx, pinger, o.connectionTimeout, rs, found,
                                   queue, outOfRange);
    // Read errors are kept in arrival order, up to the sample size.
    if (err && sample.size() < sampleLimit(o)) sample.push_back(std::move(err));
  }
  const applogger::Logger log =
      applogger::FromContextOrDiscard(callerCtx).WithName("ReadPingResponses");
  if (!outOfRange.empty()) {
    std::string list = "[";
    for (uint32_t a : outOfRange) {
      if (list.size() > 1) list += ' ';
      list += ip::IPv4Addr(a).String();
    }
    list += ']';
    log.Info(Sprintf("got IPs out of provided ranges, IPs: %s", list));
  }
  Error joined = Join(std::move(sample));
  if (joined) {
    log.Error(joined, "one or more errors while reading ping responses");
    reporter::FromContextOrDiscard(callerCtx)->Error(
        Sprintf("Unexpected errors occurred when reading some ping responses, check the "
                "logs at %q for more information",
                log.LastRunFilePath()));
  }
  // Closed only after the last send, cancellation included, so a draining caller sees the end.
  queue.Close();
  return joined;
}

}  // namespace

Option Iterations(int n) {
  return [n](Options& o) { o.iterations = n; };
}
Option BatchSize(int n) {
  return [n](Options& o) { o.batchSize = n; };
}
Option SleepBetweenBatches(Duration d) {
  return [d](Options& o) { o.sleepBetweenBatches = d; };
}
Option ConnectionTimeout(Duration d) {
  return [d](Options& o) { o.connectionTimeout = d; };
}
Option SleepAfterPings(Duration d) {
  return [d](Options& o) { o.sleepAfterPings = d; };
}
Option ErrorsSampleSize(int n) {
  return [n](Options& o) { o.errorsSampleSize = n; };
}

// Built once; each default sets its own field.
const std::vector<Option>& DefaultOptions() {
  static const std::vector<Option> defaults = {
      SleepAfterPings(DefaultSleepAfterPings),         BatchSize(DefaultBatchesSize),
      SleepBetweenBatches(DefaultSleepBetweenBatches), Iterations(DefaultRangeIterations),
      ConnectionTimeout(DefaultConnectionTimeout),     ErrorsSampleSize(DefaultErrorsSampleSize),
  };
  return defaults;
}

std::string NonFatalPingError::Message() const { return Sprintf("%q: %v", ipv4.String(), err); }

Context WithSleepFunc(const Context& ctx, SleepFunc f) {
  return WithValue<sleepFuncKey>(ctx, std::move(f));
}

ScanErrors ScanViaPing(const Context& ctx, ping::PingerFactory& factory,
                       const std::vector<ranges::IPRange>& rs,
                       const std::shared_ptr<Channel<ip::IPv4Addr>>& found,
                       const std::vector<ip::IPv4Addr>& excluded, const std::vector<Option>& opts) {
  Options o;
  // Defaults first, so the caller's options override them; empty options are skipped.
  for (const Option& opt : DefaultOptions()) opt(o);
  for (const Option& opt : opts) {
    if (opt) opt(o);
  }

  Result<std::shared_ptr<ping::Pinger>> made = factory.Create(ctx);
  // Returns before the reader exists, so the queue is left open.
  if (!made) return {made.error(), Error()};
  std::shared_ptr<ping::Pinger> pinger = *made;

  foundSet seen;
  // Seeding makes the sweep skip these and the reader's insert return false for them.
  for (ip::IPv4Addr a : excluded) seen.insert(a);

  // A child context, so the reader can be stopped without cancelling the caller.
  auto [readCtx, cancelRead] = WithCancel(ctx);
  Error readErr;
  // Captures this frame's state by reference, which is why the guard must join before the frame
  // unwinds.
  std::thread reader([&, readCtx = readCtx] {
    readErr = readPingResponses(ctx, readCtx, *pinger, rs, o, seen, *found);
  });
  // Should the sending side throw, the reading task still ends before its state goes.
  struct readerGuard {
    CancelFunc& cancel;
    std::thread& t;
    // After the normal join the thread is no longer joinable, so on that path the guard does
    // nothing.
    ~readerGuard() {
      if (!t.joinable()) return;
      cancel();
      t.join();
    }
  } guard{cancelRead, reader};

  Error pingErr = executePings(ctx, *pinger, rs, o, seen);

  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName("ScanViaPing");
  log.Info("waiting for last pings to complete");
  reporter::FromContextOrDiscard(ctx)->Info("waiting for last pings to complete");
  // Lets the last replies arrive; a cancelled ctx cuts the wait short.
  sleepFor(ctx, o.sleepAfterPings);

  // Joining first makes readErr final and ensures the reader is done before the pinger is closed.
  cancelRead();
  reader.join();
  (void)pinger->Close();
  // Fatal is nil unless the caller's context was cancelled or expired.
  return {ctx.Err(), Join({pingErr, readErr})};
}

}  // namespace kavet::scanner
