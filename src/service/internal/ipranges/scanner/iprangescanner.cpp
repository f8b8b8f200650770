/*
 * Runs IP range scans in a background loop; each trigger starts a pass over the stored entries,
 * page by page, that scans every entry still Scheduled. A scan finds addresses by a ping sweep for
 * a range, or from the stored results for a list. It stores known machines as Duplicate and new
 * finds as Pending, then queues the new finds for FoundIPHandlers workers, which try the VM
 * credentials on each. Batched results are written back, and each collected machine becomes a
 * server. Stop cancels the running pass through the shared stopFunc; its byStop flag keeps the
 * pass from overwriting "Stopped".
 */
#include "service/internal/ipranges/scanner/iprangescanner.h"

#include <algorithm>
#include <chrono>

#include "base/task.h"
#include "base/uuid.h"
#include "base/waitgroup.h"
#include "logging/applogger/applogger.h"
#include "service/internal/ipranges/scanner/scanner.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/sqlite/db.h"
#include "util/uuidctx/uuidctx.h"
#include "utils/channels/channels.h"

namespace kavet::scanner {

// The cancel function of the pass that runs now (or ran last), and whether Stop used it.
struct IPRangeScanner::stopFunc {
  // Cancels the pass context; set before the pass is published under stopMu_.
  CancelFunc f;
  // Set by Stop, which runs on another thread than the pass, before it cancels; the pass reads it
  // to skip its final status write.
  std::atomic<bool> byStop{false};
};

namespace {

// Cap on the stored results read for an address list, and on its found-queue capacity.
constexpr int kListPageSize = 10000;
// Passed to channels::BatchValues as the batch size and the flush interval of the result writes.
constexpr int kResultsBatchSize = 20;
constexpr Duration kResultsFlushInterval = std::chrono::seconds(15);

int64_t Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A result row with only the range, address and status; callers fill in the rest.
scans::Result MakeResult(const std::string& rangeID, ip::IPv4Addr addr, const scans::Status& st) {
  scans::Result r;
  r.RangeID = rangeID;
  r.IP = addr;
  r.Status = st;
  return r;
}

// Logs an abort caught at the end of a pass or of a handler task.
void ReportScannerPanic(const Context& ctx, const applogger::Logger& log) {
  // Only meaningful inside the catch(...) blocks that call it; logs the caught abort with its
  // stack and counts a scanner panic in analytics.
  const PanicInfo p = CurrentPanic("IPRangeScanner");
  log.Error(Errorf("panic: %v", p.message), "IP range scanner panic", "stack", p.stack);
  analyticsctx::FromContextOrDiscard(ctx)->CollectError(ctx, van4::kScannerPanic);
}

// Adapts the SQLite data access layer to the scanner's DB interface by forwarding each call
// unchanged; it keeps a pointer, so the sqlite::DB must outlive it.
class overDAL final : public DB {
 public:
  explicit overDAL(sqlite::DB& d) : d_(&d) {}
  Status CreateServerIfNotExist(const Context& ctx, const servers::Server& s) override {
    return d_->CreateServerIfNotExist(ctx, s);
  }
  Status DeleteAllScanResultsOf(const Context& ctx, const std::vector<std::string>& ids) override {
    return d_->DeleteAllScanResultsOf(ctx, ids);
  }
  Result<ipranges::Out> GetIPRange(const Context& ctx, const std::string& id) override {
    return d_->GetIPRange(ctx, id);
  }
  Result<std::string> GetInProgressRangeScanID(const Context& ctx) override {
    return d_->GetInProgressRangeScanID(ctx);
  }
  Result<std::vector<ip::IPv4Addr>> ListAllKnownIPsInRange(const Context& ctx,
                                                           const ranges::IPRange& r) override {
    return d_->ListAllKnownIPsInRange(ctx, r);
  }
  Result<dataaccess::Page<credentials::WithStats>> ListCredentialsWithStats(
      const Context& ctx, int n, const credentials::PagedQuery& q) override {
    return d_->ListCredentialsWithStats(ctx, n, q);
  }
  Result<dataaccess::Page<scans::Result>> ListIPRangeScanResults(
      const Context& ctx, const std::string& id, int n, const scans::PagedQuery& q) override {
    return d_->ListIPRangeScanResults(ctx, id, n, q);
  }
  Result<dataaccess::Page<ipranges::Out>> ListIPRangesPage(
      const Context& ctx, int n, const std::optional<page::Cursor>& c) override {
    return d_->ListIPRangesPage(ctx, n, c);
  }
  Result<int64_t> OSCredentialsCount(const Context& ctx) override {
    return d_->OSCredentialsCount(ctx);
  }
  Status StopInProgressIPRanges(const Context& ctx) override {
    return d_->StopInProgressIPRanges(ctx);
  }
  Status UpdateIPRangesStatus(const Context& ctx, const std::vector<std::string>& ids,
                              const std::vector<ipranges::Status>& current,
                              const ipranges::Status& next,
                              const std::optional<ipranges::TimeUpdate>& start,
                              const std::optional<ipranges::TimeUpdate>& end) override {
    return d_->UpdateIPRangesStatus(ctx, ids, current, next, start, end);
  }
  Status UpdateIPRangesStatusToScheduledAndClearResults(
      const Context& ctx, const std::vector<std::string>& ids) override {
    return d_->UpdateIPRangesStatusToScheduledAndClearResults(ctx, ids);
  }
  Status UpdateIPRangesWithFailure(const Context& ctx, const std::string& id,
                                   const ipranges::Status& status, const std::string& text,
                                   const std::optional<Time>& at) override {
    return d_->UpdateIPRangesWithFailure(ctx, id, status, text, at);
  }
  Status UpsertIPRangeScanResults(const Context& ctx,
                                  const std::vector<scans::Result>& results) override {
    return d_->UpsertIPRangeScanResults(ctx, results);
  }

