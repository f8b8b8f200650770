// The IP range scan's matching phase over a /22 of loopback addresses that refuse port 135 and
// the SSH port: addresses per second through the 30 handler tasks (the real probe, dialer and
// store, results batched and written), beside the floor of the same run: 30 tasks doing the
// probe's two refused connects per address with the dialer alone. Run inside
// scripts/netns-run.sh (a namespace with only lo, where nothing listens). Not a Google
// Benchmark loop. Usage: ipmatch_bench [SSH_PORT]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/store_bench_common.h"
#include "service/internal/ipranges/scanner/iprangescanner.h"
#include "shared/collect/auth/auth.h"

namespace kavet {
namespace {

using storebench::Check;
using storebench::Clock;
using storebench::Ms;

constexpr uint32_t kFirst = (127u << 24) | (1u << 16);  // 127.1.0.0
constexpr int kAddresses = 1024;                          // a /22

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

double Matching(storebench::Store& s, int sshPort) {
  ipranges::ScannedRange r;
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
  auto sc = scanner::NewIPRangeScanner(scanner::Over(*s.db), nullptr,
                                       std::make_shared<dial::NetDialer>(),
                                       {scanner::WithSSHPort(sshPort)});
  auto creds = sc->listCredentials(Background());
  if (!creds) Check("listCredentials", creds.error());
  auto found = std::make_shared<Channel<ip::IPv4Addr>>(kAddresses);
  for (int i = 0; i < kAddresses; ++i) found->Send(ip::IPv4Addr(kFirst + static_cast<uint32_t>(i)));
  found->Close();
  const auto t0 = Clock::now();
  sc->handleAllFoundIPs(Background(), r.ID, found, *creds);
  const double ms = Ms(Clock::now() - t0);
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
  return ms;
}

}  // namespace
}  // namespace kavet

int main(int argc, char** argv) {
  using namespace kavet;
  const int sshPort = argc > 1 ? std::atoi(argv[1]) : 22;
  storebench::Store s;
  const double floorMs = Floor(sshPort);
  const double ms = Matching(s, sshPort);
  const double rate = kAddresses * 1000.0 / ms, floorRate = kAddresses * 1000.0 / floorMs;
  std::printf(
      "matching phase over %d refusing addresses: %.0f addresses/s (%.1f ms) against the floor "
      "of 30 tasks with two refused connects each: %.0f addresses/s (%.1f ms): %.2fx the floor's "
      "time (target 2x)\n",
      kAddresses, rate, ms, floorRate, floorMs, ms / floorMs);
  std::printf(
      "silent addresses: not measured here (no nftables or iptables on this machine); the "
      "formula gives 64 x 2 dials x 3 s / 30 handlers = %.1f s\n",
      64.0 * 2 * 3 / 30);
  return 0;
}
