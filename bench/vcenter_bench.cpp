// The vCenter inventory collector against the vCenter test peer (scripts/peers/vcsim.sh) at
// batch 5, with performance off and on: VMs per second and CPU per VM over whole collections,
// then, through a counting relay in front of the peer, the SOAP calls per VM by method. The
// counter list (perfCounter, 560 counters in the simulator) is read once per VM, so its share
// of calls, answer bytes and relay time is reported on its own.
//
// Usage: vcenter_bench [VMS_PER_HOST] [RUNS]   (defaults 25 and 3; run from the source tree or
// set KAVET_SOURCE_DIR; KAVET_VCSIM_BIN names a built simulator)
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/vcenter/client/guest.h"
#include "shared/collect/vcenter/collector.h"
#include "shared/httpclient/httpclient.h"
#include "shared/httpclient/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kavet;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User plus system CPU time of the whole process, so it includes work on any threads the collector
// starts.
double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A sink that keeps nothing. It counts VM items and payload bytes, runs each fingerprinted block
// directly on itself, and reports no earlier collection. The counters are atomic, so AddRDI may be
// called from several threads.
class CountingSink final : public collect::Sink, public collect::FingerprintedCollectSink {
 public:
  Result<std::string> CollectionID() override { return std::string(); }
  Status WithFingerprint(const Context&, const std::string&, const collect::FingerprintedFunc& fn,
                         const std::vector<collect::Option>&) override {
    return fn(*this);
  }
  void AddExtractedRDI(const Context&, const dataitem::RawDataItemPtr&) override {}
  void AddRDI(const Context&, const dataitem::RawDataItemPtr& rdi,
              const std::vector<dataitem::RawDataItemRelation>&) override {
    // Only VM items add to vms, while every item's data adds to bytes.
    if (rdi->Type == dataitem::kVSphereVMData) ++vms;
    bytes += rdi->Data.size();
  }
  Result<std::vector<dataitem::RawDataItemPtr>> QueryPreviousCollectionRDIs(
      const Context&, const std::string&) override {
    return std::vector<dataitem::RawDataItemPtr>{};
  }
  std::atomic<int> vms{0};
  std::atomic<size_t> bytes{0};
};

// The SOAP method of a request body (the first element inside Body).
std::string Method(const std::string& body) {
  // "Body>" matches the Body opening tag with any namespace prefix, and the name runs from the
  // next '<' to a space, '>' or '/'. For example, "<soapenv:Body><RetrievePropertiesEx xmlns=…>"
  // gives "RetrievePropertiesEx". A body without Body gives "?".
  size_t b = body.find("Body>");
  if (b == std::string::npos) return "?";
  size_t lt = body.find('<', b);
  if (lt == std::string::npos) return "?";
  size_t end = body.find_first_of(" >/", lt + 1);
  std::string m = body.substr(lt + 1, end - lt - 1);
  // The counter-list read is split off by its pathSet, so its share gets a line of its own.
  if (m == "RetrievePropertiesEx" && body.find("<pathSet>perfCounter</pathSet>") != std::string::npos) {
    return "RetrievePropertiesEx(perfCounter)";
  }
  return m;
}

// Per-method totals: calls, answer body bytes, and seconds spent waiting on the peer.
struct Counted {
  int calls = 0;
  size_t answerBytes = 0;
  double seconds = 0;
};

struct Peer {
  std::string dir;
  std::map<std::string, std::string> env;
  // Stops the peer and removes the temp folder on each return from main once dir is set. The
  // std::exit in CollectOnce skips it.
  ~Peer() {
    if (dir.empty()) return;
    const std::string src = std::getenv("KAVET_SOURCE_DIR") ? std::getenv("KAVET_SOURCE_DIR") : ".";
    std::string cmd = vsphere::QuotePOSIX(src + "/scripts/peers/vcsim.sh") + " --stop " +
                      vsphere::QuotePOSIX(dir + "/peer");
    (void)!std::system(cmd.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The password is the whole content of the password file, and the batch size is fixed at 5.
std::shared_ptr<vcenter::URL> VC(const Peer& p, const std::string& host, bool perf) {
  auto u = std::make_shared<vcenter::URL>();
  u->Host = host;
  u->User = p.env.at("PEER_VC_USER");
  std::ifstream in(p.env.at("PEER_VC_PASSWORD_FILE"));
  u->Password.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  u->BatchSize = 5;
  u->CollectPerformance = perf;
  return u;
}

// Uses a new collector and sink on each call. Any error ends the process with status 1; otherwise
// it returns the number of VM items delivered.
int CollectOnce(const std::shared_ptr<vcenter::URL>& vc) {
  auto c = vcenter::NewCollector(asseturl::NewMultiPartURL(vc), false);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().Message().c_str());
    std::exit(1);
  }
  CountingSink sink;
  Status st = (*c)->Collect(Background(), sink, {});
  if (!st) {
    std::fprintf(stderr, "collection failed: %s\n", st.error().Message().c_str());
    std::exit(1);
  }
  return sink.vms.load();
}

}  // namespace

