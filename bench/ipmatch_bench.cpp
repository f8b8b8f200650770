// The IP range scan's matching phase over a /22 of loopback addresses that refuse port 135 and
// the SSH port: addresses per second through the 30 handler tasks (the real probe, dialer and
// store, results batched and written), beside two floors measured just before it: 30 tasks
// doing the probe's two refused connects per address with the dialer alone, and the store's,
// one autocommit write per batch of 20 results through the same writer connection. The time of
// the phase's own result writes and the start of the first are shown beside them. The context
// carries an analytics collector, as the service's does. Five runs, each ratio taken within its
// run, the medians reported. Run inside scripts/netns-run.sh (a namespace with only lo, where
// nothing listens). Not a Google Benchmark loop.
// Usage: ipmatch_bench [SSH_PORT]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "bench/store_bench_common.h"
#include "service/internal/ipranges/scanner/iprangescanner.h"
#include "shared/analytics/context/context.h"
#include "shared/collect/auth/auth.h"

namespace kavet {
namespace {

using storebench::Check;
using storebench::Clock;
using storebench::Ms;

constexpr uint32_t kFirst = (127u << 24) | (1u << 16);  // 127.1.0.0
constexpr int kAddresses = 1024;                          // a /22
constexpr int kResultsPerWrite = 20;                      // the matching phase's batch
constexpr int kRuns = 5;

double Floor(int sshPort) {
  dial::NetDialer dialer;
  std::atomic<int> next{0};
  std::vector<std::thread> tasks;
  const auto t0 = Clock::now();
  for (int i = 0; i < 30; ++i) {
    tasks.emplace_back([&] {
      for (int n; (n = next++) < kAddresses;) {
        const std::string a = ip::IPv4Addr(kFirst + static_cast<uint32_t>(n)).String();
        (void)dialer.CheckAvailability(Background(), a, "135", std::chrono::seconds(3));
        (void)dialer.CheckAvailability(Background(), a, std::to_string(sshPort),
                                       std::chrono::seconds(3));
      }
    });
  }
  for (auto& t : tasks) t.join();
  return Ms(Clock::now() - t0);
}

// The store's floor: one autocommit write per batch of results, through the writer connection.
double StoreFloor(storebench::Store& s, int writes) {
  double ms = 0;
  Check("store floor", s.db->WithWriter([&](sqlite::Conn& c) -> Status {
    if (Status st = c.ExecScript("CREATE TABLE bench_floor (id INTEGER PRIMARY KEY, v TEXT)");
        !st) {
      return st;
    }
    const std::string value(100, 'v');
    const auto t0 = Clock::now();
    for (int i = 0; i < writes; ++i) {
      if (Status st = c.Exec("INSERT INTO bench_floor (v) VALUES (?)", value); !st) return st;
    }
    ms = Ms(Clock::now() - t0);
    return c.ExecScript("DROP TABLE bench_floor");
  }));
  return ms;
}

// The time the writer connection spends running the phase's result statements (each an
// autocommit, so its commit included), from SQLite's statement start and end traces, which run
// on the calling task.
struct WriteTimes {
  double ms = 0;
  int count = 0;
  Clock::time_point first, began;

