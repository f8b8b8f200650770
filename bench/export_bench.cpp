// The frames export over a real store in a temporary folder, to a zip on the same disk. Not a
// Google Benchmark loop: one run per figure.
//   export   20,000 pending guest frames of about 20 KB and 100,000 one-sample performance
//            frames of 500 machines (200 each): frames/s, MB/s of frame JSON written, the
//            archive's size and the peak RSS of the run;
//   floors   in the same run: the store's paging of the same frames alone (decoded, pages of
//            the default batch size, as the producer reads them), and zlib Deflate (level 6,
//            as the archive writes) of the same frame JSON alone, one core;
//   zip64    (--zip64 only) an archive past 4 GiB from incompressible frames, checked by the
//            caller with Python's zipfile and `unzip -t` (the path is printed).
// Usage: export_bench [--dir DIR] [--guests N] [--perf N] [--zip64]
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/uuid.h"
#include "bench/peak_rss.h"
#include "cloud/trevanta/asset_frame.h"
#include "platform/data_protection.h"
#include "service/trvupload/seedframes.h"
#include "service/webserver/api/messages.h"
#include "service/webserver/server/exporter/chunked_zip_writer.h"
#include "service/webserver/server/exporter/exporter.h"
#include "shared/dataaccess/sqlite/db.h"

namespace fs = std::filesystem;
using namespace kavet;
using Steady = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "export_bench: %s\n", what.c_str());
  std::exit(1);
}
void Check(const Status& st, const char* what) {
  if (!st) Die(std::string(what) + ": " + st.error().Message());
}
double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

std::shared_ptr<trevanta::AssetFrame> PerfFrame(int machine, int sample) {
  auto f = trvupload::seed::PerformanceFrame(1, sample);
  f->MachineDetails->Uuid = Sprintf("machine-%05d", machine);
  return f;
}

void Seed(sqlite::DB& db, int guests, int perf) {
  const auto t0 = Steady::now();
  constexpr int kGuestsPerServer = 1000;
  for (int g = 0; g < guests; g += kGuestsPerServer) {
    std::vector<std::shared_ptr<trevanta::AssetFrame>> list;
    for (int i = g; i < std::min(guests, g + kGuestsPerServer); ++i) {
      auto f = trvupload::seed::GuestFrame(20000, i);
      if (!f) Die(f.error().Message());
      list.push_back(*f);
    }
    auto r = trvupload::seed::Save(Background(), db, frames::kTypeGuest, std::move(list));
    if (!r) Die("seed guests: " + r.error().Message());
  }
  constexpr int kMachines = 500;
  const int perMachine = perf / kMachines;
  for (int m = 0; m < kMachines && perMachine > 0; ++m) {
    std::vector<std::shared_ptr<trevanta::AssetFrame>> list;
    for (int i = 0; i < perMachine; ++i) list.push_back(PerfFrame(m, i));
    auto r = trvupload::seed::Save(Background(), db, frames::kTypePerformance, std::move(list));
    if (!r) Die("seed performance: " + r.error().Message());
  }
  std::printf("seeded %d guest and %d performance frames in %.1f s\n", guests,
              perMachine * kMachines, Seconds(Steady::now() - t0));
}

struct Floors {
  double paging = 0;   // seconds in the store calls
  double deflate = 0;  // seconds in zlib
  int64_t frames = 0;
  int64_t jsonBytes = 0;
  int64_t deflated = 0;
};

