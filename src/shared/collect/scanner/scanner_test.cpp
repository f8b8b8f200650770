// The ping sweep with a scripted pinger (pacing, retries, error samples, cancellation: every wait
// goes through a recording sleep function, so nothing sleeps) and with the real pinger inside
// the launcher's namespace, where 127.0.0.0/8 answers and icmp_echo_ignore_all silences it.
#include "shared/collect/scanner/scanner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "shared/collect/collector_testutil_test.h"
#include "testing/peers.h"

namespace kavet::scanner {
namespace {

using collect::testing::NewRecordingReporter;
using collect::testing::RecordingMirror;
using collect::testing::RecordingReporter;
using collect::testing::TestContext;
using std::chrono::milliseconds;
using std::chrono::seconds;

ip::IPv4Addr A(std::string_view text) {
  auto a = ip::Parse(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : ip::IPv4Addr();
}

ranges::IPRange R(std::string_view start, std::string_view end) {
  return ranges::NewIPRangeFromInt(A(start).Uint32(), A(end).Uint32());
}

ip::IPv4Addr FromBytes(const ping::IPv4& b) {
  return ip::IPv4Addr((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) |
                      b[3]);
}

Error NetErr(const std::string& text, int e) {
  return MakeError<ping::NetError>(text, e, false, false);
}

// A pinger whose answers the test scripts. An answering address replies to each ping (plus the
// extra sources, as the raw socket's copies of its own requests do), and Ping returns only once
// the reader has taken every reply and gone back to reading, so the sweep's view of the found
// set after a ping does not depend on thread timing.
class FakePinger final : public ping::Pinger {
 public:
  std::set<ip::IPv4Addr> answering;
  std::vector<ip::IPv4Addr> extraSources;
  // The result of each ping attempt (the attempt number counts from 1 per address).
  std::function<Status(ip::IPv4Addr, int)> sendResult;
  int readErrors = 0;  // the first reads fail with this many errors

  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return Ok();
  }

  Status Ping(const Context&, const ping::IPv4& addr, const Time&) override {
    const ip::IPv4Addr a = FromBytes(addr);
    std::unique_lock lock(mu_);
    const int attempt = ++attempts_[a];
    timeline_.push_back("ping " + a.String());
    Status st = sendResult ? sendResult(a, attempt) : Ok();
    if (!st) return st;
    if (answering.contains(a)) push(a);
    for (ip::IPv4Addr s : extraSources) push(s);
    const uint64_t last = pushed_;
    cv_.wait(lock, [&] { return closed_ || (processed_ >= last); });
    return Ok();
  }

  Result<ping::IPv4> ReadResponse(const Context&, const Time&) override {
    std::unique_lock lock(mu_);
    // Back to reading: whatever was taken before has been handled.
    processed_ = taken_;
    ++reads_;
    cv_.notify_all();
    if (readErrors > 0) {
      --readErrors;
      return NetErr("read ip4 0.0.0.0: recvfrom: connection refused", ECONNREFUSED);
    }
    // A short wait, not the deadline: a sweep's last read should not hold the test up.
    cv_.wait_for(lock, milliseconds(20), [&] { return closed_ || !queue_.empty(); });
    if (closed_)
      return MakeError<ping::NetError>("read: use of closed network connection", 0, false, true);
    if (queue_.empty())
      return MakeError<ping::NetError>("read ip4 0.0.0.0: i/o timeout", ETIMEDOUT, true, false);
    const ip::IPv4Addr a = queue_.front();
    queue_.erase(queue_.begin());
    ++taken_;
    return a.ToIP();
  }

  // What happened, in order: "ping A" and the waits the sleep function records.
  void Note(std::string what) {
    std::lock_guard lock(mu_);
    timeline_.push_back(std::move(what));
  }
  std::vector<std::string> Timeline() const {
    std::lock_guard lock(mu_);
    return timeline_;
  }
  // Until the reader has started its n-th read (so it has handled the reads before).
  void WaitReads(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reads_ >= n; });
  }
  int Attempts(std::string_view a) const {
    std::lock_guard lock(mu_);
    auto it = attempts_.find(A(a));
    return it == attempts_.end() ? 0 : it->second;
  }