 private:
  sqlite::DB* d_;
};

}  // namespace

std::shared_ptr<DB> Over(sqlite::DB& dal) {
  return std::make_shared<overDAL>(dal);
}

// Options edit a default Config in the order given to NewIPRangeScanner, so a later option for the
// same field wins.
ConfigOption WithRandomizedFingerprint(bool on) {
  return [on](Config& c) { c.UseRandomizedFingerprint = on; };
}
ConfigOption WithSSHPort(int port) {
  return [port](Config& c) { c.SSHPort = port; };
}
ConfigOption WithSSHTempDirBase(std::string base) {
  return [base = std::move(base)](Config& c) { c.SSHTempDirBase = base; };
}

// Log form of a match: status, the finding's auth type and credentials ID, fingerprint and fail
// reason.
std::string matchingResult::String() const {
  return Sprintf("matchingResult{status=%v, finding={%v %v}, fingerprint=%v, failReason=%v}",
                 status, finding.AuthType, finding.CredentialsID, fingerprint, failReason);
}

// The trigger channel holds one value, so triggers made while one is pending collapse into one
// pass. stopFunc_ starts with an empty cancel, which Stop and Shutdown test before calling.
// collectAsset_ defaults to multiips::CollectAsset.
IPRangeScanner::IPRangeScanner(std::shared_ptr<DB> db,
                               std::shared_ptr<ping::PingerFactory> pingerFactory,
                               std::shared_ptr<dial::Dialer> dialer, Config conf)
    : triggers_(std::make_shared<Channel<bool>>(1)),
      stopFunc_(std::make_shared<stopFunc>()),
      db_(std::move(db)),
      pingerFactory_(std::move(pingerFactory)),
      dialer_(std::move(dialer)),
      conf_(std::move(conf)),
      collectAsset_(multiips::CollectAsset) {}

// Stops the loop and joins it, so no pass outlives the scanner.
IPRangeScanner::~IPRangeScanner() { Shutdown(); }

std::unique_ptr<IPRangeScanner> NewIPRangeScanner(std::shared_ptr<DB> db,
                                                  std::shared_ptr<ping::PingerFactory> pf,
                                                  std::shared_ptr<dial::Dialer> dialer,
                                                  const std::vector<ConfigOption>& opts) {
  Config conf;
  for (const auto& o : opts) o(conf);
  return std::make_unique<IPRangeScanner>(std::move(db), std::move(pf), std::move(dialer),
                                          std::move(conf));
}

void IPRangeScanner::Trigger(const Context& ctx) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName("Trigger");
  // TrySend fails when a trigger is already buffered; the pass that takes it reads the store
  // afresh, so entries scheduled meanwhile are still seen.
  if (triggers_->TrySend(true)) {
    log.Info("triggered");
  } else {
    log.Info("already triggered, do nothing");
  }
}