int main(int argc, char** argv) {
  const int perHost = argc > 1 ? std::atoi(argv[1]) : 25;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string src = std::getenv("KAVET_SOURCE_DIR") ? std::getenv("KAVET_SOURCE_DIR") : ".";

  Peer peer;
  std::string tmpl = (std::filesystem::temp_directory_path() / "kavet-vcbench-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in tmpl in place, and peer.dir takes the result.
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  peer.dir = tmpl;
  std::string cmd = vsphere::QuotePOSIX(src + "/scripts/peers/vcsim.sh") + " " +
                    vsphere::QuotePOSIX(peer.dir + "/peer") + " --vms " + std::to_string(perHost) +
                    " --owner " + std::to_string(getpid());
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "the vCenter peer did not start\n");
    return 1;
  }
  {
    // Env lines are split at the first '=', and values are kept as written, with no quote
    // stripping.
    std::ifstream in(peer.dir + "/peer/env");
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) peer.env[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  const std::string host = peer.env["PEER_VC_HOST"];
  std::printf("peer: %s VMs, %u cores, batch 5, %d runs each\n", peer.env["PEER_VC_VMS"].c_str(),
              std::thread::hardware_concurrency(), runs);

  for (bool perf : {false, true}) {
    // The warm-up collection runs outside the timed window, and its VMs are not counted.
    CollectOnce(VC(peer, host, perf));  // warm-up
    int vms = 0;
    const double cpu0 = CPUSeconds();
    const auto t0 = Clock::now();
    for (int i = 0; i < runs; ++i) vms += CollectOnce(VC(peer, host, perf));
    const double wall = Seconds(Clock::now() - t0);
    const double cpu = CPUSeconds() - cpu0;
    // Reports VMs per second and CPU milliseconds per VM; the below-50 flag applies only with
    // performance off. For example, 300 VMs over 3 runs in 4 s gives 75 VMs/s.
    std::printf("performance %-3s  %7.1f VMs/s  %6.2f ms CPU per VM (client)%s\n",
                perf ? "on" : "off", vms / wall, cpu / vms * 1000,
                !perf && vms / wall < 50 ? "  BELOW 50 VMs/s" : "");
  }

  // SOAP calls per VM through a relay that counts them (one connection at a time, so only
  // the counts and shares mean anything here, not the speed).
  auto http = httpclient::NewClient(httpclient::ClientOptions{.proxy = std::string()});
  // counted is shared by the relay's handler and main, so every access holds mu.
  std::mutex mu;
  std::map<std::string, Counted> counted;
  httpclient::TestServer relay;
  // Forwards each /sdk POST to the peer with only Content-Type, SOAPAction and Cookie, and passes
  // back only Set-Cookie and Content-Type, so the session cookie round-trips. A failed forward
  // returns 502 and is not counted.
  relay.Handle("/sdk", [&](const httpclient::TestServer::Request& r) {
    httpclient::Request fwd;
    fwd.method = "POST";
    fwd.url = "http://" + host + "/sdk";
    fwd.body = r.body;
    for (const char* h : {"Content-Type", "SOAPAction", "Cookie"}) {
      std::string v = r.Header(h);
      if (!v.empty()) fwd.headers.emplace_back(h, v);
    }
    // Only the upstream call is timed, and mu is taken after it, so waiting on the peer never
    // holds the lock.
    const auto t = Clock::now();
    auto got = http->Do(Background(), fwd);
    const double s = Seconds(Clock::now() - t);
    httpclient::TestServer::Response out;
    if (!got) {
      out.status = 502;
      return out;
    }
    out.status = got->status_code;
    for (const auto& [k, v] : got->headers) {
      if (k == "Set-Cookie" || k == "set-cookie" || k == "Content-Type" || k == "content-type") {
        out.headers.emplace_back(k, v);
      }
    }
    out.body = std::move(got->body);
    std::lock_guard lock(mu);
    Counted& c = counted[Method(r.body)];
    ++c.calls;
    c.answerBytes += out.body.size();
    c.seconds += s;
    return out;
  });
  const std::string relayHost = "127.0.0.1:" + relay.URL("").substr(std::string("http://127.0.0.1:").size());
  for (bool perf : {false, true}) {
    {
      // Counts are cleared before each setting, so each table covers one collection.
      std::lock_guard lock(mu);
      counted.clear();
    }
    const int vms = CollectOnce(VC(peer, relayHost, perf));
    std::lock_guard lock(mu);
    int total = 0;
    size_t bytes = 0;
    double secs = 0;
    // The totals over all methods are the denominators for the per-method shares below.
    for (const auto& [m, c] : counted) {
      total += c.calls;
      bytes += c.answerBytes;
      secs += c.seconds;
    }
    std::printf("\nperformance %s: %d VMs, %d SOAP calls, %.2f per VM\n", perf ? "on" : "off", vms,
                total, double(total) / vms);
    for (const auto& [m, c] : counted) {
      // Each method line gives its share of calls, answer bytes and relay-side time, plus calls
      // per VM: 50 calls over 25 VMs is 2.00.
      std::printf("  %-34s %6d calls (%5.1f %%)  %6.2f per VM  %9zu answer bytes (%5.1f %%)  %5.1f %% of "
                  "server time\n",
                  m.c_str(), c.calls, 100.0 * c.calls / total, double(c.calls) / vms, c.answerBytes,
                  100.0 * c.answerBytes / bytes, 100.0 * c.seconds / secs);
    }
  }
  return 0;
}
