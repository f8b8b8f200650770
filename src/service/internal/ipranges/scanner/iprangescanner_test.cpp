// The IP range scanner over a real store, with a fake pinger, a counting dialer and a fake
// per-address probe: passes and triggers, discovery, the outcome table, batching, server
// creation, the start and stop rules.
#include "service/internal/ipranges/scanner/iprangescanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "base/uuid.h"
#include "service/internal/ipranges/scanner/scanner.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/van4.h"
#include "shared/collect/auth/auth.h"
#include "shared/collect/collector_testutil_test.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/sqlite/collection_testutil_test.h"

namespace kavet::scanner {
namespace {

// Parses a dotted IPv4 literal and dereferences the result unchecked, so a test may pass only
// well-formed literals.
ip::IPv4Addr A(std::string_view s) { return *ip::Parse(s); }

// Answers for the addresses in `answering`; with `block`, a ping waits until its context ends.
class FakePinger final : public ping::Pinger {
 public:
  // Addresses that reply to a ping. Tests set it before the scanner runs, since they write it
  // without the lock that Ping holds while reading it.
  std::set<ip::IPv4Addr> answering;
  // While true, every Ping sleeps in 2 ms steps until its context ends. This keeps a sweep in
  // progress until the pass is cancelled.
  std::atomic<bool> block{false};
  // Counts every Ping call, blocked ones included. Tests use it to show that nothing was pinged,
  // or to wait until a sweep has begun.
  std::atomic<int> pings{0};

