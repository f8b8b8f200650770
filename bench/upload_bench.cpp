// The frame upload against the fake cloud peer (started here), over a real store in a
// temporary folder. Not a Google Benchmark loop: one run per figure.
//   throughput  500 pending 200,000-byte guest frames in one run: frames/s and MB/s, beside the
//               floor of the same request bodies POSTed to the same fake by 10 plain threads;
//   packing     frame bytes per request over 1 MiB for 200,000-byte, 400-byte and 600 KiB frames;
//   rate        30,000 one-sample performance frames: samples received by time t against
//               10,000 + 2,500 t, and the run's length;
//   outage      2,000 pending 200,000-byte frames while every report gets 503, with a retry
//               budget of 20 s: the run's peak RSS growth and length, and the store's size.
// Usage: upload_bench [--only NAME]   (needs openssl on PATH)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "cloud/trevanta/asset_frame.h"
#include "platform/data_protection.h"
#include "service/trvupload/seedframes.h"
#include "service/trvupload/trvupload.h"
#include "shared/dataaccess/sqlite/db.h"
#include "shared/httpclient/httpclient.h"
#include "trv/client/trvclient/trvclient.h"

namespace fs = std::filesystem;
using namespace kavet;
using Clock = std::chrono::steady_clock;

namespace {

// Source path written into the store's settings below; the floor's URL sends the same path,
// percent-encoded, as its source query.
constexpr char kSource[] = "projects/p1/locations/l1/sources/kavet-app-1";

// Prints the reason and ends the process with status 1, so the teardown at the end of main does
// not run after a failure.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "upload_bench: %s\n", what.c_str());
  std::exit(1);
}
// A false Status ends the bench with the step name and the error's message.
void Check(const Status& st, const char* what) {
  if (!st) Die(std::string(what) + ": " + st.error().Message());
}
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Resident set size in KiB from the VmRSS line; atoll skips the blanks after the tag and stops at
// " kB". Returns 0 when the line is not found.
int64_t RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// Reads KEY=VALUE lines of the fake's env file. A leading "export " is dropped, the split is at
// the first '=', and a value starting with a quote loses its first and last character. Lines
// without '=' are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> ReadEnv(const fs::path& file) {
  std::map<std::string, std::string> env;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    env[line.substr(0, eq)] = v;
  }
  return env;
}

// The fake's log lines of report calls from byte offset `from` on.
std::vector<JsonValue> Reports(const std::string& log, std::streamoff& from) {
  // Reading resumes at the offset the previous call left, so each report line is returned once.
  // Lines that are not JSON, or whose target is not a reportAssetFrames call, are dropped.
  std::ifstream in(log);
  in.seekg(from);
  std::vector<JsonValue> out;
  std::string line;
  while (std::getline(in, line)) {
    auto v = ParseJSON(line);
    if (!v) continue;
    const JsonValue* t = v->Find("target");
    if (t != nullptr && t->Text().find(":reportAssetFrames") != std::string::npos) {
      out.push_back(std::move(*v));
    }
  }
  // getline stopped at end of file and set failbit, so the state must be cleared before tellg can
  // give the file's length as the next start offset.
  in.clear();
  in.seekg(0, std::ios::end);
  from = in.tellg();
  return out;
}
// A numeric field is read through its text, and a missing key counts as 0.
double Num(const JsonValue& v, const char* key) {
  const JsonValue* m = v.Find(key);
  return m == nullptr ? 0 : std::atof(m->Text().c_str());
}

// State shared by the four figures: the temp folder, the fake's env, the store, the client, and
// the log offset. Reports advances that offset so each figure counts only its own requests.
struct Bench {
  fs::path dir;
  std::map<std::string, std::string> env;
  std::unique_ptr<sqlite::DB> db;
  std::unique_ptr<trvclient::Client> client;
  std::streamoff logOffset = 0;

