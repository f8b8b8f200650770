// SSH collections per minute and client CPU per collection against the sshd peer on loopback.
// Run inside the namespace launcher as root (it starts scripts/peers/sshd.sh itself):
//   scripts/netns-run.sh --guest build/bench/ssh_collect_bench --mode framework|full|perf
//     [--workers N] [--count N]
// framework: a stub script (through CollectScriptPath) copies a fixed ~100 KB archive, so the
//            figures are the collector's and the client's own cost plus sshd's fork and key
//            exchange; full / perf: the embedded scripts on this machine as the guest.
// One JSON line of figures at the end; failures are counted, not fatal.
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
#include <thread>
#include <vector>

#include "base/format.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/ssh/client/embedded/embedded.h"
#include "shared/collect/ssh/ssh.h"

namespace {

namespace fs = std::filesystem;
using namespace kavet;

// Reads KEY=VALUE lines from the peer's env file, splitting at the first '=' and stripping one
// pair of surrounding single quotes. Lines without '=' are skipped, and a repeated key keeps its
// last value.
std::map<std::string, std::string> ReadEnv(const std::string& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    out[line.substr(0, eq)] = v;
  }
  return out;
}

// A sink that discards collected data and keeps only the size of the last raw data item added. It
// reports no collection ID and no previous items, and WithFingerprint just runs the callback
// against itself.
class NullSink final : public collect::Sink, public collect::FingerprintedCollectSink {
 public:
  Result<std::string> CollectionID() override { return std::string(); }
  Status WithFingerprint(const Context&, const std::string&, const collect::FingerprintedFunc& fn,
                         const std::vector<collect::Option>&) override {
    return fn(*this);
  }
  void AddExtractedRDI(const Context&, const dataitem::RawDataItemPtr&) override {}
  void AddRDI(const Context&, const dataitem::RawDataItemPtr& rdi,
              const std::vector<dataitem::RawDataItemRelation>&) override {
    bytes = rdi->Data.size();
  }
  Result<std::vector<dataitem::RawDataItemPtr>> QueryPreviousCollectionRDIs(
      const Context&, const std::string&) override {
    return std::vector<dataitem::RawDataItemPtr>{};
  }
  size_t bytes = 0;
};