 private:
  void push(ip::IPv4Addr a) {
    queue_.push_back(a);
    ++pushed_;
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ip::IPv4Addr> queue_;
  uint64_t pushed_ = 0, taken_ = 0, processed_ = 0;
  int reads_ = 0;
  bool closed_ = false;
  std::map<ip::IPv4Addr, int> attempts_;
  std::vector<std::string> timeline_;
};

class FakeFactory final : public ping::PingerFactory {
 public:
  explicit FakeFactory(std::shared_ptr<ping::Pinger> p) : p_(std::move(p)) {}
  explicit FakeFactory(Error err) : err_(std::move(err)) {}
  Result<std::shared_ptr<ping::Pinger>> Create(const Context&) override {
    if (err_) return err_;
    return p_;
  }

 private:
  std::shared_ptr<ping::Pinger> p_;
  Error err_;
};

std::string DurationText(Duration d) { return Sprintf("%v", d); }

struct Sweep {
  ScanErrors errs;
  std::vector<std::string> found;  // arrival order
  bool closed = false;
};

class SweepTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { cancel_(); }
  // A fresh pinger, reporter, log and context (for tables of cases).
  void Reset() {
    if (cancel_) cancel_();
    rep_ = NewRecordingReporter();
    mirror_ = std::make_shared<RecordingMirror>();
    fake_ = std::make_shared<FakePinger>();
    onSleep_ = nullptr;
    std::tie(ctx_, cancel_) = WithCancel(TestContext(mirror_, rep_));
  }

  // Runs the sweep with a queue large enough for every address, recording each wait.
  Sweep Run(const std::vector<ranges::IPRange>& rs, const std::vector<ip::IPv4Addr>& excluded,
            const std::vector<Option>& opts, ping::PingerFactory* factory = nullptr) {
    FakeFactory own(fake_);
    auto queue = std::make_shared<Channel<ip::IPv4Addr>>(1024);
    const Context ctx = WithSleepFunc(ctx_, [this](const Context&, Duration d) {
      fake_->Note("sleep " + DurationText(d));
      if (onSleep_) onSleep_(d);
    });
    Sweep s;
    s.errs = ScanViaPing(ctx, factory != nullptr ? *factory : own, rs, queue, excluded, opts);
    s.closed = queue->IsClosed();
    while (auto a = queue->TryReceive()) s.found.push_back(a->String());
    return s;
  }

  std::vector<std::string> Logs() const { return mirror_->Lines(); }
  bool Logged(std::string_view part) const {
    for (const std::string& l : Logs()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // The numbers of pings between the recorded waits, and the waits themselves.
  std::vector<std::string> Pacing() const {
    std::vector<std::string> out;
    int pings = 0;
    for (const std::string& e : fake_->Timeline()) {
      if (e.starts_with("ping ")) {
        ++pings;
        continue;
      }
      out.push_back(std::to_string(pings));
      out.push_back(e);
      pings = 0;
    }
    if (pings > 0) out.push_back(std::to_string(pings));
    return out;
  }

  std::shared_ptr<RecordingReporter> rep_;
  std::shared_ptr<RecordingMirror> mirror_;
  std::shared_ptr<FakePinger> fake_;
  Context ctx_;
  CancelFunc cancel_;
  std::function<void(Duration)> onSleep_;
};

// Defaults: 3 passes, 1 s after every 256 then 257 pings (the counter runs on across passes
// and ranges), 2 s of trailing reading.
TEST_F(SweepTest, DefaultsPaceThePassesWithACounterThatIsNeverReset) {
  Sweep s = Run({R("10.0.0.0", "10.0.1.43"), R("10.9.0.0", "10.9.1.43")}, {}, {});
  EXPECT_FALSE(s.errs.Fatal) << s.errs.Fatal.Message();
  EXPECT_FALSE(s.errs.NonFatal) << s.errs.NonFatal.Message();
  EXPECT_TRUE(s.closed);
  EXPECT_TRUE(s.found.empty());
  // 600 addresses x 3 passes = 1800 pings: floor(1800 / 257) = 7 pauses.
  const std::vector<std::string> want = {"256", "sleep 1s", "257", "sleep 1s", "257", "sleep 1s",
                                         "257", "sleep 1s", "257", "sleep 1s", "257", "sleep 1s",
                                         "257", "sleep 1s", "2",   "sleep 2s"};
  EXPECT_EQ(Pacing(), want);
  EXPECT_EQ(fake_->Attempts("10.0.0.0"), 3);
  EXPECT_EQ(fake_->Attempts("10.9.1.43"), 3);
  const auto msgs = rep_->Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "info: executing pings"), msgs.end());
  EXPECT_EQ(msgs.back(), "info: waiting for last pings to complete");
  EXPECT_TRUE(Logged("waiting for last pings to complete"));
}