  // Saves the frames to the store under the given type; a failure ends the bench.
  void Seed(const frames::Type& type, std::vector<std::shared_ptr<trevanta::AssetFrame>> list) {
    auto r = trvupload::seed::Save(Background(), *db, type, std::move(list));
    if (!r) Die("seed: " + r.error().Message());
  }
  // Guest frames are built with their index i, and other frames only with a size. Both kinds are
  // saved under the guest type.
  void SeedSized(int n, int64_t bytes, bool guest) {
    std::vector<std::shared_ptr<trevanta::AssetFrame>> list;
    for (int i = 0; i < n; ++i) {
      auto f = guest ? trvupload::seed::GuestFrame(bytes, i) : trvupload::seed::SizedFrame(bytes);
      if (!f) Die(f.error().Message());
      list.push_back(*f);
    }
    Seed(frames::kTypeGuest, std::move(list));
  }
  // Each call builds a new manager over the same store and client and returns the Status of its
  // run.
  Status Run(std::vector<trvupload::Option> opts = {}) {
    auto m = trvupload::NewManager(trvupload::Over(*db), *client, opts);
    return m->run(trvupload::RunContext(Background()));
  }
  // POSTs a JSON command to the fake's control endpoint; any answer other than 200 ends the bench.
  void Control(const std::string& body) {
    httpclient::Request req{"POST", env["PEER_TRV_CONTROL"], {{"Content-Type", "application/json"}}, body};
    auto r = httpclient::DefaultClient().Do(Background(), req);
    if (!r || r->status_code != 200) Die("control call failed");
  }
  // Mean fill of the requests since the last call, over 1 MiB.
  double Packing() {
    // A request's fill is the sum of its frameBytes over 1,048,576, and the mean is returned as a
    // percentage. Five 200,000-byte frames give 1,000,000 / 1,048,576 = 95.4 %. With no requests
    // the result is 0.
    auto reps = Reports(env["PEER_TRV_LOG"], logOffset);
    if (reps.empty()) return 0;
    double sum = 0;
    for (const JsonValue& r : reps) {
      double bytes = 0;
      if (const JsonValue* fb = r.Find("frameBytes")) {
        for (const JsonValue& b : fb->Items()) bytes += std::atof(b.Text().c_str());
      }
      sum += bytes / 1048576.0;
    }
    return 100.0 * sum / static_cast<double>(reps.size());
  }
};