  static int OnTrace(unsigned type, void* self, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql == nullptr || std::string_view(sql).rfind("INSERT INTO ip_scan_results", 0) != 0) {
      return 0;
    }
    auto* w = static_cast<WriteTimes*>(self);
    const auto now = Clock::now();
    if (type == SQLITE_TRACE_STMT) {
      w->began = now;
      if (w->count == 0) w->first = now;
    } else if (type == SQLITE_TRACE_PROFILE) {
      w->ms += Ms(now - w->began);
      ++w->count;
    }
    return 0;
  }
};

struct Matching {
  Matching(storebench::Store& store, int sshPort) : s(store) {
    r.ID = "bench-range";
    r.Status = ipranges::kStatusInProgress;
    r.Range = ranges::IPRange{ip::IPv4Addr(kFirst), ip::IPv4Addr(kFirst + kAddresses - 1)};
    Check("CreateIPRanges", s.db->CreateIPRanges(Background(), {r}));
    credentials::Credentials c;
    c.ID = "c1";
    c.Name = "c1";
    c.Target = credentials::kTargetVM;
    c.User = "root";
    c.Auth = std::make_shared<const auth::Password>("secret");
    c.CreatedAt = Time::Now();
    Check("CreateCredentials", s.db->CreateCredentials(Background(), c));
    Check("trace", s.db->WithWriter([&](sqlite::Conn& c) -> Status {
      sqlite3_trace_v2(c.Handle(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &WriteTimes::OnTrace,
                       &writes);
      return Ok();
    }));
    sc = scanner::NewIPRangeScanner(scanner::Over(*s.db), nullptr,
                                    std::make_shared<dial::NetDialer>(),
                                    {scanner::WithSSHPort(sshPort)});
    auto listed = sc->listCredentials(Background());
    if (!listed) Check("listCredentials", listed.error());
    creds = *listed;
  }

  // One matching phase over the whole range; every result is checked, then removed.
  double Run() {
    auto found = std::make_shared<Channel<ip::IPv4Addr>>(kAddresses);
    for (int i = 0; i < kAddresses; ++i) {
      found->Send(ip::IPv4Addr(kFirst + static_cast<uint32_t>(i)));
    }
    found->Close();
    writes = WriteTimes{};
    const auto t0 = Clock::now();
    sc->handleAllFoundIPs(ctx, r.ID, found, creds);
    const double ms = Ms(Clock::now() - t0);
    firstWriteMs = Ms(writes.first - t0);
    auto written = s.db->ListIPRangeScanResults(Background(), r.ID, kAddresses + 1, {});
    if (!written || written->Items.size() != kAddresses) {
      std::fprintf(stderr, "expected %d results, got %zu\n", kAddresses,
                   written ? written->Items.size() : 0);
      std::exit(1);
    }
    for (const auto& res : written->Items) {
      if (res.FailReason != scans::kReasonPortsNotAvailable) {
        std::fprintf(stderr, "%s: %s/%s (is something listening?)\n", res.IP.String().c_str(),
                     res.Status.c_str(), res.FailReason.c_str());
        std::exit(1);
      }
    }
    Check("DeleteAllScanResultsOf", s.db->DeleteAllScanResultsOf(Background(), {r.ID}));
    return ms;
  }

  storebench::Store& s;
  ipranges::ScannedRange r;
  std::unique_ptr<scanner::IPRangeScanner> sc;
  std::vector<auth::Credentials> creds;
  WriteTimes writes;        // of the last phase
  double firstWriteMs = 0;  // the same
  const Context ctx = analyticsctx::NewContext(
      Background(), van4::NewNopCollector(applogger::Discard(), van4::kEntrypointService));
};

double Median(std::vector<double> v) { return storebench::Percentile(std::move(v), 0.5); }

}  // namespace
}  // namespace kavet

int main(int argc, char** argv) {
  using namespace kavet;
  const int sshPort = argc > 1 ? std::atoi(argv[1]) : 22;
  storebench::Store s;
  Matching m(s, sshPort);
  const int writes = (kAddresses + kResultsPerWrite - 1) / kResultsPerWrite;
  std::vector<double> phases, floors, storeFloors, ratios, serialRatios;
  for (int run = 0; run < kRuns; ++run) {
    const double floorMs = Floor(sshPort);
    const double storeFloorMs = StoreFloor(s, writes);
    const double ms = m.Run();
    const double serialFloorMs = floorMs + storeFloorMs;
    std::printf(
        "run %d: matching %.1f ms (%.2fx the connect floor of %.1f ms); %d result writes %.1f ms, "
        "the first at %.1f ms; store floor %.1f ms; connect floor + store floor %.1f ms (%.2fx)\n",
        run + 1, ms, ms / floorMs, floorMs, m.writes.count, m.writes.ms, m.firstWriteMs,
        storeFloorMs, serialFloorMs, ms / serialFloorMs);
    phases.push_back(ms);
    floors.push_back(floorMs);
    storeFloors.push_back(storeFloorMs);
    ratios.push_back(ms / floorMs);
    serialRatios.push_back(ms / serialFloorMs);
  }
  const double ms = Median(phases), floorMs = Median(floors);
  std::printf(
      "matching phase over %d refusing addresses (median of %d runs): %.0f addresses/s (%.1f ms) "
      "against the floor of 30 tasks with two refused connects each: %.0f addresses/s (%.1f ms): "
      "%.2fx the floor's time, median of the runs' ratios %.2fx (target 2x)\n",
      kAddresses, kRuns, kAddresses * 1000.0 / ms, ms, kAddresses * 1000.0 / floorMs, floorMs,
      ms / floorMs, Median(ratios));
  std::printf(
      "store floor: %d autocommit writes (one per batch of %d results) %.1f ms; against the "
      "connect floor plus the store floor: median ratio %.2fx\n",
      writes, kResultsPerWrite, Median(storeFloors), Median(serialRatios));
  std::printf(
      "silent addresses: not measured here (no nftables or iptables on this machine); the "
      "formula gives 64 x 2 dials x 3 s / 30 handlers = %.1f s\n",
      64.0 * 2 * 3 / 30);
  return 0;
}