// An answer is handed over once and its address is not pinged again; an excluded address is
// never pinged nor handed over, even when it answers; sources outside the ranges only reach
// the log line.
TEST_F(SweepTest, FoundOnceExcludedNeverOutOfRangeOnlyLogged) {
  fake_->answering = {A("10.0.0.1"), A("10.0.0.4"), A("10.0.0.9")};
  fake_->extraSources = {A("127.0.0.1")};
  Sweep s = Run({R("10.0.0.0", "10.0.0.9")}, {A("10.0.0.4")}, {BatchSize(0)});
  EXPECT_FALSE(s.errs.Fatal);
  EXPECT_FALSE(s.errs.NonFatal) << s.errs.NonFatal.Message();
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(s.found, (std::vector<std::string>{"10.0.0.1", "10.0.0.9"}));
  EXPECT_EQ(fake_->Attempts("10.0.0.1"), 1);
  EXPECT_EQ(fake_->Attempts("10.0.0.9"), 1);
  EXPECT_EQ(fake_->Attempts("10.0.0.4"), 0);
  EXPECT_EQ(fake_->Attempts("10.0.0.2"), 3);
  EXPECT_TRUE(Logged("got IPs out of provided ranges, IPs: [127.0.0.1]"));
}

TEST_F(SweepTest, RangeBoundaries) {
  struct Case {
    const char* name;
    std::vector<ranges::IPRange> ranges;
    std::vector<std::string> pinged;  // in order, one pass
  };
  const Case cases[] = {
      {"end below start adds nothing", {R("10.0.0.9", "10.0.0.1")}, {}},
      {"the last address ends the walk",
       {R("255.255.255.253", "255.255.255.255")},
       {"255.255.255.253", "255.255.255.254", "255.255.255.255"}},
      {"a reversed range beside a good one",
       {R("10.0.0.9", "10.0.0.1"), R("10.0.0.1", "10.0.0.2")},
       {"10.0.0.1", "10.0.0.2"}},
  };
  for (const Case& c : cases) {
    Reset();
    Sweep s = Run(c.ranges, {}, {Iterations(1)});
    EXPECT_FALSE(s.errs.Fatal) << c.name;
    EXPECT_FALSE(s.errs.NonFatal) << c.name;
    EXPECT_TRUE(s.closed) << c.name;
    std::vector<std::string> pinged;
    for (const std::string& e : fake_->Timeline()) {
      if (e.starts_with("ping ")) pinged.push_back(e.substr(5));
    }
    EXPECT_EQ(pinged, c.pinged) << c.name;
    // Nothing to count: no progress display and no message for it.
    const auto msgs = rep_->Messages();
    EXPECT_EQ(std::find(msgs.begin(), msgs.end(), "info: executing pings") != msgs.end(),
              !c.pinged.empty())
        << c.name;
  }
}

// A full send buffer is waited out, 1 s at a time, for at most 10 attempts; any other send
// error is recorded at once.
TEST_F(SweepTest, NoBufferSpaceIsRetriedTenTimesOneSecondApart) {
  fake_->sendResult = [](ip::IPv4Addr a, int attempt) -> Status {
    const Error nobufs =
        NetErr("write ip4 " + a.String() + ": sendto: no buffer space available", ENOBUFS);
    if (a.String() == "10.0.0.1" && attempt <= 2) return nobufs;
    if (a.String() == "10.0.0.2") return nobufs;
    if (a.String() == "10.0.0.3")
      return NetErr("write ip4 10.0.0.3: sendto: no route to host", EHOSTUNREACH);
    return Ok();
  };
  Sweep s = Run({R("10.0.0.1", "10.0.0.3")}, {}, {Iterations(1), BatchSize(0)});
  EXPECT_FALSE(s.errs.Fatal);
  EXPECT_EQ(fake_->Attempts("10.0.0.1"), 3);
  EXPECT_EQ(fake_->Attempts("10.0.0.2"), 10);
  EXPECT_EQ(fake_->Attempts("10.0.0.3"), 1);
  // Two waits before the third attempt of .1, nine between the ten of .2, then the trailing 2 s.
  // (.1's third attempt goes out with .2's first; .2's last with .3's only one.)
  std::vector<std::string> want = {"1", "sleep 1s", "1", "sleep 1s", "2", "sleep 1s"};
  for (int i = 0; i < 8; ++i) {
    want.push_back("1");
    want.push_back("sleep 1s");
  }
  want.push_back("2");
  want.push_back("sleep 2s");
  EXPECT_EQ(Pacing(), want);
  ASSERT_TRUE(s.errs.NonFatal);
  EXPECT_EQ(s.errs.NonFatal.Message(),
            "\"10.0.0.2\": retry budget exhausted (10 attempts): write ip4 10.0.0.2: sendto: no "
            "buffer space available\n"
            "\"10.0.0.3\": write ip4 10.0.0.3: sendto: no route to host");
  EXPECT_TRUE(Is<NonFatalPingError>(s.errs.NonFatal));
}