void Throughput(Bench& b) {
  // 500 × 200,000 bytes = 100 MB, the mb figure used below for both speeds.
  b.SeedSized(500, 200000, true);
  (void)Reports(b.env["PEER_TRV_LOG"], b.logOffset);
  // The log was just read to its end, so the packing figure after this run covers only this run's
  // requests.
  auto t0 = Clock::now();
  Check(b.Run(), "upload run");
  const double s = Seconds(Clock::now() - t0);
  const double mb = 500 * 200000 / 1e6;
  std::printf("throughput: 500 x 200,000-byte frames in %.2f s: %.0f frames/s, %.1f MB/s\n", s,
              500 / s, mb / s);
  std::printf("packing 200,000-byte frames: %.1f %% of 1 MiB per request\n", b.Packing());

  // The floor: the same bodies (five frames each) by 10 plain threads, no store, no signing.
  std::vector<std::string> bodies;
  {
    // Rebuilds the same 500 frames by index and marshals each to JSON. The bodies hold five frames
    // each, 100 in all, so the frame count must stay a multiple of five for k to stay in range.
    std::vector<std::string> frames;
    for (int i = 0; i < 500; ++i) {
      auto f = trvupload::seed::GuestFrame(200000, i);
      if (!f) Die(f.error().Message());
      frames.push_back(*trevanta::MarshalJSON(**f));
    }
    for (size_t i = 0; i < frames.size(); i += 5) {
      std::string body = "{\"framesData\":[";
      for (size_t k = i; k < i + 5; ++k) body += (k > i ? "," : "") + frames[k];
      bodies.push_back(body + "]}");
    }
  }
  const std::string url = b.env["PEER_TRV_URL"] +
                          "v1alpha1/projects/p1/locations/l1/assets:reportAssetFrames?source=" +
                          "projects%2Fp1%2Flocations%2Fl1%2Fsources%2Fkavet-app-1";
  // Each thread takes the next index from next++, so every body is sent once across the 10
  // threads. Transport errors and non-200 answers count as failures.
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&] {
      auto c = httpclient::NewClient({});
      for (size_t i; (i = next++) < bodies.size();) {
        httpclient::Request req{"POST", url, {{"Content-Type", "application/json"}}, bodies[i]};
        auto r = c->Do(Background(), req);
        if (!r || r->status_code != 200) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double fs = Seconds(Clock::now() - t0);
  std::printf("floor: the same %zu bodies by 10 plain threads in %.2f s: %.1f MB/s (%d failed)\n",
              bodies.size(), fs, mb / fs, failures.load());
  // Both speeds use the same mb, so the ratio is floor time over upload time: 2 s against 4 s
  // gives 50 %. The log is then read once more and dropped, so the floor's POSTs stay out of the
  // next packing figure.
  std::printf("upload / floor: %.0f %% (target at least 50 %%; at least 100 frames/s)\n",
              100.0 * (mb / s) / (mb / fs));
  (void)Reports(b.env["PEER_TRV_LOG"], b.logOffset);
}

void Packing(Bench& b) {
  // First 30,000 frames of 400 bytes, then 20 of 614,400 bytes. One of the latter fills 614,400 /
  // 1,048,576 = 58.6 % of 1 MiB, and two together (1,228,800 bytes) would pass it. Each Packing
  // call covers only the run just before it.
  b.SeedSized(30000, 400, false);
  Check(b.Run(), "upload run (400 bytes)");
  std::printf("packing 400-byte frames: %.1f %% (target at least 99 %%)\n", b.Packing());
  b.SeedSized(20, 600 * 1024, false);
  Check(b.Run(), "upload run (600 KiB)");
  std::printf("packing 600 KiB frames: %.1f %% (58.6 %% by design)\n", b.Packing());
}

void Rate(Bench& b) {
  std::vector<std::shared_ptr<trevanta::AssetFrame>> list;
  // Each performance frame carries one sample and gets its index, 0 to 29,999.
  for (int i = 0; i < 30000; ++i) list.push_back(trvupload::seed::PerformanceFrame(1, i));
  b.Seed(frames::kTypePerformance, std::move(list));
  (void)Reports(b.env["PEER_TRV_LOG"], b.logOffset);
  // The log offset was moved to the end just above, so the reports read after this run belong to
  // it alone.
  auto t0 = Clock::now();
  Check(b.Run(), "upload run (samples)");
  const double s = Seconds(Clock::now() - t0);
  auto reps = Reports(b.env["PEER_TRV_LOG"], b.logOffset);
  // Requests are ordered by t0, and t is seconds since the first request, taking t0 as
  // milliseconds. worst is the highest ratio of samples so far to 10,000 + 2,500 t. For example,
  // 15,500 samples by t = 2 s, against 15,000, gives 1.033. At that allowance 30,000 samples take
  // 8 s.
  std::sort(reps.begin(), reps.end(),
            [](const JsonValue& x, const JsonValue& y) { return Num(x, "t0") < Num(y, "t0"); });
  double start = reps.empty() ? 0 : Num(reps.front(), "t0");
  double samples = 0, worst = -1e18;
  for (const JsonValue& r : reps) {
    samples += Num(r, "samples");
    const double t = (Num(r, "t0") - start) / 1000.0;
    worst = std::max(worst, samples / (10000 + 2500 * t));
  }
  std::printf("rate: 30,000 samples in %zu requests, run %.2f s (target 8 s + at most 1.5 s); "
              "most received by t over 10,000 + 2,500 t: %.3f (target at most 1.05)\n",
              reps.size(), s, worst);
}

void Outage(Bench& b) {
  // 2,000 × 200,000 bytes = 400 MB pending, against a peak RSS growth target of 150 MB.
  b.SeedSized(2000, 200000, true);
  std::string statuses = "[";
  // Twenty thousand 503s, sent together with reset, become the fake's answers to report calls.
  for (int i = 0; i < 20000; ++i) statuses += i ? ",503" : "503";
  b.Control("{\"reset\":true,\"report\":{\"statuses\":" + statuses + "]}}");
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{0};
  const int64_t before = RSSKiB();
  // Reads RSS every 20 ms until done is set. peak keeps the highest reading, and before is the
  // baseline the growth is measured from. This thread is the only writer of peak.
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), RSSKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  trvexport::worker::Opts w;
  w.RetryRequestTimeout = std::chrono::seconds(20);
  auto t0 = Clock::now();
  Status st = b.Run({trvupload::WithWorkerOpts(w)});
  const double s = Seconds(Clock::now() - t0);
  done = true;
  sampler.join();
  uintmax_t storeBytes = 0;
  // The store's size is the sum of all regular files under the store path after the run.
  for (const auto& e : fs::recursive_directory_iterator(b.dir / "store")) {
    if (e.is_regular_file()) storeBytes += e.file_size();
  }
  std::printf("outage: 2,000 x 200,000-byte frames, every report 503, budget 20 s: run %.1f s "
              "(target at most 30 s), ended with %s; peak RSS growth %.1f MB (target at most "
              "150 MB); store %.1f MB\n",
              s, st ? "no error" : ("\"" + st.error().Message() + "\"").c_str(),
              static_cast<double>(peak - before) / 1024.0, static_cast<double>(storeBytes) / 1e6);
  // A plain reset clears the 503 list set above.
  b.Control("{\"reset\":true}");
}

}  // namespace

