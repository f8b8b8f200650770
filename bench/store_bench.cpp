// Local store figures on a temporary database file, each printed beside the disk's own floors
// measured in the same run: autocommit commits per second and rows per second in 1,000-row
// transactions. Plain program; every scenario is bounded in time.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/data_protection.h"
#include "service/internal/collectionjobs/collectionjobs.h"
#include "service/internal/frames/frames.h"
#include "service/internal/servers/servers.h"
#include "shared/dataaccess/sqlite/db.h"

namespace kavet {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

[[noreturn]] void Fail(const char* what, const Status& st) {
  std::fprintf(stderr, "%s: %s\n", what, st ? "unexpected result" : st.error().Message().c_str());
  std::exit(1);
}

void Check(const char* what, const Status& st) {
  if (!st) Fail(what, st);
}

struct Store {
  Store() {
    std::string tmpl = (fs::temp_directory_path() / "kavet-store-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    sqlite::Options o;
    o.protector = std::make_shared<platform::FileKeyDataProtection>(dir / "master.key");
    db = sqlite::DB::New((dir / "db").string(), o);
    Check("open", db->Open(Background()));
  }
  ~Store() {
    db->Close(Background());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Status Script(const std::string& sql) {
    return db->WithWriter([&](sqlite::Conn& c) -> Status { return c.ExecScript(sql); });
  }
  fs::path dir;
  std::unique_ptr<sqlite::DB> db;
};

struct Floors {
  double commits_per_s = 0;
  double rows_per_s = 0;
};

// (1) The disk's floors through the same writer connection.
Floors MeasureFloors(Store& s) {
  Check("floor table", s.Script("CREATE TABLE bench_floor (id INTEGER PRIMARY KEY, v TEXT)"));
  Floors f;
  const std::string value(100, 'v');
  Check("autocommit", s.db->WithWriter([&](sqlite::Conn& c) -> Status {
    int n = 0;
    auto start = Clock::now();
    while (n < 2000 && Clock::now() - start < std::chrono::seconds(2)) {
      if (Status st = c.Exec("INSERT INTO bench_floor (v) VALUES (?)", value); !st) return st;
      ++n;
    }
    f.commits_per_s = n / std::chrono::duration<double>(Clock::now() - start).count();
    return Ok();
  }));
  Check("batched", s.db->WithWriter([&](sqlite::Conn& c) -> Status {
    int rows = 0;
    auto start = Clock::now();
    for (int t = 0; t < 50 && Clock::now() - start < std::chrono::seconds(2); ++t) {
      if (Status st = c.ExecScript("BEGIN"); !st) return st;
      for (int i = 0; i < 1000; ++i) {
        if (Status st = c.Exec("INSERT INTO bench_floor (v) VALUES (?)", value); !st) return st;
      }
      if (Status st = c.ExecScript("COMMIT"); !st) return st;
      rows += 1000;
    }
    f.rows_per_s = rows / std::chrono::duration<double>(Clock::now() - start).count();
    return Ok();
  }));
  Check("floor drop", s.Script("DROP TABLE bench_floor"));
  return f;
}

// (2) Opening a fresh database: all scripts, the key and the first encryption.
void BenchOpen(const Floors& fl) {
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    Store s;
    ms.push_back(Ms(Clock::now() - start));
  }
  std::printf("open fresh database: median %.1f ms, max %.1f ms (target < 500 ms; floor %.0f commits/s)\n",
              Percentile(ms, 0.5), Percentile(ms, 1.0), fl.commits_per_s);
}

// (3) Listing 10,000 servers page by page with every sort field in both directions.
void BenchListServers(const Floors& fl) {
  Store s;
  auto start = Clock::now();
  Check("seed servers",
        s.Script("BEGIN;"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                 "INSERT INTO servers (id, name, created_at, ip, ip_integer, source, "
                 "last_full_collection_attempt, status) "
                 "SELECT printf('srv-%06d', i), printf('server-%d', (i * 7919) % 10000), "
                 "'2026-01-01 10:00:00+00:00', printf('10.%d.%d.%d', i / 65536, (i / 256) % 256, i % 256), "
                 "167772160 + ((i * 104729) % 10000), 'Manual', "
                 "CASE WHEN i % 5 = 0 THEN NULL ELSE "
                 "printf('2026-02-%02d %02d:%02d:00+00:00', 1 + i % 28, i % 24, i % 60) END, "
                 "CASE i % 3 WHEN 0 THEN 'Scheduled' WHEN 1 THEN 'Error' ELSE 'MissingCredentials' END "
                 "FROM n;"
                 "COMMIT;"));
  std::printf("  (seeded 10,000 servers in %.0f ms)\n", Ms(Clock::now() - start));
  const char* fields[] = {servers::kSortName,       servers::kSortIP,
                          servers::kSortCredentialsName, servers::kSortLastRun,
                          servers::kSortOptOutScheduleName, servers::kSortStatus};
  std::vector<double> all;
  for (const char* field : fields) {
    for (bool desc : {false, true}) {
      servers::PagedQuery q;
      q.Order.Field = field;
      q.Order.Descending = desc;
      std::vector<double> ms;
      size_t rows = 0;
      auto deadline = Clock::now() + std::chrono::seconds(8);
      while (Clock::now() < deadline) {
        auto t0 = Clock::now();
        auto page = s.db->ListServers(Background(), 100, q);
        ms.push_back(Ms(Clock::now() - t0));
        if (!page) Fail("ListServers", page.error());
        rows += page->Items.size();
        if (!page->Cursors.Next) break;
        q.Cursor = page->Cursors.Next;
      }
      all.insert(all.end(), ms.begin(), ms.end());
      std::printf("list servers by %-18s %-4s: %zu pages, %zu rows, p50 %.2f ms, p95 %.2f ms a page\n",
                  field, desc ? "desc" : "asc", ms.size(), rows, Percentile(ms, 0.5),
                  Percentile(ms, 0.95));
    }
  }
  std::printf("list servers overall: p95 %.2f ms a page (target < 5 ms; floor %.0f rows/s)\n",
              Percentile(all, 0.95), fl.rows_per_s);
}

// Jobs spread over servers, frames spread over jobs; frames carry an empty payload.
void SeedJobsAndFrames(Store& s, int servers_n, int jobs, int frames, const char* frame_pending) {
  Check("seed jobs/frames",
        s.Script(Sprintf(
            "BEGIN;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
            "INSERT INTO servers (id, name, created_at, source, status) "
            "SELECT printf('srv-%%06d', i), printf('server-%%d', i), '2026-01-01 10:00:00+00:00', "
            "'Manual', 'Scheduled' FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
            "INSERT INTO collection_jobs (id, server_id, mode, collected_at) "
            "SELECT printf('job-%%07d', i), printf('srv-%%06d', 1 + i %% %d), "
            "CASE WHEN i %% 2 = 0 THEN 'Full' ELSE 'Performance' END, "
            "strftime('%%Y-%%m-%%d %%H:%%M:%%S+00:00', 1767261600 + i * 60, 'unixepoch') FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
            "INSERT INTO frames (id, collection_job_id, collected_at, type, frame, size_bytes, "
            "uploaded_at) "
            "SELECT printf('frm-%%08d', i), printf('job-%%07d', 1 + i %% %d), "
            "strftime('%%Y-%%m-%%d %%H:%%M:%%S+00:00', 1767261600 + i * 7, 'unixepoch'), "
            "CASE WHEN (1 + i %% %d) %% 2 = 0 THEN 'Guest' ELSE 'Performance' END, X'', 0, %s FROM n;"
            "COMMIT;",
            servers_n, jobs, servers_n, frames, jobs, jobs, frame_pending)));
}

// (4) Paging 100,000 pending frames the way the upload does: cursor after cursor.
void BenchPendingFrames(const Floors& fl) {
  Store s;
  constexpr int kFrames = 100000;
  constexpr int kPage = 100;
  auto start = Clock::now();
  SeedJobsAndFrames(s, 1000, 10000, kFrames, "NULL");
  std::printf("  (seeded 10,000 jobs and 100,000 frames in %.0f ms)\n", Ms(Clock::now() - start));
  std::vector<double> ms;
  std::optional<page::Cursor> cursor;
  size_t rows = 0;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    auto t0 = Clock::now();
    auto page = s.db->ListFramesPendingExport(Background(), kPage, cursor);
    ms.push_back(Ms(Clock::now() - t0));
    if (!page) Fail("ListFramesPendingExport", page.error());
    rows += page->Items.size();
    if (!page->Cursors.Next) break;
    cursor = page->Cursors.Next;
  }
  const size_t pages = ms.size();
  // The median of a few pages around each point, to keep one slow page from deciding.
  auto around = [&](double at) {
    size_t mid = static_cast<size_t>(at * static_cast<double>(pages));
    size_t lo = mid >= 5 ? mid - 5 : 0;
    size_t hi = std::min(pages, mid + 6);
    return Percentile(std::vector<double>(ms.begin() + static_cast<long>(lo),
                                          ms.begin() + static_cast<long>(hi)),
                      0.5);
  };
  const double at1 = around(0.01), at90 = around(0.90);
  std::printf("pending frames: %zu pages, %zu rows, p50 %.2f ms, p95 %.2f ms a page (floor %.0f rows/s)\n",
              pages, rows, Percentile(ms, 0.5), Percentile(ms, 0.95), fl.rows_per_s);
  std::printf("pending frame paging ratio %.2f (page at 90 %% %.2f ms / page at 1 %% %.2f ms; target <= 3)\n",
              at1 > 0 ? at90 / at1 : 0, at90, at1);
}

// (5) Retention over many jobs and frames (scaled down from 100,000 / 500,000).
void BenchRetention(const Floors& fl, int jobs, int frames) {
  Store s;
  auto start = Clock::now();
  SeedJobsAndFrames(s, 500, jobs, frames,
                    "CASE WHEN i % 3 = 0 THEN NULL ELSE '2026-03-01 10:00:00+00:00' END");
  std::printf("  (seeded %d jobs and %d frames in %.0f ms)\n", jobs, frames, Ms(Clock::now() - start));
  auto count = [&](const char* table) -> int64_t {
    int64_t n = -1;
    Check("count", s.db->WithReader([&](sqlite::Conn& c) -> Status {
      auto row = c.QueryRow(Sprintf("SELECT count(*) AS n FROM %s", table));
      if (!row) return row.error();
      if (*row) n = (**row).Int64("n");
      return Ok();
    }));
    return n;
  };
  auto step = [&](const char* name, const std::function<Status()>& fn) {
    const int64_t jobs0 = count("collection_jobs"), frames0 = count("frames");
    auto t0 = Clock::now();
    Check(name, fn());
    const double took = Ms(Clock::now() - t0);
    std::printf("retention %-44s %8.1f ms, -%lld jobs, -%lld frames (target < 2000 ms; floor %.0f "
                "commits/s)\n",
                name, took, static_cast<long long>(jobs0 - count("collection_jobs")),
                static_cast<long long>(frames0 - count("frames")), fl.commits_per_s);
  };
  const Context& ctx = Background();
  step("DeleteNonPendingFrames(Full, Guest, 5)", [&] {
    return s.db->DeleteNonPendingFrames(ctx, collectionjobs::kModeFull, {frames::kTypeGuest}, 5);
  });
  step("DeleteOldCollectionsWithoutFrames(Perf, 5)", [&] {
    return s.db->DeleteOldCollectionsWithoutFrames(ctx, collectionjobs::kModePerformance, 5);
  });
  step("DeleteOldCollections(Full, 5)",
       [&] { return s.db->DeleteOldCollections(ctx, collectionjobs::kModeFull, 5); });
  step("DeleteOldFrames(Performance, deadline)", [&] {
    return s.db->DeleteOldFrames(ctx, frames::kTypePerformance, Time::FromUnix(1767261600 + 3600L * 24 * 3));
  });
}

}  // namespace
}  // namespace kavet

int main(int argc, char** argv) {
  using namespace kavet;
  // Optional scale for retention: jobs and frames (defaults scaled down to stay bounded).
  int jobs = argc > 1 ? std::atoi(argv[1]) : 20000;
  int frames = argc > 2 ? std::atoi(argv[2]) : 100000;
  Floors fl;
  {
    Store s;
    fl = MeasureFloors(s);
  }
  std::printf("floor: %.0f autocommit commits/s, %.0f rows/s in 1,000-row transactions\n",
              fl.commits_per_s, fl.rows_per_s);
  BenchOpen(fl);
  BenchListServers(fl);
  BenchPendingFrames(fl);
  BenchRetention(fl, jobs, frames);
  std::printf("not measured here: guest collection save (see store2_bench), vCenter inventory, "
              "guest queue result batch, 30 writers / 10 readers\n");
  return 0;
}