Status IPRangeScanner::Start(const Context& ctx, const std::vector<std::string>& ids) {
  // Entries are marked Scheduled and their old results cleared before the trigger, so the pass
  // finds them; a store error returns without triggering.
  if (Status st = db_->UpdateIPRangesStatusToScheduledAndClearResults(ctx, ids); !st) return st;
  Trigger(ctx);
  return Ok();
}

Status IPRangeScanner::Stop(const Context& ctx, const std::vector<std::string>& ids) {
  // The entry the running pass is scanning; an empty ID means none.
  auto inProgress = db_->GetInProgressRangeScanID(ctx);
  if (!inProgress) return inProgress.error();
  // Cancels only when the entry in progress is one of those being stopped; e.g. stopping [a, b]
  // while c scans leaves c's pass running and only marks a and b.
  if (!inProgress->empty() && std::find(ids.begin(), ids.end(), *inProgress) != ids.end()) {
    applogger::FromContextOrDiscard(ctx).WithName("Stop").Info(
        "stopping in progress scan by invoking cancellation function");
    // Copied under the lock, so the flag and the cancel reach the pass published at this moment
    // even if the loop swaps in a new one.
    std::shared_ptr<stopFunc> pass;
    {
      std::lock_guard lock(stopMu_);
      pass = stopFunc_;
    }
    // Marked before the cancel, so the pass skips its own final status write.
    pass->byStop = true;
    if (pass->f) pass->f();
  }
  // Every given entry that is InProgress or Scheduled becomes Stopped, whether or not a pass was
  // cancelled. The trigger then lets a new pass move on to the other scheduled entries.
  if (Status st = db_->UpdateIPRangesStatus(
          ctx, ids, {ipranges::kStatusInProgress, ipranges::kStatusScheduled},
          ipranges::kStatusStopped, std::nullopt, std::nullopt);
      !st) {
    return st;
  }
  Trigger(ctx);
  return Ok();
}

void IPRangeScanner::Run(const Context& parent) {
  // Later calls return at once while running_ is set.
  std::lock_guard lock(runMu_);
  if (running_) return;
  running_ = true;
  const Context ctx = applogger::ContextWithName(parent, "IPRangeScanner");
  // No range left in progress is nothing to recover, not a failure.
  if (Status st = db_->StopInProgressIPRanges(ctx);
      !st && !Is<domainerrors::NoIPRangesToBeUpdated>(st.error())) {
    applogger::FromContextOrDiscard(ctx).Error(st.error(), "failed to stop in progress IP ranges");
  }
  // Queues a first pass, so scheduled entries are picked up without waiting for a Start.
  Trigger(ctx);
  // loopCancel_ is kept for Shutdown, which cancels the trigger wait through it.
  auto [loopCtx, cancel] = WithCancel(Background());
  loopCancel_ = cancel;
  loop_ = GoThread("IPRangeScanner", [this, ctx, loopCtx](std::stop_token) {
    // The pass contexts are children of the scanner's context; the loop itself ends only at
    // Shutdown.
    while (true) {
      // Blocks until a trigger arrives or the loop context is cancelled; a failed receive ends the
      // thread.
      auto got = triggers_->Receive(loopCtx);
      if (!got) return;
      // Read by Idle together with the trigger queue's size.
      passRunning_ = true;
      auto [passCtx, passCancel] = WithCancel(ctx);
      // A new stopFunc for each pass, so a byStop flag set for one pass never carries over to the
      // next.
      auto pass = std::make_shared<stopFunc>();
      pass->f = passCancel;
      {
        std::lock_guard l(stopMu_);
        stopFunc_ = pass;
      }
      // A Shutdown that came before the pass was published has not cancelled it.
      if (loopCtx.IsDone()) passCancel();
      // Runs on the loop thread, so passes never overlap.
      runIPScans(passCtx, pass);
      // Releases the pass context even when nothing cancelled it.
      passCancel();
      passRunning_ = false;
    }
  });
}