// Twelve failing addresses: ten sampled lines, one per address (or as many as the sample size
// says), and one warning naming the log file; failed reads are sampled on their own side, with
// an error message.
TEST_F(SweepTest, ErrorSamplesAreBounded) {
  struct Case {
    std::vector<Option> opts;
    int readErrors;
    size_t sendLines, readLines;
  };
  const Case cases[] = {{{Iterations(1), BatchSize(0)}, 0, 10, 0},
                        {{Iterations(1), BatchSize(0), ErrorsSampleSize(3)}, 2, 3, 2},
                        {{Iterations(1), BatchSize(0), ErrorsSampleSize(1)}, 2, 1, 1}};
  for (const Case& c : cases) {
    Reset();
    fake_->readErrors = c.readErrors;
    // The trailing wait lasts until the failed reads have been sampled.
    onSleep_ = [this, n = c.readErrors](Duration) { fake_->WaitReads(n + 1); };
    fake_->sendResult = [](ip::IPv4Addr a, int) -> Status {
      return NetErr("write ip4 " + a.String() + ": sendto: no route to host", EHOSTUNREACH);
    };
    Sweep s = Run({R("10.0.0.1", "10.0.0.12")}, {}, c.opts);
    EXPECT_FALSE(s.errs.Fatal);
    ASSERT_TRUE(s.errs.NonFatal);
    const std::vector<std::string> lines = testtools::Lines(s.errs.NonFatal.Message());
    ASSERT_EQ(lines.size(), c.sendLines + c.readLines) << s.errs.NonFatal.Message();
    for (size_t i = 0; i < c.sendLines; ++i) {
      const std::string addr = Sprintf("10.0.0.%d", int64_t(i + 1));
      EXPECT_EQ(lines[i], "\"" + addr + "\": write ip4 " + addr + ": sendto: no route to host");
    }
    for (size_t i = c.sendLines; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i], "read ip4 0.0.0.0: recvfrom: connection refused");
    }
    std::string log;
    for (const std::string& m : rep_->Messages()) log += m + "\n";
    EXPECT_NE(log.find("warning: Unexpected errors occurred when pinging some addresses, check "
                       "the logs at \""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("last_run.log\" for more information"), std::string::npos) << log;
    EXPECT_EQ(log.find("error: Unexpected errors occurred when reading some ping responses") !=
                  std::string::npos,
              c.readLines > 0)
        << log;
    EXPECT_TRUE(Logged("one or more errors while executing pings"));
    EXPECT_EQ(Logged("one or more errors while reading ping responses"), c.readLines > 0);
  }
}