  // Sets closed_ and wakes every waiter, so a Ping waiting on an unread reply returns. From then
  // on ReadResponse reports "closed" at once.
  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return Ok();
  }
  // Queues a reply only for an address in `answering`. It returns only after the reader has
  // drained the queue or the pinger is closed, so a sweep cannot finish with a reply still unread.
  Status Ping(const Context& ctx, const ping::IPv4& addr, const Time&) override {
    ++pings;
    while (block && !ctx.IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (ctx.IsDone()) return ctx.Err();
    const ip::IPv4Addr a((uint32_t(addr[0]) << 24) | (uint32_t(addr[1]) << 16) |
                         (uint32_t(addr[2]) << 8) | addr[3]);
    std::unique_lock lock(mu_);
    // A silent address gets no reply queued, just as a host that does not answer.
    if (!answering.contains(a)) return Ok();
    replies_.push_back(addr);
    // The reply is read before the sweep goes on, so none is lost when the sweep ends.
    cv_.wait(lock, [&] { return closed_ || replies_.empty(); });
    return Ok();
  }
  Result<ping::IPv4> ReadResponse(const Context& ctx, const Time& deadline) override {
    std::unique_lock lock(mu_);
    while (true) {
      // Closure is checked before the queue, so after Close even replies still queued are not
      // returned.
      if (closed_) return MakeError<ping::NetError>("closed", 0, false, true);
      if (!replies_.empty()) {
        ping::IPv4 a = replies_.front();
        // Replies are handed out first in, first out. The notify releases the Ping waiting for an
        // empty queue.
        replies_.erase(replies_.begin());
        cv_.notify_all();
        return a;
      }
      // Reports a timeout only when no reply is queued and either the context has ended or the
      // deadline has passed.
      if (ctx.IsDone() || Time::Now().After(deadline)) {
        return MakeError<ping::NetError>("timeout", 0, true, false);
      }
      // The bounded wait makes the loop recheck the context and the deadline, since nothing
      // notifies the condition variable when those change.
      cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<ping::IPv4> replies_;
};

// Hands out the same shared pinger on every Create, so its counters add up across passes. Setting
// `err` makes every Create fail instead.
class FakePingerFactory final : public ping::PingerFactory {
 public:
  std::shared_ptr<FakePinger> pinger = std::make_shared<FakePinger>();
  Error err;
  Result<std::shared_ptr<ping::Pinger>> Create(const Context&) override {
    if (err) return err;
    return std::shared_ptr<ping::Pinger>(pinger);
  }
};

// Every availability check is counted and fails with "connection refused". The no-credentials test
// expects no call at all.
class CountingDialer final : public dial::Dialer {
 public:
  std::atomic<int> calls{0};
  Status CheckAvailability(const Context&, const std::string&, const std::string&,
                           Duration) override {
    ++calls;
    return NewError("connection refused");
  }
};

// The real store, with the sizes of the result writes and the first-page reads recorded.
class RecordingDB final : public DB {
 public:
  // Wraps the scanner's view of the real store (the one Over returns), so every call still reaches
  // the store.
  explicit RecordingDB(std::shared_ptr<DB> inner) : in_(std::move(inner)) {}
  // Returns a copy taken under the lock, because handler tasks may record writes while the test
  // thread reads.
  std::vector<size_t> Upserts() const {
    std::lock_guard lock(mu_);
    return upserts_;
  }
  // Counts ListIPRangesPage calls made without a cursor. The trigger test counts each of these as
  // the start of one pass.
  int Passes() const { return passes_; }

  Status CreateServerIfNotExist(const Context& c, const servers::Server& s) override {
    return in_->CreateServerIfNotExist(c, s);
  }
  Status DeleteAllScanResultsOf(const Context& c, const std::vector<std::string>& ids) override {
    return in_->DeleteAllScanResultsOf(c, ids);
  }
  Result<ipranges::Out> GetIPRange(const Context& c, const std::string& id) override {
    return in_->GetIPRange(c, id);
  }
  Result<std::string> GetInProgressRangeScanID(const Context& c) override {
    return in_->GetInProgressRangeScanID(c);
  }
  Result<std::vector<ip::IPv4Addr>> ListAllKnownIPsInRange(const Context& c,
                                                           const ranges::IPRange& r) override {
    return in_->ListAllKnownIPsInRange(c, r);
  }
  Result<dataaccess::Page<credentials::WithStats>> ListCredentialsWithStats(
      const Context& c, int n, const credentials::PagedQuery& q) override {
    return in_->ListCredentialsWithStats(c, n, q);
  }
  Result<dataaccess::Page<scans::Result>> ListIPRangeScanResults(
      const Context& c, const std::string& id, int n, const scans::PagedQuery& q) override {
    return in_->ListIPRangeScanResults(c, id, n, q);
  }
  Result<dataaccess::Page<ipranges::Out>> ListIPRangesPage(
      const Context& c, int n, const std::optional<page::Cursor>& cur) override {
    if (!cur) ++passes_;
    if (onPage) onPage(cur.has_value());
    return in_->ListIPRangesPage(c, n, cur);
  }
  Result<int64_t> OSCredentialsCount(const Context& c) override {
    return in_->OSCredentialsCount(c);
  }
  Status StopInProgressIPRanges(const Context& c) override {
    return in_->StopInProgressIPRanges(c);
  }
  Status UpdateIPRangesStatus(const Context& c, const std::vector<std::string>& ids,
                              const std::vector<ipranges::Status>& cur,
                              const ipranges::Status& next,
                              const std::optional<ipranges::TimeUpdate>& s,
                              const std::optional<ipranges::TimeUpdate>& e) override {
    return in_->UpdateIPRangesStatus(c, ids, cur, next, s, e);
  }
  Status UpdateIPRangesStatusToScheduledAndClearResults(
      const Context& c, const std::vector<std::string>& ids) override {
    return in_->UpdateIPRangesStatusToScheduledAndClearResults(c, ids);
  }
  Status UpdateIPRangesWithFailure(const Context& c, const std::string& id,
                                   const ipranges::Status& st, const std::string& text,
                                   const std::optional<Time>& at) override {
    return in_->UpdateIPRangesWithFailure(c, id, st, text, at);
  }
  // Records the size of each result write before forwarding it, so a write the store refuses is
  // still recorded.
  Status UpsertIPRangeScanResults(const Context& c,
                                  const std::vector<scans::Result>& r) override {
    {
      // The lock covers only the recording, so concurrent writes are not serialized by this
      // wrapper.
      std::lock_guard lock(mu_);
      upserts_.push_back(r.size());
    }
    return in_->UpsertIPRangeScanResults(c, r);
  }

  std::function<void(bool)> onPage;  // called with "not the first page"

 private:
  std::shared_ptr<DB> in_;
  mutable std::mutex mu_;
  std::vector<size_t> upserts_;
  // Atomic because the scan loop's task increments it while the test thread reads it.
  std::atomic<int> passes_{0};
};

class ScannerTest : public sqlite::testing::CollectionStoreTest {
 protected:
  // Builds the context handed to the scanner. Log lines go to mirror_ (read by Logged) and
  // analytics events go to recorder_.
  ScannerTest() {
    mirror_ = std::make_shared<collect::testing::RecordingMirror>();
    recorder_ = std::make_shared<van4::RecordingCollector>();
    // The sleep function is a no-op, so any wait the scanner makes through the context returns at
    // once.
    ctx_ = analyticsctx::NewContext(
        WithSleepFunc(collect::testing::TestContext(mirror_, collect::testing::NewRecordingReporter()),
                      [](const Context&, Duration) {}),
        recorder_);
    // Wraps the fixture's real store. That store belongs to the base fixture and must outlive the
    // scanner.
    db = std::make_shared<RecordingDB>(Over(*db_));
  }
  // Destroys the scanner first. Its jthread member joins the loop task, so that task is gone
  // before the fakes and the store it points to.
  ~ScannerTest() override { scanner_.reset(); }

  // Each call builds a fresh scanner and destroys the previous one. It installs a counting fake
  // probe that reads this->probe at call time, so a test may assign `probe` before or after
  // calling Scanner.
  IPRangeScanner& Scanner(std::vector<ConfigOption> opts = {}) {
    scanner_ = NewIPRangeScanner(db, pingers, dialer, opts);
    scanner_->SetCollectAssetForTesting(
        [this](const Context& ctx, const std::string& address, dial::Dialer&,
               collect::SinkFactory& sinks,
               const multiips::ScanArgs& args) -> Result<multiips::AuthFinding> {
          ++probes;
          // The scanner must pass credentials and ask for a fingerprint only. A mismatch becomes
          // an error result, which the outcome assertions would then not match.
          if (args.Credentials.empty() || !args.OnlyFingerprint) {
            return NewError("probe called with wrong arguments");
          }
          return probe(ctx, address, sinks);
        });
    return *scanner_;
  }
  // Stores a VM-target password credential directly in the store. Inside a void helper,
  // ASSERT_TRUE returns only from the helper.
  void AddCreds(const std::string& id) {
    credentials::Credentials c;
    c.ID = id;
    c.Name = "n-" + id;
    c.Target = credentials::kTargetVM;
    c.User = "root";
    c.Auth = std::make_shared<const auth::Password>("pw");
    c.CreatedAt = Time::Now();
    ASSERT_TRUE(db_->CreateCredentials(Background(), c));
  }
  // A manual Linux server reached over SSH. Tests use it to make an address, and optionally a
  // fingerprint, already known.
  void AddServer(const std::string& ip, const std::string& fingerprint = "") {
    servers::Server s;
    s.ID = NewUUID();
    s.Name = ip;
    s.IP = ip;
    s.VMFingerprint = fingerprint;
    s.OS = servers::kOSLinux;
    s.Source = servers::kSourceManual;
    s.GuestCollectionMethod = servers::kMethodSSH;
    ASSERT_TRUE(db_->CreateServer(Background(), s));
  }
  void AddRange(const std::string& id, std::string_view from, std::string_view to,
                const std::string& status = ipranges::kStatusScheduled) {
    ipranges::ScannedRange r;
    r.ID = id;
    r.Status = status;
    r.Range = ranges::IPRange{A(from), A(to)};
    ASSERT_TRUE(db_->CreateIPRanges(Background(), {r}));
  }
  // Creates the list together with one "Pending" result per address. The fields are: entry id,
  // address, status, fail reason, last scan time.
  void AddList(const std::string& id, const std::vector<std::string>& ips) {
    ipranges::ScannedRange r;
    r.ID = id;
    r.Status = ipranges::kStatusScheduled;
    std::vector<scans::Result> res;
    for (const auto& ip : ips) res.push_back({id, A(ip), scans::kStatusPending, "", std::nullopt});
    ASSERT_TRUE(db_->CreateIPAddressList(Background(), r, res));
  }
  std::string StatusOf(const std::string& id) {
    auto r = db_->GetIPRange(Background(), id);
    return r ? r->Status() : "<none>";
  }
  // address -> "Status/FailReason", in address order.
  std::vector<std::pair<std::string, std::string>> Results(const std::string& id) {
    // The huge page size and the empty query read every result in a single page.
    auto page = db_->ListIPRangeScanResults(Background(), id, 100000, {});
    EXPECT_TRUE(page);
    std::vector<std::pair<std::string, std::string>> out;
    // An empty fail reason gives strings such as "Collected/".
    for (const auto& r : page->Items) out.push_back({r.IP.String(), r.Status + "/" + r.FailReason});
    return out;
  }
  // Runs the scanner until no range is scheduled or in progress and no pass runs.
  void RunUntilIdle(IPRangeScanner& s) {
    s.Run(ctx_);
    WaitIdle(s);
  }
  // Polls every 5 ms for up to three minutes. It needs both conditions: the scanner's idleness
  // says nothing of entries still scheduled, and the store alone does not show a requested pass.
  void WaitIdle(IPRangeScanner& s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!s.Idle()) continue;
      auto page = db_->ListIPRangesPage(Background(), 1000, std::nullopt);
      bool busy = false;
      for (const auto& o : page->Items) {
        busy = busy || o.Status() == ipranges::kStatusScheduled ||
               o.Status() == ipranges::kStatusInProgress;
      }
      if (!busy) return;
    }
    // Non-fatal, so the test's own assertions still run and show what was left unscanned.
    ADD_FAILURE() << "scanner did not become idle";
  }
  // A substring match over every mirrored log line.
  bool Logged(const std::string& text) const {
    for (const auto& l : mirror_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // By default the pinger answers no address, so a range finds nothing unless a test sets
  // `answering`.
  std::shared_ptr<FakePingerFactory> pingers = std::make_shared<FakePingerFactory>();
  std::shared_ptr<CountingDialer> dialer = std::make_shared<CountingDialer>();
  std::shared_ptr<RecordingDB> db;
  std::function<Result<multiips::AuthFinding>(const Context&, const std::string&,
                                              collect::SinkFactory&)>
      probe = [](const Context&, const std::string&, collect::SinkFactory&)
      -> Result<multiips::AuthFinding> {
    return MakeError<multiips::PortNotOpenError>(NewError("closed"));
  };
  std::atomic<int> probes{0};
  std::shared_ptr<collect::testing::RecordingMirror> mirror_;
  std::shared_ptr<van4::RecordingCollector> recorder_;
  Context ctx_;
  std::unique_ptr<IPRangeScanner> scanner_;
};

// The fingerprint a collector would announce, through the probe's sink.
void Announce(const Context& ctx, collect::SinkFactory& sinks, const std::string& fp) {
  // The scanner takes an address's fingerprint from what a sink receives, so the fake probe
  // announces it the same way a collector would.
  auto sink = sinks.New(nullptr, "SSH");
  (void)sink->WithFingerprint(ctx, fp, nullptr);
}

TEST_F(ScannerTest, OutcomesInTableOrderWithCancellationFirst) {
  AddCreds("c1");
  AddCreds("c2");
  AddServer("10.9.9.9", "fp-known");
  probe = [](const Context& ctx, const std::string& address,
             collect::SinkFactory& sinks) -> Result<multiips::AuthFinding> {
    const Error canceled = ErrCanceled();
    if (address == "10.0.0.1") {
      Announce(ctx, sinks, "fp-1");
      return multiips::AuthFinding{multiips::kAuthSSH, "c2"};
    }
    if (address == "10.0.0.2") {
      Announce(ctx, sinks, "fp-2");
      return multiips::AuthFinding{multiips::kAuthWMI, "c1"};
    }
    if (address == "10.0.0.3") {
      Announce(ctx, sinks, "fp-known");  // an existing server's fingerprint
      return multiips::AuthFinding{multiips::kAuthSSH, "c1"};
    }
    if (address == "10.0.0.4") return MakeError<multiips::PortNotOpenError>(NewError("closed"));
    if (address == "10.0.0.5") {
      return MakeError<multiips::CollectionError>(NewError("script failed"));
    }
    if (address == "10.0.0.6") {
      // The SSH collector wraps the cancellation: still "Stopped".
      return MakeError<multiips::CollectionError>(Errorf("ssh: %w", canceled));
    }
    if (address == "10.0.0.7") return canceled;
    return MakeError<multiips::VerificationError>(
        NewError("failed to authenticate address with given credentials"));
  };
  AddList("l1", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6",
                 "10.0.0.7", "10.0.0.8", "10.9.9.9"});
  RunUntilIdle(Scanner());
  EXPECT_EQ(StatusOf("l1"), ipranges::kStatusCompleted);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"10.0.0.1", "Collected/"},
      {"10.0.0.2", "Collected/"},
      {"10.0.0.3", "Duplicate/"},
      {"10.0.0.4", "CredsValidationFailed/PortsNotAvailable"},
      {"10.0.0.5", "CredsValidationFailed/CollectionFailed"},
      {"10.0.0.6", "CredsValidationFailed/Stopped"},
      {"10.0.0.7", "CredsValidationFailed/Stopped"},
      {"10.0.0.8", "CredsValidationFailed/NoMatch"},
      {"10.9.9.9", "Duplicate/"},
  };
  EXPECT_EQ(Results("l1"), want);
  EXPECT_EQ(probes, 8);  // the known address is not probed
  EXPECT_EQ(pingers->pinger->pings, 0);  // nor is any address of a list pinged