int main(int argc, char** argv) {
  // Only "--only NAME" as the first two arguments picks one figure. Other arguments are ignored,
  // and then all four figures run in order.
  std::string only = argc >= 3 && std::string(argv[1]) == "--only" ? argv[2] : "";
  Bench b;
  // A fresh folder named by a new UUID holds the key pair, the fake's files and the store.
  b.dir = fs::temp_directory_path() / ("upload-bench-" + NewUUID());
  fs::create_directories(b.dir);
  const std::string d = b.dir.string();
  // Makes a 2,048-bit RSA private key and its public half; the fake gets the public file through
  // --key-pub.
  if (std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + d +
                   "/k.pem' 2>/dev/null && openssl pkey -in '" + d + "/k.pem' -pubout -out '" + d +
                   "/k.pub'").c_str()) != 0) {
    Die("openssl could not make a key");
  }
  std::string pem;
  {
    std::ifstream in(b.dir / "k.pem");
    std::stringstream ss;
    ss << in.rdbuf();
    pem = ss.str();
  }
  // A service-account JSON key carrying the private PEM, saved below as the store's SAKey.
  JsonWriter w;
  w.BeginObject();
  w.Key("type");
  w.String("service_account");
  w.Key("client_email");
  w.String("sa@p1.iam.velmora.internal");
  w.Key("private_key_id");
  w.String("k1");
  w.Key("private_key");
  w.String(pem);
  w.EndObject();
  const std::string key = w.Take();

  setenv("KAVET_TRVFAKE_BIN", KAVET_TRVFAKE_BIN, 1);
  // The script gets this process's id with --owner and the folder dir/f, where the env file read
  // next is written.
  const std::string start = std::string(KAVET_SOURCE_DIR) + "/scripts/peers/trvfake.sh '" + d +
                            "/f' --owner " + std::to_string(getpid()) + " --key-pub '" + d +
                            "/k.pub'";
  if (std::system(start.c_str()) != 0) Die("the fake cloud peer did not start");
  b.env = ReadEnv(b.dir / "f" / "env");
  // PEER_TRV_URL is the only entry checked here; the control and log entries are looked up when a
  // figure uses them.
  if (b.env["PEER_TRV_URL"].empty()) Die("no PEER_TRV_URL in the fake's env file");

  sqlite::Options o;
  o.protector = std::make_shared<platform::FileKeyDataProtection>(b.dir / "db.key");
  // The store uses a file-key protector at db.key and is opened before its settings are written.
  b.db = sqlite::DB::New((b.dir / "store").string(), o);
  Check(b.db->Open(Background()), "open store");
  Check(b.db->UpdateInstalledModeSettings(Background(), [&](settings::InstalledModeSettings& s) {
    s.SAKey = Bytes(key.begin(), key.end());
    s.TRVSourcePath = kSource;
    s.ExportProject = "p1";
  }), "settings");
  b.client = trvclient::NewWithEndpoint(b.env["PEER_TRV_URL"]);

  if (only.empty() || only == "throughput") Throughput(b);
  if (only.empty() || only == "packing") Packing(b);
  if (only.empty() || only == "rate") Rate(b);
  if (only.empty() || only == "outage") Outage(b);

  // Teardown comes after the selected figures: close the store, stop the fake, remove the folder.
  // The error_code overload keeps a failed removal from throwing.
  b.db->Close(Background());
  (void)std::system(("'" + std::string(KAVET_SOURCE_DIR) + "/scripts/peers/trvfake.sh' --stop '" +
                     d + "/f'").c_str());
  std::error_code ec;
  fs::remove_all(b.dir, ec);
  return 0;
}