// Under runMu_ (then stopMu_, in that order), cancels both the loop and the current pass and moves
// the thread out. It joins after the locks are released, so the loop's own stopMu_ use cannot
// block the join. A second call finds loop_ not joinable and returns.
void IPRangeScanner::Shutdown() {
  std::jthread loop;
  {
    std::lock_guard lock(runMu_);
    if (!loop_.joinable()) return;
    if (loopCancel_) loopCancel_();
    std::lock_guard l(stopMu_);
    if (stopFunc_->f) stopFunc_->f();
    loop = std::move(loop_);
  }
  loop.join();
}

// The two values are read separately, so the answer can be stale by the time it returns.
bool IPRangeScanner::Idle() const { return !passRunning_ && triggers_->Size() == 0; }

void IPRangeScanner::runIPScans(const Context& parent, const std::shared_ptr<stopFunc>& pass) {
  const Context ctx = applogger::ContextWithName(parent, "runIPScans");
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  try {
    log.Info("starting IP scans iteration");
    // Page by page, oldest first, so every stored entry gets its turn.
    std::optional<page::Cursor> cursor;
    while (true) {
      // conf_.RangesBatch entries per page; a read error ends the pass.
      auto page = db_->ListIPRangesPage(ctx, conf_.RangesBatch, cursor);
      if (!page) return;
      for (const ipranges::Out& listed : page->Items) {
        // Checked before each entry, so a stop or shutdown ends the pass between scans instead of
        // starting another.
        if (ctx.IsDone()) {
          log.Info("context cancelled");
          return;
        }
        // InProgress, Completed, Stopped and Failed entries are passed over.
        if (listed.Status() != ipranges::kStatusScheduled) continue;
        // Read again: the user may have stopped or removed it since the page was read.
        auto entry = db_->GetIPRange(ctx, listed.ID());
        if (!entry || entry->Status() != ipranges::kStatusScheduled) continue;
        scanRange(ctx, *entry, pass);
      }
      // Ends on the last page (no next cursor) or on an empty page.
      if (!page->Cursors.Next || page->Items.empty()) return;
      cursor = page->Cursors.Next;
    }
  } catch (...) {
    // An exception from any scan ends the whole pass; the loop then waits for the next trigger.
    ReportScannerPanic(ctx, log);
  }
}

