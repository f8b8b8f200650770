// The ping sweep on a real raw socket, inside the namespace launcher as root (loopback only;
// the namespace's own icmp_echo_ignore_all silences it):
//   scripts/netns-run.sh build-release/bench/sweep_bench [--mode time|capture|firstpass|cpu|all]
//     [--n N] [--sizes 256,1024,...] [--large]
// time:    wall time of a default sweep of N silent addresses (default 1024) against the design
//          formula: floor(3N/257) one-second pauses + 2 s trailing reading + up to 3 s for the
//          last read; within 5 % + 0.5 s counts as on target.
// capture: the share of answering addresses reported by a default sweep (3 passes; a found
//          address is not pinged again) of 256, 1024 and 4096 addresses (--large adds 16,384
//          and 65,536: about 1 and 4 to 5 minutes).
// firstpass: the same for one pass only (what the first pass alone catches).
// cpu:     process CPU time per ping (sender and reader) of an unpaced pass over N silent
//          addresses (default 65,536) with no trailing wait.
// One JSON line per figure on stdout.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/format.h"
#include "shared/collect/scanner/scanner.h"

namespace {

using namespace kavet;
using std::chrono::duration;
using std::chrono::steady_clock;

bool OwnNetNamespace() {
  auto ns = [](const std::string& pid) {
    char buf[256] = {};
    ssize_t n = ::readlink(("/proc/" + pid + "/ns/net").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, n) : std::string();
  };
  const std::string self = ns("self");
  for (pid_t p = ::getppid(); p > 1;) {
    const std::string other = ns(std::to_string(p));
    if (other.empty()) break;
    if (other != self) return true;
    std::ifstream st("/proc/" + std::to_string(p) + "/status");
    std::string line;
    pid_t next = 0;
    while (std::getline(st, line)) {
      if (line.rfind("PPid:", 0) == 0) next = std::atoi(line.c_str() + 5);
    }
    p = next;
  }
  return false;
}

void SetIgnoreAll(bool on) {
  std::ofstream("/proc/sys/net/ipv4/icmp_echo_ignore_all") << (on ? "1" : "0");
}

double CPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

ranges::IPRange FirstN(uint64_t n) {
  const uint32_t start = (127u << 24) | (1u << 16);
  return ranges::NewIPRangeFromInt(start, start + uint32_t(n - 1));
}

struct Run {
  double wall = 0, cpu = 0;
  uint64_t found = 0;
  std::string fatal, nonFatal;
};

Run Sweep(uint64_t n, const std::vector<scanner::Option>& opts) {
  ping::PingerFactoryImpl factory;
  // Room for every address, read after the sweep, as the IP range scan job does.
  auto queue = std::make_shared<Channel<ip::IPv4Addr>>(n);
  Run r;
  const double cpu0 = CPUSeconds();
  const auto t0 = steady_clock::now();
  scanner::ScanErrors errs = scanner::ScanViaPing(Context(), factory, {FirstN(n)}, queue, {}, opts);
  r.wall = duration<double>(steady_clock::now() - t0).count();
  r.cpu = CPUSeconds() - cpu0;
  while (queue->TryReceive()) ++r.found;
  r.fatal = errs.Fatal ? errs.Fatal.Message() : "";
  r.nonFatal = errs.NonFatal ? errs.NonFatal.Message() : "";
  return r;
}

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void SweepTime(uint64_t n) {
  SetIgnoreAll(true);
  Run r = Sweep(n, {});
  SetIgnoreAll(false);
  const double pauses = double((3 * n) / 257);
  const double lo = pauses + 2, hi = pauses + 5;
  const bool onTarget = r.wall >= lo * 0.95 - 0.5 && r.wall <= hi * 1.05 + 0.5;
  Print(
      Sprintf("{\"bench\":\"sweep_time\",\"addresses\":%d,\"pings\":%d,\"wall_s\":%.3f,"
              "\"formula_min_s\":%.0f,\"formula_max_s\":%.0f,\"on_target\":%t,\"found\":%d,"
              "\"cpu_us_per_ping\":%.2f,\"fatal\":%q,\"nonFatal\":%q}",
              int64_t(n), int64_t(3 * n), r.wall, lo, hi, onTarget, int64_t(r.found),
              r.cpu * 1e6 / double(3 * n), r.fatal, r.nonFatal));
}

void SweepCapture(const std::vector<uint64_t>& sizes, bool firstPass) {
  SetIgnoreAll(false);
  for (uint64_t n : sizes) {
    std::vector<scanner::Option> opts;
    if (firstPass) opts.push_back(scanner::Iterations(1));
    Run r = Sweep(n, opts);
    Print(Sprintf(
        "{\"bench\":\"%s\",\"addresses\":%d,\"found\":%d,\"share\":%.4f,"
        "\"wall_s\":%.3f,\"cpu_us_per_ping\":%.2f,\"fatal\":%q,\"nonFatal\":%q}",
        firstPass ? "sweep_capture_first_pass" : "sweep_capture", int64_t(n), int64_t(r.found),
        double(r.found) / double(n), r.wall, r.cpu * 1e6 / double(n), r.fatal, r.nonFatal));
  }
}

void SweepCPU(uint64_t n) {
  SetIgnoreAll(true);
  Run r = Sweep(
      n, {scanner::Iterations(1), scanner::BatchSize(0), scanner::SleepAfterPings(Duration::zero()),
          scanner::ConnectionTimeout(std::chrono::milliseconds(200))});
  SetIgnoreAll(false);
  Print(Sprintf(
      "{\"bench\":\"sweep_cpu\",\"addresses\":%d,\"wall_s\":%.3f,\"cpu_s\":%.3f,"
      "\"cpu_us_per_ping\":%.2f,\"pings_per_s\":%.0f,\"fatal\":%q,\"nonFatal\":%q}",
      int64_t(n), r.wall, r.cpu, r.cpu * 1e6 / double(n), double(n) / r.wall, r.fatal, r.nonFatal));
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "all";
  uint64_t n = 0;
  std::vector<uint64_t> sizes = {256, 1024, 4096};
  bool large = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "sweep_bench: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--mode") {
      mode = value();
    } else if (a == "--n") {
      n = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--sizes") {
      sizes.clear();
      std::stringstream in(value());
      for (std::string s; std::getline(in, s, ',');)
        sizes.push_back(std::strtoull(s.c_str(), nullptr, 10));
    } else if (a == "--large") {
      large = true;
    } else {
      std::fprintf(stderr,
                   "usage: sweep_bench [--mode time|capture|firstpass|cpu|all] [--n N] "
                   "[--sizes A,B,...] "
                   "[--large]\n");
      return 2;
    }
  }
  for (uint64_t s : sizes) {
    if (s == 0 || s > 65536) {
      std::fprintf(stderr, "sweep_bench: sizes are 1 to 65536\n");
      return 2;
    }
  }
  if (n > 65536) {
    std::fprintf(stderr, "sweep_bench: --n is at most 65536\n");
    return 2;
  }
  if (large) {
    sizes.push_back(16384);
    sizes.push_back(65536);
  }
  if (::geteuid() != 0 || !OwnNetNamespace()) {
    std::fprintf(stderr, "sweep_bench: run it as root inside scripts/netns-run.sh\n");
    return 2;
  }
  if (mode == "time" || mode == "all") SweepTime(n != 0 ? n : 1024);
  if (mode == "capture" || mode == "all") SweepCapture(sizes, false);
  if (mode == "firstpass" || mode == "all") SweepCapture(sizes, true);
  if (mode == "cpu" || mode == "all") SweepCPU(n != 0 ? n : 65536);
  return 0;
}