// User plus system CPU time of this whole process, all threads included; children started with
// std::system are not counted, so the peer's own CPU is outside the figure.
double CPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "framework";
  int workers = 10, count = 100;
  // Options are read as flag and value pairs; an unknown flag is ignored, and a trailing flag
  // without a value is dropped.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--mode") mode = v;
    else if (k == "--workers") workers = std::atoi(v.c_str());
    else if (k == "--count") count = std::atoi(v.c_str());
  }
  if ((mode != "framework" && mode != "full" && mode != "perf") || workers < 1 || count < 1) {
    std::fprintf(stderr, "usage: ssh_collect_bench --mode framework|full|perf [--workers N] [--count N]\n");
    return 2;
  }
  const std::string src = KAVET_SOURCE_DIR;
  std::string tmpl = (fs::temp_directory_path() / "kavet-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  // mkdtemp creates the directory as 0700; widening it to 0755 lets other users, such as the
  // account the peer logs in as, reach the archive and stub placed under it.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const std::string app = dir + "/app";
  fs::create_directories(app);
  const std::string peer = dir + "/p";
  // Starts the sshd peer with its output in peer.log; a non-zero exit ends the bench before
  // anything is collected.
  if (std::system((src + "/scripts/peers/sshd.sh '" + peer + "' --sudo --max-startups 200:30:400 --owner " +
                   std::to_string(::getpid()) + " >'" + dir + "/peer.log' 2>&1")
                      .c_str()) != 0) {
    std::fprintf(stderr, "the sshd peer did not start (run inside scripts/netns-run.sh --guest as root)\n");
    return 1;
  }
  auto env = ReadEnv(peer + "/env");
  std::string password;
  // Only the first line of the password file is used as the password.
  std::getline(std::ifstream(env["PEER_PASSWORD_FILE"]), password);
  embedded::SetApplicationFolder(app);
  ssh::SetApplicationFolder(app);

  sshurl::URL base;
  base.ServerHost = env["PEER_HOST"];
  base.ServerPort = std::atoi(env["PEER_PORT"].c_str());
  base.UserName = env["PEER_USER"];
  base.ClientConf = sshurl::EmbeddedClientWithPassword(password);
  base.TempDirBase = "~/.kavet-temp";
  base.PrintStats = true;
  base.RunScriptWithLowPriority = true;
  base.Performance = mode == "perf";
  base.Network = mode == "perf";

  // Each call builds a new collector from the URL, so every collection pays for connection set-up
  // and key exchange; the data goes to a NullSink, and only its size is handed back.
  auto collectOnce = [&](const sshurl::URL& u, size_t* bytes) -> Status {
    auto c = ssh::NewCollector(asseturl::NewMultiPartURL(std::make_shared<sshurl::URL>(u)));
    if (!c) return c.error();
    NullSink sink;
    Status st = (*c)->Collect(Background(), sink, {});
    if (bytes) *bytes = sink.bytes;
    return st;
  };

  if (mode == "framework") {
    // One real collection gives an archive with this machine's fingerprint; padded to about
    // 100 KB it is what the stub hands back every time.
    auto c = ssh::NewCollector(asseturl::NewMultiPartURL(std::make_shared<sshurl::URL>(base)));
    // Like NullSink, but keeps the bytes of the last raw data item, which is the archive the seed
    // collection produced.
    struct Keep final : collect::Sink, collect::FingerprintedCollectSink {
      Result<std::string> CollectionID() override { return std::string(); }
      Status WithFingerprint(const Context&, const std::string&, const collect::FingerprintedFunc& fn,
                             const std::vector<collect::Option>&) override { return fn(*this); }
      void AddExtractedRDI(const Context&, const dataitem::RawDataItemPtr&) override {}
      void AddRDI(const Context&, const dataitem::RawDataItemPtr& rdi,
                  const std::vector<dataitem::RawDataItemRelation>&) override { data = rdi->Data; }
      Result<std::vector<dataitem::RawDataItemPtr>> QueryPreviousCollectionRDIs(
          const Context&, const std::string&) override { return std::vector<dataitem::RawDataItemPtr>{}; }
      Bytes data;
    } keep;
    // A collector that could not be created passes its error into the status, so either failure
    // stops the bench.
    Status st = c ? (*c)->Collect(Background(), keep, {}) : Status(c.error());
    if (!st) {
      std::fprintf(stderr, "seed collection failed: %s\n", st.error().Message().c_str());
      return 1;
    }
    const std::string archive = dir + "/fixed.tgz";
    {
      std::ofstream out(archive, std::ios::binary);
      out.write(reinterpret_cast<const char*>(keep.data.data()), std::streamsize(keep.data.size()));
    }
    // Padded to 100 KB with a second gzip member of random bytes, which lies after the tar's
    // end marker and is never read as entries.
    const size_t pad = keep.data.size() < 100 * 1024 ? 100 * 1024 - keep.data.size() : 0;
    if (pad > 64) {
      (void)std::system(("head -c " + std::to_string(pad - 40) + " /dev/urandom | gzip -1 >> '" +
                         archive + "'")
                            .c_str());
    }
    // The collector runs the script as "script" --output "path" ..., as BM_RunScript's template
    // shows, so $2 is the output path and the stub just copies the fixed archive there.
    std::ofstream(app + "/stub.sh") << "#!/bin/sh\ncp '" << archive << "' \"$2\"\n";
    base.CollectScriptPath = app + "/stub.sh";
  }

  // Workers claim collection indexes from next with fetch_add until count is reached, so each
  // latencies slot is written by one thread only; firstError is the only state guarded by mu.
  std::atomic<int> next{0}, failures{0};
  std::atomic<size_t> bytes{0};
  std::mutex mu;
  std::string firstError;
  const double cpu0 = CPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  std::vector<double> latencies(static_cast<size_t>(count), 0);
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < count;) {
        const auto s = std::chrono::steady_clock::now();
        size_t b = 0;
        Status st = collectOnce(base, &b);
        latencies[size_t(i)] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count();
        // bytes keeps the size from whichever collection finished last, which is what archiveBytes
        // reports.
        bytes = b;
        if (!st) {
          ++failures;
          std::lock_guard lock(mu);
          if (firstError.empty()) firstError = st.error().Message();
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CPUSeconds() - cpu0;
  double sum = 0, worst = 0;
  for (double l : latencies) {
    sum += l;
    worst = std::max(worst, l);
  }
  // perMinute counts only successful collections, e.g. 100 collections with 4 failures in 30 s
  // give 60 x 96 / 30 = 192. The mean and the client CPU divide by all collections, so 12 s of CPU
  // gives 120 ms each.
  std::printf(
      "{\"mode\":\"%s\",\"workers\":%d,\"collections\":%d,\"failures\":%d,\"archiveBytes\":%zu,"
      "\"wallSeconds\":%.2f,\"perMinute\":%.1f,\"meanSeconds\":%.3f,\"maxSeconds\":%.3f,"
      "\"clientCPUmsPerCollection\":%.1f,\"cores\":%u}\n",
      mode.c_str(), workers, count, failures.load(), bytes.load(), wall,
      60.0 * (count - failures) / wall, sum / count, worst, 1000.0 * cpu / count,
      std::thread::hardware_concurrency());
  // Only the first failure's message is printed; the others appear only in the failures count.
  if (!firstError.empty()) std::fprintf(stderr, "first failure: %s\n", firstError.c_str());
  (void)std::system((src + "/scripts/peers/sshd.sh --stop '" + peer + "' >/dev/null 2>&1").c_str());
  // Removes the temporary tree, including the peer directory, archive, stub and log, after the
  // peer has been asked to stop.
  fs::remove_all(dir);
  return 0;
}