void IPRangeScanner::scanRange(const Context& parent, const ipranges::Out& entry,
                               const std::shared_ptr<stopFunc>& pass) {
  // One action ID per scan ties its log lines and analytics events together, including each
  // probe's matching event through uuidctx.
  const std::string actionID = NewUUID();
  const Context ctx = uuidctx::NewContext(parent, actionID);
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  const std::string id = entry.ID();
  // The address count of a range, or the stored result count of a list; it sizes the queue and
  // goes into both analytics events.
  const int64_t size = entry.Size();
  log.Info("Found scheduled IP range, starting scan", "ID", id, "Size", size);
  const auto started = std::chrono::steady_clock::now();
  // Moves the entry from Scheduled to InProgress and records the scan start; the write result is
  // ignored.
  const Time startTime = Time::Now();
  (void)db_->UpdateIPRangesStatus(ctx, {id}, {ipranges::kStatusScheduled},
                                  ipranges::kStatusInProgress, ipranges::TimeUpdate{startTime},
                                  ipranges::TimeUpdate{std::nullopt});

  const auto range = entry.IPRange();
  // E.g. a 256-address range gets 256 slots, and a list with 0 counted results gets 1; the upper
  // limits are 65536 for a range and kListPageSize for a list.
  const size_t capacity =
      static_cast<size_t>(std::clamp<int64_t>(size, 1, range ? 65536 : kListPageSize));
  auto found = std::make_shared<Channel<ip::IPv4Addr>>(capacity);
  discovery d;
  std::chrono::steady_clock::duration pingDuration{0};
  // Only a range is pinged and timed; an address list replays its stored results.
  if (range) {
    const auto pingStart = std::chrono::steady_clock::now();
    d = rangeDiscovery(ctx, id, *range, found);
    pingDuration = std::chrono::steady_clock::now() - pingStart;
  } else {
    d.fatal = listDiscovery(ctx, id, found);
  }
  // Whatever discovery did, the handlers must see the queue's end.
  found->Close();
  log.Info("Completed range ping scan phase", "ID", id, "Size", size, "Error",
           d.fatal ? d.fatal.Message() : std::string());
  // A range the user stopped keeps "Stopped": the pass writes no final status for it.
  auto finalWrite = [&](const ipranges::Status& status, const Error& err) {
    if (pass->byStop) return;
    // A failure stores its message and end time; success moves the entry from InProgress and sets
    // only the end time.
    if (err) {
      (void)db_->UpdateIPRangesWithFailure(ctx, id, status, err.Message(), Time::Now());
    } else {
      (void)db_->UpdateIPRangesStatus(ctx, {id}, {ipranges::kStatusInProgress}, status,
                                      std::nullopt, ipranges::TimeUpdate{Time::Now()});
    }
  };
  // A discovery failure skips credential matching, so any queued finds are never probed.
  if (d.fatal) {
    finalWrite(ipranges::kStatusFailed, d.fatal);
    return;
  }
  // Failing to list the VM credentials fails the entry before any probe runs.
  auto creds = listCredentials(ctx);
  if (!creds) {
    finalWrite(ipranges::kStatusFailed, creds.error());
    return;
  }
  // Returns after every handler has finished and every result batch is written.
  handleAllFoundIPs(ctx, id, found, *creds);
  // Non-fatal discovery errors still mark the entry Completed, but through the failure write, so
  // their message is stored.
  finalWrite(ipranges::kStatusCompleted, d.nonFatal);

  // The counts and status after the scan (the entry as listed has none of them yet).
  ipranges::Out after = entry;
  // If the re-read fails, the listed entry is used, and its stats then predate the scan.
  if (auto fresh = db_->GetIPRange(ctx, id); fresh) after = *fresh;
  const ipranges::Stats stats = after.Stats ? *after.Stats : ipranges::Stats{};
  auto analytics = analyticsctx::FromContextOrDiscard(ctx);
  van4::IPRangeScanCompletedEvent done;
  done.ActionID = actionID;
  done.RangeSize = size;
  done.DurationMsec = Millis(std::chrono::steady_clock::now() - started);
  done.Status = ipranges::kStatusCompleted;
  done.ResponsiveIPs = stats.ResultEntriesCount;
  done.AuthFailed = stats.AuthFailed;
  done.Duplicates = stats.Duplicate;
  done.CredentialsMatched = stats.Successful;
  analytics->CollectEvent(ctx, done.ToEvent());
  // The ping event exists only for ranges; Stopped and IsError come from the re-read status.
  if (range) {
    van4::IPPingScanEvent ping;
    ping.ActionID = actionID;
    ping.RangeSize = size;
    ping.DurationMsec = Millis(pingDuration);
    ping.Stopped = after.Status() == ipranges::kStatusStopped;
    ping.IsError = after.Status() == ipranges::kStatusFailed;
    ping.ResponsiveIPs = stats.ResultEntriesCount;
    analytics->CollectEvent(ctx, ping.ToEvent());
  }
}