  // The created servers: SSH gives Linux over SSH, WMI Windows over WMIScript.
  servers::PagedQuery q;
  auto page = db_->ListServers(Background(), 100, q);
  ASSERT_TRUE(page);
  std::map<std::string, servers::Server> byIP;
  for (const auto& s : page->Items) byIP[s.IP] = s;
  ASSERT_EQ(byIP.size(), 3u);
  EXPECT_EQ(byIP["10.0.0.1"].Source, servers::kSourceIPScan);
  EXPECT_EQ(byIP["10.0.0.1"].OS, servers::kOSLinux);
  EXPECT_EQ(byIP["10.0.0.1"].GuestCollectionMethod, servers::kMethodSSH);
  EXPECT_EQ(byIP["10.0.0.1"].CredentialsID, "c2");
  EXPECT_EQ(byIP["10.0.0.1"].VMFingerprint, "fp-1");
  EXPECT_EQ(byIP["10.0.0.1"].Name, "10.0.0.1");
  EXPECT_EQ(byIP["10.0.0.2"].OS, servers::kOSWindows);
  EXPECT_EQ(byIP["10.0.0.2"].GuestCollectionMethod, servers::kMethodWMIScript);

  auto scanned = db_->ListIPRangeScanResults(Background(), "l1", 100, {});
  for (const auto& r : scanned->Items) {
    if (r.IP.String() == "10.9.9.9") {
      // The known address is settled without a probe and keeps no scan time. Every probed address
      // has one.
      EXPECT_FALSE(r.LastScannedAt);
    } else {
      EXPECT_TRUE(r.LastScannedAt) << r.IP.String();
    }
  }
  // The log shows matchingResult::String's form for the SSH match found with credential c2.
  EXPECT_TRUE(Logged("matchingResult{status=Collected, finding={SSH c2}, fingerprint=fp-1"));
  int matching = 0;
  for (const auto& e : recorder_->Events()) {
    if (e.Name == "installed_mode_ip_credentials_matching") ++matching;
    if (e.Name == "ip_range_scan_completed") {
      for (const auto& [k, v] : e.Params) {
        if (k == "credentials_matched") {
          EXPECT_EQ(std::get<int64_t>(v), 2);
        }
        if (k == "duplicates") {
          EXPECT_EQ(std::get<int64_t>(v), 2);
        }
      }
    }
    EXPECT_NE(e.Name, "ip_pings_scan");  // address lists have no ping phase
  }
  // One matching event per probed address: eight, as counted by `probes`.
  EXPECT_EQ(matching, 8);
}

TEST_F(ScannerTest, RandomizedFingerprintsFindDuplicatesByAddressOnly) {
  AddCreds("c1");
  AddServer("10.9.9.9", "fp-known");
  probe = [](const Context& ctx, const std::string&,
             collect::SinkFactory& sinks) -> Result<multiips::AuthFinding> {
    // Announces the existing server's fingerprint. With randomized fingerprints this still counts
    // as a new server.
    Announce(ctx, sinks, "fp-known");
    return multiips::AuthFinding{multiips::kAuthSSH, "c1"};
  };
  AddList("l1", {"10.0.0.1"});
  RunUntilIdle(Scanner({WithRandomizedFingerprint(true)}));
  EXPECT_EQ(Results("l1"), (std::vector<std::pair<std::string, std::string>>{
                               {"10.0.0.1", "Collected/"}}));
  auto count = db_->ServersCount("");
  // The manual server plus the one created for 10.0.0.1.
  EXPECT_EQ(*count, 2);
}

TEST_F(ScannerTest, NoCredentialsMeansNoMatchWithoutAnyDial) {
  pingers->pinger->answering = {A("10.0.0.2"), A("10.0.0.3")};
  AddRange("r1", "10.0.0.1", "10.0.0.4");
  RunUntilIdle(Scanner());
  // Only the two answering addresses of the four in the range get results. Without credentials
  // both become "NoMatch", without any probe or dial.
  EXPECT_EQ(Results("r1"), (std::vector<std::pair<std::string, std::string>>{
                               {"10.0.0.2", "CredsValidationFailed/NoMatch"},
                               {"10.0.0.3", "CredsValidationFailed/NoMatch"}}));
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(dialer->calls, 0);
  EXPECT_EQ(StatusOf("r1"), ipranges::kStatusCompleted);
}

TEST_F(ScannerTest, KnownAddressesAreDuplicatesAndNotPinged) {
  AddCreds("c1");
  AddServer("10.0.0.1");
  AddServer("10.0.0.2");
  pingers->pinger->answering = {A("10.0.0.1"), A("10.0.0.2")};
  AddRange("r1", "10.0.0.1", "10.0.0.2");
  RunUntilIdle(Scanner());
  EXPECT_EQ(Results("r1"), (std::vector<std::pair<std::string, std::string>>{
                               {"10.0.0.1", "Duplicate/"}, {"10.0.0.2", "Duplicate/"}}));
  // The addresses answer, but being known they are never pinged or probed.
  EXPECT_EQ(pingers->pinger->pings, 0);
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(StatusOf("r1"), ipranges::kStatusCompleted);
}

TEST_F(ScannerTest, FortyFiveResultsAreWrittenAsTwentyTwentyFive) {
  AddCreds("c1");
  std::vector<std::string> ips;
  for (int i = 1; i <= 45; ++i) ips.push_back(Sprintf("10.0.1.%d", i));
  AddList("l1", ips);
  RunUntilIdle(Scanner());
  // Discovery's one write of the 45 "Pending" addresses, then the batches.
  EXPECT_EQ(db->Upserts(), (std::vector<size_t>{45, 20, 20, 5}));
  for (const auto& [ip, st] : Results("l1")) {
    EXPECT_EQ(st, "CredsValidationFailed/PortsNotAvailable") << ip;
  }
}

TEST_F(ScannerTest, ThreeTriggersDuringAPassGiveOneMorePass) {
  AddCreds("c1");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> probing{false};
  // Holds the first pass inside its only probe until the test releases it, so the triggers below
  // arrive while the pass runs.
  probe = [&](const Context&, const std::string&,
              collect::SinkFactory&) -> Result<multiips::AuthFinding> {
    probing = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return MakeError<multiips::PortNotOpenError>(NewError("closed"));
  };
  AddList("l1", {"10.0.0.1"});
  auto& s = Scanner();
  s.Run(ctx_);
  // Waits up to about four seconds for the probe to start.
  for (int i = 0; i < 2000 && !probing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(probing);
  s.Trigger(ctx_);
  s.Trigger(ctx_);
  s.Trigger(ctx_);
  EXPECT_TRUE(Logged("already triggered, do nothing"));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  WaitIdle(s);
  // Gives any further pass time to begin, so that an extra pass would show up as 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(db->Passes(), 2);
}

TEST_F(ScannerTest, RunStopsWhatAnEarlierProcessLeftInProgress) {
  // Left as if an earlier process died mid-scan: a range with one "Pending" result, and a list
  // whose address already has an outcome.
  AddRange("r1", "10.0.0.1", "10.0.0.4", ipranges::kStatusInProgress);
  ASSERT_TRUE(db_->UpsertIPRangeScanResults(
      Background(), {{"r1", A("10.0.0.2"), scans::kStatusPending, "", std::nullopt}}));
  ipranges::ScannedRange list;
  list.ID = "l1";
  list.Status = ipranges::kStatusInProgress;
  ASSERT_TRUE(db_->CreateIPAddressList(
      Background(), list,
      {{"l1", A("10.0.0.7"), scans::kStatusCredsValidationFailed, "NoMatch", std::nullopt}}));
  RunUntilIdle(Scanner());
  // The range ends stopped with its results cleared. The list ends stopped with its address reset
  // to "Pending", and neither is probed.
  EXPECT_EQ(StatusOf("r1"), ipranges::kStatusStopped);
  EXPECT_TRUE(Results("r1").empty());
  EXPECT_EQ(StatusOf("l1"), ipranges::kStatusStopped);
  EXPECT_EQ(Results("l1"),
            (std::vector<std::pair<std::string, std::string>>{{"10.0.0.7", "Pending/"}}));
  EXPECT_EQ(probes, 0);

  // A second start finds nothing in progress: nothing to recover, nothing logged.
  scanner_.reset();
  RunUntilIdle(Scanner());
  EXPECT_FALSE(Logged("failed to stop in progress IP ranges"));

  // A recovery the store refuses is still logged.
  scanner_.reset();
  AddRange("r3", "10.0.0.9", "10.0.0.9", ipranges::kStatusInProgress);
  // Makes every update of ip_ranges abort, so the recovery step inside Run fails.
  Exec("CREATE TRIGGER refuse_stop BEFORE UPDATE ON ip_ranges BEGIN "
       "SELECT RAISE(ABORT, 'updates refused'); END;");
  // The recovery and its log line happen within Run, so the log can be checked right away.
  Scanner().Run(ctx_);  // the recovery runs within Run; the range stays in progress
  EXPECT_TRUE(Logged("failed to stop in progress IP ranges"));
  // Lets later updates succeed again for the rest of the test.
  Exec("DROP TRIGGER refuse_stop;");
}

TEST_F(ScannerTest, StartOnScheduledOrInProgressRangesTriggersNothing) {
  AddRange("r1", "10.0.0.1", "10.0.0.1");
  AddRange("r2", "10.0.0.2", "10.0.0.2", ipranges::kStatusInProgress);
  auto& s = Scanner();
  // r1 is already scheduled and r2 in progress, so no entry qualifies for Start.
  Status st = s.Start(ctx_, {"r1", "r2"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is<domainerrors::NoIPRangesToBeUpdated>(st.error()));
  EXPECT_TRUE(s.Idle());  // no pass requested
  // The substring "triggered" also covers "already triggered", so neither kind of request was
  // logged.
  EXPECT_FALSE(Logged("triggered"));
}

// Entries beyond the first page are scanned too, in creation order; entries stopped while the
// pass runs are skipped, on the page being scanned as on a later one.
TEST_F(ScannerTest, EveryPageOfEntriesIsScannedInCreationOrder) {
  std::vector<std::string> order;
  std::mutex mu;
  IPRangeScanner* scanner = nullptr;
  probe = [&](const Context& ctx, const std::string& address,
              collect::SinkFactory&) -> Result<multiips::AuthFinding> {
    {
      std::lock_guard lock(mu);
      order.push_back(address);
    }
    // While the second page is scanned: one entry of that page and one of the next.
    if (address == "10.1.0.121") {
      // Called from a handler task with the probe's context. Entry e120 itself keeps running and
      // completes.
      EXPECT_TRUE(scanner->Stop(ctx, {"e150", "e230"}));
    }
    return MakeError<multiips::PortNotOpenError>(NewError("closed"));
  };
  AddCreds("c1");
  for (int i = 0; i < 250; ++i) {
    AddList(Sprintf("e%03d", i), {Sprintf("10.1.%d.%d", i / 200, i % 200 + 1)});
  }
  // Distinct creation times: e000 oldest.
  ASSERT_TRUE(db_->WithWriter([&](sqlite::Conn& c) -> Status {
    return c.Exec(
        "UPDATE ip_ranges SET created_at = '2024-01-01 00:00:00.' || "
        "printf('%03d', CAST(substr(id, 2) AS INTEGER)) || '+00:00'");
  }));
  auto& s = Scanner();
  scanner = &s;
  RunUntilIdle(s);
  std::vector<std::string> want;
  for (int i = 0; i < 250; ++i) {
    // All entries in order, except the two stopped before their turn.
    if (i != 150 && i != 230) want.push_back(Sprintf("10.1.%d.%d", i / 200, i % 200 + 1));
  }
  EXPECT_EQ(order, want);
  EXPECT_EQ(StatusOf("e150"), ipranges::kStatusStopped);
  EXPECT_EQ(StatusOf("e230"), ipranges::kStatusStopped);
  EXPECT_EQ(StatusOf("e120"), ipranges::kStatusCompleted);
  EXPECT_EQ(StatusOf("e249"), ipranges::kStatusCompleted);
}

TEST_F(ScannerTest, StopDuringDiscoveryKeepsStoppedAndTheNextEntryIsScanned) {
  AddCreds("c1");
  pingers->pinger->block = true;
  // 1,023 addresses: a sweep that the blocking pinger keeps going until it is cancelled.
  AddRange("r1", "10.0.0.1", "10.0.3.255");
  AddList("l2", {"10.5.0.1"});
  auto& s = Scanner();
  s.Run(ctx_);
  // Waits up to about four seconds for the sweep to send its first ping.
  for (int i = 0; i < 2000 && pingers->pinger->pings == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(StatusOf("r1"), ipranges::kStatusInProgress);
  ASSERT_TRUE(s.Stop(ctx_, {"r1"}));
  EXPECT_TRUE(Logged("stopping in progress scan by invoking cancellation function"));
  WaitIdle(s);
  EXPECT_EQ(StatusOf("r1"), ipranges::kStatusStopped);
  EXPECT_EQ(StatusOf("l2"), ipranges::kStatusCompleted);
  // Only l2's address is probed, since the cancelled sweep found nothing.
  EXPECT_EQ(probes, 1);
}

// The sweep leaves its queue open when no pinger can be made; the pass closes it, the range
// fails with the pinger's error and the next entry is scanned.
TEST_F(ScannerTest, PingerFailureFailsTheRangeAndThePassGoesOn) {
  AddCreds("c1");
  // Makes every pinger creation fail. This text is expected to be stored as the range's error.
  pingers->err = NewError(
      "failed to establish ICMP connection, please run the session as administor: denied");
  AddRange("r1", "10.0.0.1", "10.0.0.9");
  AddList("l2", {"10.5.0.1"});
  RunUntilIdle(Scanner());
  auto r1 = db_->GetIPRange(Background(), "r1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->Status(), ipranges::kStatusFailed);
  EXPECT_EQ(r1->Range->Error,
            "failed to establish ICMP connection, please run the session as administor: denied");
  EXPECT_EQ(StatusOf("l2"), ipranges::kStatusCompleted);
}

// An abort in one handler task ends that task only: its address stays "Pending", the others are
// probed by the remaining tasks.
TEST_F(ScannerTest, AnAbortInAHandlerEndsThatTaskOnly) {
  AddCreds("c1");
  probe = [](const Context&, const std::string& address,
             collect::SinkFactory&) -> Result<multiips::AuthFinding> {
    // Throws out of the probe, inside one handler task.
    if (address == "10.0.0.2") throw std::runtime_error("bad probe");
    return MakeError<multiips::PortNotOpenError>(NewError("closed"));
  };
  AddList("l1", {"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  RunUntilIdle(Scanner());
  // The throwing address keeps its "Pending" from discovery. The other two are probed and still
  // get their outcomes.
  EXPECT_EQ(Results("l1"), (std::vector<std::pair<std::string, std::string>>{
                               {"10.0.0.1", "CredsValidationFailed/PortsNotAvailable"},
                               {"10.0.0.2", "Pending/"},
                               {"10.0.0.3", "CredsValidationFailed/PortsNotAvailable"}}));
  EXPECT_TRUE(Logged("IP range scanner panic error=panic: bad probe"));
  bool reported = false;
  for (const auto& e : recorder_->Events()) {
    // The abort is also reported as an "action_error" analytics event.
    reported = reported || e.Name == "action_error";
  }
  EXPECT_TRUE(reported);
  // The entry still completes, although one of its addresses was never settled.
  EXPECT_EQ(StatusOf("l1"), ipranges::kStatusCompleted);
}

}  // namespace
}  // namespace kavet::scanner