// Cancelled during the first pause: the address that triggered the pause still goes out, the
// walk stops at the next one, the queue is closed and the fatal error is the cancellation.
TEST_F(SweepTest, CancellationClosesTheQueueAndReturnsTheContextError) {
  onSleep_ = [this](Duration) { cancel_(); };
  fake_->answering = {A("10.0.0.1")};
  Sweep s = Run({R("10.0.0.1", "10.0.0.20")}, {}, {BatchSize(2)});
  EXPECT_TRUE(IsErr(s.errs.Fatal, ErrCanceled())) << s.errs.Fatal.Message();
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(s.found, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(Pacing(), (std::vector<std::string>{"2", "sleep 1s", "1", "sleep 2s"}));
}

// No pinger: its error is the fatal one, nothing is sent and the queue stays open.
TEST_F(SweepTest, NoPingerIsFatalAndLeavesTheQueueOpen) {
  FakeFactory failing(NewError(
      "failed to establish ICMP connection, please run the session as administor: listen ip4:1 "
      "0.0.0.0: socket: operation not permitted"));
  Sweep s = Run({R("10.0.0.1", "10.0.0.2")}, {}, {}, &failing);
  ASSERT_TRUE(s.errs.Fatal);
  EXPECT_NE(s.errs.Fatal.Message().find("please run the session as administor"), std::string::npos);
  EXPECT_FALSE(s.errs.NonFatal);
  EXPECT_FALSE(s.closed);
  EXPECT_TRUE(fake_->Timeline().empty());
}

// The real raw socket inside the launcher's namespace.
class LiveSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(testtools::NetworkIsolated() && ::geteuid() == 0,
                 "needs root inside scripts/netns-run.sh (raw ICMP socket, own sysctl)");
    isolated_ = true;
    rep_ = NewRecordingReporter();
    mirror_ = std::make_shared<RecordingMirror>();
  }
  // The namespace's own setting; never the host's.
  void TearDown() override {
    if (isolated_) SetIgnoreAll(false);
  }
  static void SetIgnoreAll(bool on) {
    std::ofstream("/proc/sys/net/ipv4/icmp_echo_ignore_all") << (on ? "1" : "0");
  }

  Sweep Run(const ranges::IPRange& r, const std::vector<ip::IPv4Addr>& excluded) {
    ping::PingerFactoryImpl factory;
    auto queue = std::make_shared<Channel<ip::IPv4Addr>>(0);
    Sweep s;
    // The caller drains while the sweep runs, as the queue needs no room then.
    std::thread drain([&] {
      while (auto a = queue->Receive()) s.found.push_back(a->String());
    });
    // The last batch's replies get the production wait: on a loaded machine (tests side by
    // side on two cores) half a second lost some.
    s.errs = ScanViaPing(TestContext(mirror_, rep_), factory, {r}, queue, excluded,
                         {Iterations(1), BatchSize(64), SleepBetweenBatches(milliseconds(10)),
                          SleepAfterPings(DefaultSleepAfterPings),
                          ConnectionTimeout(milliseconds(200))});
    s.closed = queue->IsClosed();
    queue->Close();
    drain.join();
    return s;
  }

  bool isolated_ = false;
  std::shared_ptr<RecordingReporter> rep_;
  std::shared_ptr<RecordingMirror> mirror_;
};

TEST_F(LiveSweepTest, EveryAnsweringAddressOnceExceptTheExcluded) {
  Sweep s = Run(R("127.1.0.0", "127.1.0.255"), {A("127.1.0.5")});
  EXPECT_FALSE(s.errs.Fatal) << s.errs.Fatal.Message();
  EXPECT_FALSE(s.errs.NonFatal) << s.errs.NonFatal.Message();
  EXPECT_TRUE(s.closed);
  const std::set<std::string> unique(s.found.begin(), s.found.end());
  EXPECT_EQ(unique.size(), s.found.size()) << "each address once";
  EXPECT_EQ(s.found.size(), 255u);
  EXPECT_FALSE(unique.contains("127.1.0.5"));
  EXPECT_TRUE(unique.contains("127.1.0.0"));
  EXPECT_TRUE(unique.contains("127.1.0.255"));
  bool logged = false;
  for (const std::string& l : mirror_->Lines()) {
    logged =
        logged || l.find("got IPs out of provided ranges, IPs: [127.0.0.1]") != std::string::npos;
  }
  EXPECT_TRUE(logged) << "the socket's copies of its own requests come from 127.0.0.1";
}

TEST_F(LiveSweepTest, SilentAddressesFindNothing) {
  SetIgnoreAll(true);
  Sweep s = Run(R("127.1.0.0", "127.1.0.63"), {});
  EXPECT_FALSE(s.errs.Fatal) << s.errs.Fatal.Message();
  EXPECT_FALSE(s.errs.NonFatal) << s.errs.NonFatal.Message();
  EXPECT_TRUE(s.closed);
  EXPECT_TRUE(s.found.empty());
}

}  // namespace
}  // namespace kavet::scanner