// Addresses of known machines are stored as Duplicate before the sweep and handed to ScanViaPing.
// Its answers become Pending rows and are queued on found. A store error is fatal with no
// non-fatal part; the sweep's own errors are returned as they are.
IPRangeScanner::discovery IPRangeScanner::rangeDiscovery(
    const Context& ctx, const std::string& id, const ranges::IPRange& r,
    const std::shared_ptr<Channel<ip::IPv4Addr>>& found) {
  auto known = db_->ListAllKnownIPsInRange(ctx, r);
  if (!known) return {known.error(), Error()};
  std::vector<scans::Result> dup;
  dup.reserve(known->size());
  for (ip::IPv4Addr a : *known) dup.push_back(MakeResult(id, a, scans::kStatusDuplicate));
  if (!dup.empty()) {
    if (Status st = db_->UpsertIPRangeScanResults(ctx, dup); !st) return {st.error(), Error()};
  }
  // Answers go to a separate queue of the same capacity and are copied into found only after the
  // sweep.
  auto answers = std::make_shared<Channel<ip::IPv4Addr>>(found->Capacity());
  const ScanErrors errs =
      ScanViaPing(ctx, *pingerFactory_, {r}, answers, *known, conf_.RangeScanOpts);
  // A fatal sweep error drops whatever was answered; nothing reaches found.
  if (errs.Fatal) return {errs.Fatal, errs.NonFatal};
  std::vector<scans::Result> pending;
  // The sweep has returned: what it found is buffered, and the queue is closed or complete.
  while (auto a = answers->TryReceive()) {
    // found is still empty and has answers' capacity, so every send fits.
    found->Send(*a);
    pending.push_back(MakeResult(id, *a, scans::kStatusPending));
  }
  if (!pending.empty()) {
    if (Status st = db_->UpsertIPRangeScanResults(ctx, pending); !st) {
      return {st.error(), Error()};
    }
  }
  return {Error(), errs.NonFatal};
}

// Re-scans an address list from its stored results, reading at most kListPageSize of them. E.g.
// with stored {a, b} where a is a known machine, a becomes Duplicate and only b is stored Pending
// and queued.
Error IPRangeScanner::listDiscovery(const Context& ctx, const std::string& id,
                                    const std::shared_ptr<Channel<ip::IPv4Addr>>& found) {
  auto listed = db_->ListIPRangeScanResults(ctx, id, kListPageSize, scans::PagedQuery{});
  if (!listed) return listed.error();
  auto known = db_->ListAllKnownIPsInRange(
      ctx, ranges::IPRange{ip::IPv4Addr(0), ip::IPv4Addr(0xFFFFFFFFu)});
  if (!known) return known.error();
  // Sorted so each stored address can be looked up with binary_search.
  std::sort(known->begin(), known->end());
  std::vector<scans::Result> dup, fresh;
  for (const scans::Result& r : listed->Items) {
    if (std::binary_search(known->begin(), known->end(), r.IP)) {
      dup.push_back(MakeResult(id, r.IP, scans::kStatusDuplicate));
    } else {
      fresh.push_back(MakeResult(id, r.IP, scans::kStatusPending));
    }
  }
  // Duplicate and fresh rows go into one upsert before any address is queued.
  std::vector<scans::Result> all = dup;
  all.insert(all.end(), fresh.begin(), fresh.end());
  if (!all.empty()) {
    if (Status st = db_->UpsertIPRangeScanResults(ctx, all); !st) return st.error();
  }
  for (const scans::Result& r : fresh) found->Send(r.IP);
  return Error();
}

// Only the first page is read: at most conf_.CredentialsMaxCount vm credentials in the default
// order, by creation time. From each it keeps the ID, user and auth method.
Result<std::vector<auth::Credentials>> IPRangeScanner::listCredentials(const Context& ctx) {
  credentials::PagedQuery q;
  q.TargetFilter = credentials::kTargetVM;
  auto page = db_->ListCredentialsWithStats(ctx, conf_.CredentialsMaxCount, q);
  if (!page) return page.error();
  std::vector<auth::Credentials> out;
  out.reserve(page->Items.size());
  for (const auto& c : page->Items) out.push_back(auth::Credentials{c.ID, c.User, c.Auth});
  return out;
}