// The store's paging alone, then Deflate of the frames' JSON alone (timed apart).
Floors MeasureFloors(sqlite::DB& db) {
  Floors out;
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) Die("deflateInit2");
  std::vector<unsigned char> buf(1 << 16);
  auto feed = [&](std::string_view s, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z.avail_in = static_cast<uInt>(s.size());
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.deflated += static_cast<int64_t>(buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  JsonWriter w;
  std::optional<page::Cursor> cursor;
  for (;;) {
    const auto t0 = Steady::now();
    auto page = db.ListFramesPendingExportByServerAndType(
        Background(), exporter::defaultExporterBatchSize, cursor);
    out.paging += Seconds(Steady::now() - t0);
    if (!page) Die(page.error().Message());
    for (const auto& f : page->Items) {
      if (!f.Frame || !f.Frame->Frame) continue;
      w.Clear();
      trevanta::EncodeJSON(w, *f.Frame->Frame);
      ++out.frames;
      out.jsonBytes += static_cast<int64_t>(w.View().size()) + 2;
      const auto t1 = Steady::now();
      feed(w.View(), Z_NO_FLUSH);
      feed(",\n", Z_NO_FLUSH);
      out.deflate += Seconds(Steady::now() - t1);
    }
    if (!page->Cursors.Next) break;
    cursor = page->Cursors.Next;
  }
  const auto t1 = Steady::now();
  feed("", Z_FINISH);
  out.deflate += Seconds(Steady::now() - t1);
  deflateEnd(&z);
  return out;
}

// An archive past 4 GiB, straight through the writer: frames of random base64 text.
void Zip64(const fs::path& dir) {
  const std::string path = (dir / "big.zip").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) Die("open " + path);
  exporter::FrameQueue q(64);
  exporter::ChunkedZipWriter w(fd);
  Status st;
  std::thread consumer([&] { st = w.WriteToZip(Background(), q, applogger::Logger()); });
  std::mt19937_64 gen(7);
  std::string pool(64 << 20, '\0');
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (char& c : pool) c = kB64[gen() & 63];
  const auto t0 = Steady::now();
  int64_t bytes = 0;
  for (int64_t i = 0; bytes < (int64_t(5) << 30) + (int64_t(700) << 20); ++i) {
    auto f = std::make_shared<trevanta::AssetFrame>();
    const size_t at = (i * 1048573) % (pool.size() - 1048576);
    f->TraceToken = pool.substr(at, 1000000);
    bytes += 1000000;
    q.Send(std::move(f));
  }
  q.Close();
  consumer.join();
  ::close(fd);
  Check(st, "zip64 archive");
  std::printf("zip64: %.2f GiB of frame JSON into %s, %.2f GiB, in %.1f s\n",
              double(bytes) / (1 << 30), path.c_str(), double(fs::file_size(path)) / (1 << 30),
              Seconds(Steady::now() - t0));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = fs::temp_directory_path();
  int guests = 20000, perf = 100000;
  bool zip64 = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc)
      base = argv[++i];
    else if (a == "--guests" && i + 1 < argc)
      guests = std::atoi(argv[++i]);
    else if (a == "--perf" && i + 1 < argc)
      perf = std::atoi(argv[++i]);
    else if (a == "--zip64")
      zip64 = true;
    else
      Die("usage: export_bench [--dir DIR] [--guests N] [--perf N] [--zip64]");
  }
  const fs::path dir = base / ("export-bench-" + NewUUID().substr(0, 8));
  fs::create_directories(dir);
  if (zip64) {
    Zip64(dir);  // left for the caller's readers
    return 0;
  }

  sqlite::Options o;
  o.protector = std::make_shared<platform::FileKeyDataProtection>(dir / "db.key");
  std::unique_ptr<sqlite::DB> db = sqlite::DB::New((dir / "store").string(), o);
  Check(db->Open(Background()), "open store");
  Seed(*db, guests, perf);

  const Floors fl = MeasureFloors(*db);
  std::printf("floor paging: %lld frames in %.2f s (%.0f frames/s, %.1f MB/s of frame JSON)\n",
              (long long)fl.frames, fl.paging, fl.frames / fl.paging,
              fl.jsonBytes / 1e6 / fl.paging);
  std::printf("floor deflate: %.1f MB in %.2f s (%.1f MB/s) to %.1f MB\n", fl.jsonBytes / 1e6,
              fl.deflate, fl.jsonBytes / 1e6 / fl.deflate, fl.deflated / 1e6);

  auto exp = exporter::NewDefault();
  const std::string objects = (dir / "files").string();
  cloud::onboarding::kavet::service::api::Report msg;
  Check(exp->SetUpReportState(Background(), objects, *db, msg), "set up");
  reports::Report r;
  r.ID = NewUUID();
  r.ReportType = reports::kTypeFramesExport;
  r.ReportStatus = reports::kStatusInProgress;
  r.FramesExportTotalFrames = msg.frames_export_report_data().progress().total_frames();
  r.FramesExportDirPath = msg.frames_export_report_data().output_directory_path();
  Check(db->UpsertReport(Background(), r), "store report");

  const int64_t rss0 = benchrss::resetPeak();
  const double cpu0 = benchrss::cpuSeconds();
  const auto t0 = Steady::now();
  auto path = exp->GenerateFramesExportReport(Background(), *db, r, {});
  const double took = Seconds(Steady::now() - t0);
  const double cpu = benchrss::cpuSeconds() - cpu0;
  const int64_t peak = benchrss::statusKiB("VmHWM");
  if (!path) Die("export: " + path.error().Message());
  auto stored = db->GetReport(Background(), r.ID);
  if (!stored || stored->ReportStatus != reports::kStatusCompleted) Die("export not completed");

  // The frame JSON the archive holds, as its metadata counts it (after merging).
  int64_t written = 0;
  {
    const std::string cmd =
        "/usr/bin/python3 -c 'import zipfile,json,sys; print(json.loads("
        "zipfile.ZipFile(sys.argv[1]).read(\"metadata.json\"))"
        "[\"totalSizeBytes\"])' " +
        *path;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      if (std::fscanf(p, "%lld", reinterpret_cast<long long*>(&written)) != 1) written = 0;
      ::pclose(p);
    }
  }
  const double slower = std::max(fl.paging, fl.deflate);
  std::printf(
      "export: %d stored frames in %.2f s (%.0f frames/s, %.1f MB/s of frame JSON, "
      "cpu %.1f s); archive %.1f MB; peak RSS %.1f MB (%.1f MB before)\n",
      stored->FramesExportCompletedFrames, took, stored->FramesExportCompletedFrames / took,
      written / 1e6 / took, cpu, double(fs::file_size(*path)) / 1e6, peak / 1024.0, rss0 / 1024.0);
  std::printf("export / slower floor: %.2fx (target 1.5x); peak RSS target 300 MB\n",
              took / slower);
  // One progress write as the producer makes it once per page.
  {
    constexpr int kWrites = 20;
    const auto w0 = Steady::now();
    for (int i = 0; i < kWrites; ++i) {
      Check(db->UpdateReport(Background(), r.ID,
                             [i](reports::Report& rep) { rep.FramesExportCompletedFrames = i; }),
            "progress write");
    }
    std::printf("one progress write: %.1f ms (%d pages of %d)\n",
                Seconds(Steady::now() - w0) * 1000 / kWrites,
                (stored->FramesExportCompletedFrames + exporter::defaultExporterBatchSize - 1) /
                    exporter::defaultExporterBatchSize,
                exporter::defaultExporterBatchSize);
  }
  db->Close(Background());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