void IPRangeScanner::handleAllFoundIPs(const Context& ctx, const std::string& rangeID,
                                       const std::shared_ptr<Channel<ip::IPv4Addr>>& found,
                                       const std::vector<auth::Credentials>& creds) {
  // The results queue takes found's capacity.
  auto results = std::make_shared<Channel<singleIPResult>>(found->Capacity());
  auto wg = std::make_shared<WaitGroup>();
  // Every worker takes the next address from the shared found queue; with zero workers the results
  // close at once and nothing is probed.
  for (int i = 0; i < conf_.FoundIPHandlers; ++i) {
    Go(
        "handleFoundIPs",
        [this, ctx, rangeID, found, creds, results] {
          handleFoundIPs(ctx, rangeID, found, creds, results);
        },
        *wg);
  }
  // Closing results once every worker has returned ends the batch stream, and with it the loop
  // below.
  Go("closeScanResults", [wg, results] {
    wg->Wait();
    results->Close();
  });
  // Batches are written on this thread one at a time, grouped by kResultsBatchSize and
  // kResultsFlushInterval.
  auto batches = channels::BatchValues(results, kResultsBatchSize, kResultsFlushInterval);
  while (auto batch = batches->Receive()) handleScanResultsBatch(ctx, *batch);
}

void IPRangeScanner::handleFoundIPs(const Context& parent, const std::string& rangeID,
                                    const std::shared_ptr<Channel<ip::IPv4Addr>>& found,
                                    const std::vector<auth::Credentials>& creds,
                                    const std::shared_ptr<Channel<singleIPResult>>& results) {
  const applogger::Logger log = applogger::FromContextOrDiscard(parent)
                                    .WithName("handleFoundIPs")
                                    .WithValues("rangeID", rangeID);
  const Context ctx = applogger::NewContext(parent, log);
  try {
    while (true) {
      // The context is checked after each receive, so a cancelled pass stops taking addresses even
      // if more are queued.
      auto addr = found->Receive(ctx);
      if (ctx.IsDone()) {
        log.Info("context cancelled");
        return;
      }
      if (!addr) {
        log.Info("no more IPs found");
        return;
      }
      // One result per address, failed matches included.
      results->Send(probe(ctx, *addr, rangeID, creds));
    }
  } catch (...) {
    ReportScannerPanic(ctx, log);
  }
}

// Tries the credentials on one address through collectAsset_ in fingerprint-only mode and maps the
// outcome to a status and fail reason. It also sends one matching event per address.
singleIPResult IPRangeScanner::probe(const Context& parent, ip::IPv4Addr addr,
                                     const std::string& rangeID,
                                     const std::vector<auth::Credentials>& creds) {
  const std::string address = addr.String();
  const applogger::Logger log = applogger::FromContextOrDiscard(parent).WithValues("address", address);
  const Context ctx = applogger::NewContext(parent, log);
  log.Info("Starting iteration over credentials for match");
  const Time scanStartTime = Time::Now();
  const auto started = std::chrono::steady_clock::now();
  matchingResult m;
  // Default outcome; only a successful collect turns it into Collected.
  m.status = scans::kStatusCredsValidationFailed;
  // With no credentials nothing is dialled, and the reason is NoMatch.
  if (creds.empty()) {
    m.failReason = scans::kReasonNoMatch;
  } else {
    auto sink = InMemoryFingerprintsSink::Make();
    multiips::ScanArgs args;
    args.Credentials = creds;
    args.OnlyFingerprint = true;
    args.SSHPort = conf_.SSHPort;
    args.TempDirBase = conf_.SSHTempDirBase;
    auto got = collectAsset_(ctx, address, *dialer_, *sink, args);
    if (got) {
      m.status = scans::kStatusCollected;
      m.finding = *got;
      // With the option set, a fresh UUID replaces the collected fingerprint, so each find gets a
      // distinct one.
      m.fingerprint = conf_.UseRandomizedFingerprint ? NewUUID() : sink->Fingerprint();
    } else if (IsErr(got.error(), ErrCanceled())) {
      // Cancellation first: a probe the user's stop cut short is "Stopped", whatever wraps it.
      m.failReason = scans::kReasonStopped;
    } else if (Is<multiips::PortNotOpenError>(got.error())) {
      // Tested before the collection error, so an error matching both reports PortsNotAvailable.
      m.failReason = scans::kReasonPortsNotAvailable;
    } else if (Is<multiips::CollectionError>(got.error())) {
      m.failReason = scans::kReasonCollectionFailed;
    } else {
      // Any other error counts as NoMatch.
      m.failReason = scans::kReasonNoMatch;
    }
  }
  log.Info("Iteration over credentials for match completed", "matchingResult", m.String());
  van4::InstalledModeIPCredentialsMatchingEvent ev;
  // Empty unless the context carries an action ID, which scanRange sets for each scan.
  ev.ActionID = uuidctx::FromContextOrEmpty(ctx);
  ev.CredentialsCount = static_cast<int64_t>(creds.size());
  ev.DurationMsec = Millis(std::chrono::steady_clock::now() - started);
  ev.Status = m.status;
  ev.FailReason = m.failReason;
  analyticsctx::FromContextOrDiscard(ctx)->CollectEvent(ctx, ev.ToEvent());
  return singleIPResult{addr, rangeID, scanStartTime, std::move(m)};
}

// Creates a server for each Collected result, then writes a row for every result in the batch.
void IPRangeScanner::handleScanResultsBatch(const Context& parent,
                                            const std::vector<singleIPResult>& batch) {
  const applogger::Logger log =
      applogger::FromContextOrDiscard(parent).WithName("handleScanResultsBatch");
  // The store writes do not depend on the pass: results of a stopped pass are still kept.
  const Context ctx = applogger::NewContext(WithoutCancel(parent), log);
  // Copied so a result can be turned into Duplicate before its row is built.
  std::vector<singleIPResult> entries = batch;
  for (singleIPResult& e : entries) {
    if (e.result.status != scans::kStatusCollected) {
      log.Debug("skipping non-collected result", "result", e.result.String());
      continue;
    }
    servers::Server s;
    // A new ID on every call; an existing machine is detected by CreateServerIfNotExist, not by
    // this ID.
    s.ID = NewUUID();
    s.Source = servers::kSourceIPScan;
    // The address serves as both the name and the IP.
    s.Name = e.ip.String();
    s.IP = s.Name;
    s.CredentialsID = e.result.finding.CredentialsID;
    s.VMFingerprint = e.result.fingerprint;
    // A WMI match makes a Windows server collected by WMI script; any other auth type makes a
    // Linux server collected over SSH.
    s.OS = e.result.finding.AuthType == multiips::kAuthWMI ? servers::kOSWindows
                                                            : servers::kOSLinux;
    s.GuestCollectionMethod =
        s.OS == servers::kOSWindows ? servers::kMethodWMIScript : servers::kMethodSSH;
    s.CreatedAt = Time::Now();
    Status st = db_->CreateServerIfNotExist(ctx, s);
    if (!st) {
      // An already known machine is not an error: its row becomes Duplicate.
      if (Is<domainerrors::AlreadyExistError>(st.error())) {
        e.result.status = scans::kStatusDuplicate;
        continue;
      }
      log.Error(st.error(), "create server failed", "server", s.Name);
      // Any other create failure drops the whole batch's rows, even those whose servers were
      // already created.
      return;
    }
  }
  std::vector<scans::Result> rows;
  rows.reserve(entries.size());
  for (const singleIPResult& e : entries) {
    scans::Result r = MakeResult(e.rangeID, e.ip, e.result.status);
    r.FailReason = e.result.failReason;
    r.LastScannedAt = e.scanStartTime;
    rows.push_back(std::move(r));
  }
  // Every row is upserted with its fail reason and scan start time, whatever its status; a write
  // failure is only logged.
  if (Status st = db_->UpsertIPRangeScanResults(ctx, rows); !st) {
    log.Error(st.error(), "UpsertIPRangeScanResults");
  }
}

}  // namespace kavet::scanner
