// Local store figures on a temporary database file, each printed beside the disk's own floors
// measured in the same run: autocommit commits per second and rows per second in 1,000-row
// transactions. Plain program; every scenario is bounded in time.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include "base/uuid.h"
#include "cloud/trevanta/asset_frame.h"
#include "dataitem/dataitem.h"
#include "fitassessment/features/feature.h"
#include "service/internal/collectionjobs/collectionjobs.h"
#include "service/internal/frames/frames.h"
#include "service/internal/servers/servers.h"
#include "store_bench_common.h"
#include "store_bench_items.h"

namespace kavet {
namespace {

using namespace storebench;

// Opening a fresh database: all scripts, the key and the first encryption.
void BenchOpen(const Floors& fl) {
  // Each store is timed from construction only; its time is recorded before the scope ends, so the
  // destructor is left out of the figure.
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    Store s;
    ms.push_back(Ms(Clock::now() - start));
  }
  // Percentile 1.0 is the slowest of the five opens.
  std::printf(
      "open fresh database: median %.1f ms, max %.1f ms (target < 500 ms; floor %.0f commits/s)\n",
      Percentile(ms, 0.5), Percentile(ms, 1.0), fl.commits_per_s);
}

// Listing 10,000 servers page by page with every sort field in both directions.
void BenchListServers(const Floors& fl) {
  Store s;
  auto start = Clock::now();
  // One transaction seeds 10,000 rows. Names and ip_integer use i times a constant modulo 10,000,
  // so their order differs from id order. Every fifth server has a NULL
  // last_full_collection_attempt, and status cycles through three values, so each sort field meets
  // unordered data.
  Check("seed servers",
        s.Script(
            "BEGIN;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
            "INSERT INTO servers (id, name, created_at, ip, ip_integer, source, "
            "last_full_collection_attempt, status) "
            "SELECT printf('srv-%06d', i), printf('server-%d', (i * 7919) % 10000), "
            "'2026-01-01 10:00:00+00:00', printf('10.%d.%d.%d', i / 65536, (i / 256) % 256, i % "
            "256), "
            "167772160 + ((i * 104729) % 10000), 'Manual', "
            "CASE WHEN i % 5 = 0 THEN NULL ELSE "
            "printf('2026-02-%02d %02d:%02d:00+00:00', 1 + i % 28, i % 24, i % 60) END, "
            "CASE i % 3 WHEN 0 THEN 'Scheduled' WHEN 1 THEN 'Error' ELSE 'MissingCredentials' END "
            "FROM n;"
            "COMMIT;"));
  std::printf("  (seeded 10,000 servers in %.0f ms)\n", Ms(Clock::now() - start));
  std::vector<double> all;
  // Each field and direction starts with a fresh query and no cursor, then follows Next cursors at
  // 100 rows a page until the last page or the 8 s limit, timing every page on its own.
  for (const char* field : kServerSortFields) {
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
        // A page without a Next cursor is the last one.
        if (!page->Cursors.Next) break;
        q.Cursor = page->Cursors.Next;
      }
      // The all list gathers the page times of every field and direction for the overall p95.
      all.insert(all.end(), ms.begin(), ms.end());
      std::printf(
          "list servers by %-18s %-4s: %zu pages, %zu rows, p50 %.2f ms, p95 %.2f ms a page\n",
          field, desc ? "desc" : "asc", ms.size(), rows, Percentile(ms, 0.5), Percentile(ms, 0.95));
    }
  }
  std::printf("list servers overall: p95 %.2f ms a page (target < 5 ms; floor %.0f rows/s)\n",
              Percentile(all, 0.95), fl.rows_per_s);
}

// Jobs spread over servers, frames spread over jobs; frames carry an empty payload.
void SeedJobsAndFrames(Store& s, int servers_n, int jobs, int frames, const char* frame_pending) {
  // Sprintf takes servers_n, jobs, servers_n, frames, jobs, jobs and frame_pending, in that order.
  // Job i goes to server 1 + i % servers_n and frame i to job 1 + i % jobs; with 1,000 servers,
  // job 1 lands on srv-000002 and job 1000 on srv-000001. Even-numbered jobs are Full and their
  // frames Guest; the others are Performance. frame_pending is pasted in as the uploaded_at SQL
  // expression.
  Check(
      "seed jobs/frames",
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

// Paging 100,000 pending frames the way the upload does: cursor after cursor.
void BenchPendingFrames(const Floors& fl) {
  Store s;
  constexpr int kFrames = 100000;
  constexpr int kPage = 100;
  auto start = Clock::now();
  // 1,000 servers and 10,000 jobs give ten frames per job; "NULL" as uploaded_at leaves all
  // 100,000 frames pending.
  SeedJobsAndFrames(s, 1000, 10000, kFrames, "NULL");
  std::printf("  (seeded 10,000 jobs and 100,000 frames in %.0f ms)\n", Ms(Clock::now() - start));
  std::vector<double> ms;
  // An empty cursor asks for the first page.
  std::optional<page::Cursor> cursor;
  size_t rows = 0;
  // The run is capped at 30 s; a capped run reports fewer pages and rows.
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
    // The window holds up to eleven pages around mid, clipped at both ends: with 1,000 pages, 0.90
    // gives pages 895 to 905 and 0.01 gives pages 5 to 15.
    size_t mid = static_cast<size_t>(at * static_cast<double>(pages));
    size_t lo = mid >= 5 ? mid - 5 : 0;
    size_t hi = std::min(pages, mid + 6);
    return Percentile(
        std::vector<double>(ms.begin() + static_cast<long>(lo), ms.begin() + static_cast<long>(hi)),
        0.5);
  };
  // A ratio near 1 means a page deep in the export costs about as much as an early one; a zero
  // early median prints 0 instead of dividing.
  const double at1 = around(0.01), at90 = around(0.90);
  std::printf(
      "pending frames: %zu pages, %zu rows, p50 %.2f ms, p95 %.2f ms a page (floor %.0f rows/s)\n",
      pages, rows, Percentile(ms, 0.5), Percentile(ms, 0.95), fl.rows_per_s);
  std::printf(
      "pending frame paging ratio %.2f (page at 90 %% %.2f ms / page at 1 %% %.2f ms; target <= "
      "3)\n",
      at1 > 0 ? at90 / at1 : 0, at90, at1);
}

// A store as the service leaves it after 40 days: random ids, per server 8 % full jobs, 2 %
// inventory jobs and 90 % performance jobs (a fifth of them frameless), their frames written
// with them; older frames mostly uploaded, the last day's half pending.
constexpr int64_t kRetentionNow = 1767261600 + 40 * 86400;

// Jobs are dealt round the servers; the k-th job of a server (counting from k0) has the mode of
// k % 100.
void SeedRetention(Store& s, int servers_n, int jobs, int k0, int frames_per_job, int64_t from,
                   int64_t to) {
  // Arguments in order: servers_n, jobs, servers_n, k0, servers_n, k0, servers_n, from, to, from,
  // jobs, frames_per_job, to. INSERT OR IGNORE lets later calls reuse servers. Job i goes to
  // server 1 + i % servers_n at from + (to - from) * i / jobs; i / servers_n counts that server's
  // earlier jobs, so with 1,000 servers job 2,500 goes to srv-000501 with k = 2 (Full). (i + f) %
  // 100 sets each frame's state: pending below 2 (before the last day) or 50, uploaded 600 s later
  // below 97, else non-retriable 'rejected'. Dropping seed_jobs allows another call.
  Check(
      "seed retention",
      s.Script(Sprintf(
          "BEGIN;"
          "INSERT OR IGNORE INTO servers (id, name, created_at, source, status) "
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
          "SELECT printf('srv-%%06d', i), printf('server-%%d', i), '2026-01-01 10:00:00+00:00', "
          "'Manual', 'Scheduled' FROM n;"
          "CREATE TEMP TABLE seed_jobs AS "
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %d - 1) "
          "SELECT lower(hex(randomblob(16))) AS id, printf('srv-%%06d', 1 + i %% %d) AS server_id, "
          "CASE WHEN (%d + i / %d) %% 100 < 8 THEN 'Full' "
          "WHEN (%d + i / %d) %% 100 < 10 THEN 'VCenterInventory' "
          "ELSE 'Performance' END AS mode, %d + (%d - %d) * i / %d AS at, i FROM n;"
          "INSERT INTO collection_jobs (id, server_id, mode, collected_at) "
          "SELECT id, server_id, mode, strftime('%%Y-%%m-%%d %%H:%%M:%%S+00:00', at, 'unixepoch') "
          "FROM seed_jobs;"
          "INSERT INTO frames (id, collection_job_id, collected_at, type, frame, size_bytes, "
          "uploaded_at, upload_error, upload_error_retriable) "
          "WITH RECURSIVE k(f) AS (SELECT 1 UNION ALL SELECT f + 1 FROM k WHERE f < %d) "
          "SELECT lower(hex(randomblob(16))), j.id, strftime('%%Y-%%m-%%d %%H:%%M:%%S+00:00', "
          "j.at, "
          "'unixepoch'), CASE j.mode WHEN 'Full' THEN 'Guest' WHEN 'VCenterInventory' THEN "
          "'VCenterInventory' ELSE CASE WHEN k.f %% 3 = 0 THEN 'Network' ELSE 'Performance' END "
          "END, "
          "X'', 0, "
          "CASE WHEN (j.i + k.f) %% 100 < CASE WHEN j.at < %d - 86400 THEN 2 ELSE 50 END THEN NULL "
          "WHEN (j.i + k.f) %% 100 < 97 THEN strftime('%%Y-%%m-%%d %%H:%%M:%%S+00:00', j.at + 600, "
          "'unixepoch') ELSE NULL END, "
          "CASE WHEN (j.i + k.f) %% 100 >= 97 THEN 'rejected' END, "
          "CASE WHEN (j.i + k.f) %% 100 >= 97 THEN 0 END "
          "FROM seed_jobs j, k WHERE NOT (j.mode = 'Performance' AND j.i %% 5 = 0);"
          "DROP TABLE seed_jobs;"
          "COMMIT;",
          servers_n, jobs, servers_n, k0, servers_n, k0, servers_n, from, to, from, jobs,
          frames_per_job, to)));
}

int64_t CountRows(Store& s, const char* table) {
  // The value stays -1 if the query returns no row. The table name is pasted into the SQL, so
  // callers pass fixed names.
  int64_t n = -1;
  Check("count", s.db->WithReader([&](sqlite::Conn& c) -> Status {
    auto row = c.QueryRow(Sprintf("SELECT count(*) AS n FROM %s", table));
    if (!row) return row.error();
    if (*row) n = (**row).Int64("n");
    return Ok();
  }));
  return n;
}

// The six cleanup steps in the service's order with its default of 3 jobs kept per server.
void RetentionPass(Store& s, const Floors& fl, const char* pass, int64_t now) {
  const Context& ctx = Background();
  // Reads LogPagesWritten on the writer connection; each step uses the difference between two
  // readings.
  auto pages = [&] {
    int64_t n = 0;
    Check("log pages", s.db->WithWriter([&](sqlite::Conn& c) -> Status {
      n = LogPagesWritten(c);
      return Ok();
    }));
    return n;
  };
  // Each step beside the time the disk needs to write the log pages it changed.
  auto step = [&](const char* name, const std::function<Status()>& fn) {
    // Row and log-page counts are taken outside the timed call, so only fn is measured. The
    // printed floor is written pages over the disk's pages per second: 20,000 pages at 10,000
    // pages/s is 2,000 ms.
    const int64_t jobs0 = CountRows(s, "collection_jobs"), frames0 = CountRows(s, "frames");
    const int64_t pages0 = pages();
    auto t0 = Clock::now();
    Check(name, fn());
    const double took = Ms(Clock::now() - t0);
    const int64_t written = pages() - pages0;
    std::printf(
        "retention %-9s %-44s %7.1f ms, -%lld jobs, -%lld frames, %lld log pages (target < "
        "2000 ms; floor %.0f ms at %.0f pages/s)\n",
        pass, name, took, static_cast<long long>(jobs0 - CountRows(s, "collection_jobs")),
        static_cast<long long>(frames0 - CountRows(s, "frames")), static_cast<long long>(written),
        1000.0 * static_cast<double>(written) / fl.pages_per_s, fl.pages_per_s);
  };
  // 720 h is 30 days, a cutoff of now minus 2,592,000 s.
  step("DeleteOldFrames(Performance, 720 h)", [&] {
    return s.db->DeleteOldFrames(ctx, frames::kTypePerformance, Time::FromUnix(now - 720 * 3600));
  });
  step("DeleteOldFrames(Network, 12 h)", [&] {
    return s.db->DeleteOldFrames(ctx, frames::kTypeNetwork, Time::FromUnix(now - 12 * 3600));
  });
  step("DeleteNonPendingFrames(Performance, 3)", [&] {
    return s.db->DeleteNonPendingFrames(ctx, collectionjobs::kModePerformance,
                                        {frames::kTypePerformance, frames::kTypeNetwork}, 3);
  });
  step("DeleteOldCollections(Full, 3)",
       [&] { return s.db->DeleteOldCollections(ctx, collectionjobs::kModeFull, 3); });
  step("DeleteOldCollections(VCenterInventory, 3)",
       [&] { return s.db->DeleteOldCollections(ctx, collectionjobs::kModeVCenterInventory, 3); });
  step("DeleteOldCollectionsWithoutFrames(Perf, 3)", [&] {
    return s.db->DeleteOldCollectionsWithoutFrames(ctx, collectionjobs::kModePerformance, 3);
  });
}

// Retention over many jobs and frames: the first pass catches up on 40 days at once, the second
// is the hourly run after one more hour of results.
void BenchRetention(const Floors& fl, int jobs, int frames) {
  Store s;
  auto start = Clock::now();
  // With the defaults, 500,000 / 100,000 gives 5, seeded as 6 frames per framed job over 1,000
  // servers; the max calls keep both values at least 1.
  const int per_job = std::max(1, frames / std::max(1, jobs));
  const int servers_n = std::max(1, jobs / 100);
  SeedRetention(s, servers_n, jobs, 0, per_job + 1, kRetentionNow - 40 * 86400, kRetentionNow);
  std::printf("  (seeded %lld jobs and %lld frames in %.0f ms)\n",
              static_cast<long long>(CountRows(s, "collection_jobs")),
              static_cast<long long>(CountRows(s, "frames")), Ms(Clock::now() - start));
  RetentionPass(s, fl, "catch-up", kRetentionNow);
  // The hourly seed adds 2 jobs per server in the next hour with k0 = 10, so k is 10 or 11 and
  // every new job is Performance.
  SeedRetention(s, servers_n, 2 * servers_n, 10, per_job + 1, kRetentionNow, kRetentionNow + 3600);
  RetentionPass(s, fl, "hourly", kRetentionNow + 3600);
}

// ---------------------------------------------------------------------------------------------
// Saving collections and guest queue results.

// Commits and changed rows of the writer connection while it lives.
class WriteCounter {
 public:
  // The commit hook gets a pointer to commits_, so it must be removed before this object dies,
  // which the destructor does. The baselines for total changes and cache-write pages make Rows and
  // Pages report differences since construction.
  explicit WriteCounter(Store& s) : s_(s) {
    Check("commit hook", s_.db->WithWriter([&](sqlite::Conn& c) -> Status {
      sqlite3_commit_hook(c.Handle(), &WriteCounter::OnCommit, &commits_);
      rows0_ = sqlite3_total_changes64(c.Handle());
      int hi = 0;
      // A resetFlag of 0 leaves SQLite's counter running; only its current value is read.
      sqlite3_db_status(c.Handle(), SQLITE_DBSTATUS_CACHE_WRITE, &pages0_, &hi, 0);
      return Ok();
    }));
  }
  // The destructor uses the Store's writer again, so the Store must outlive every WriteCounter
  // made on it.
  ~WriteCounter() {
    (void)s_.db->WithWriter([&](sqlite::Conn& c) -> Status {
      sqlite3_commit_hook(c.Handle(), nullptr, nullptr);
      return Ok();
    });
  }
  // Counts commits on the writer connection only. sqlite3_commit_hook keeps one hook per
  // connection, so two live counters on one Store would not both count.
  int64_t Commits() const { return commits_; }
  // Pages the writer has written to the log (every commit writes each page it changed).
  int64_t Pages() {
    int cur = 0, hi = 0;
    Check("cache writes", s_.db->WithWriter([&](sqlite::Conn& c) -> Status {
      sqlite3_db_status(c.Handle(), SQLITE_DBSTATUS_CACHE_WRITE, &cur, &hi, 0);
      return Ok();
    }));
    return cur - pages0_;
  }
  int64_t Rows() {
    int64_t rows = 0;
    Check("total changes", s_.db->WithWriter([&](sqlite::Conn& c) -> Status {
      rows = sqlite3_total_changes64(c.Handle()) - rows0_;
      return Ok();
    }));
    return rows;
  }

 private:
  // Returning 0 lets the commit go ahead; a nonzero return would turn it into a rollback.
  static int OnCommit(void* arg) {
    ++*static_cast<int64_t*>(arg);
    return 0;
  }
  Store& s_;
  int64_t commits_ = 0;
  int64_t rows0_ = 0;
  int pages0_ = 0;
};

// One guest collection: a 2 MB raw item and 30 parsed items of 40 features.
void BenchGuestCollection(const Floors& fl) {
  RegisterBenchURLs();
  Store s;
  auto part = std::make_shared<BenchURL>();
  part->Host = "guest-1.example";
  const dataitem::URLPtr url = asseturl::NewMultiPartURL(part);
  const Bytes payload = RandomBytes(2 << 20, 1);
  std::vector<dataitem::FeatureOrErrorMap> maps;
  for (int i = 0; i < 30; ++i) maps.push_back(BenchFeatures(40, i));
  auto save = [&] {
    return s.db->SaveCollection(
        Background(), url, collect::Config("SSH", "guest-1"),
        [&](dataaccess::CollectSink& sink) -> Status {
          auto rdi = dataitem::NewRawDataItem(url, dataitem::kGuestLinux, payload);
          auto es = sink.SaveRDI(Background(), *rdi);
          if (!es) return es.error();
          for (const auto& m : maps) {
            auto pdi = dataitem::NewParsedDataItem(*rdi, dataitem::kPDTVM, m);
            if (!pdi) return pdi.error();
            if (Status st = (*es)->SavePDI(Background(), **pdi); !st) return st;
          }
          return Ok();
        });
  };
  std::vector<double> ms;
  int64_t commits = 0, rows = 0, pages = 0;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  // Runs up to 10 saves or 20 s. Each save gets a fresh WriteCounter, so commits, rows and pages
  // are per save, and the printed counts are the last save's.
  for (int i = 0; i < 10 && Clock::now() < deadline; ++i) {
    WriteCounter wc(s);
    auto t0 = Clock::now();
    Check("SaveCollection (guest)", save());
    ms.push_back(Ms(Clock::now() - t0));
    commits = wc.Commits();
    rows = wc.Rows();
    pages = wc.Pages();
  }
  std::printf(
      "save guest collection (2 MB raw item, 30 x 40 features): %zu saves, median %.1f ms, "
      "max %.1f ms, %lld commits, %lld rows and %lld log pages a save (target < 300 ms; "
      "floor %.0f commits/s, %.0f rows/s)\n",
      ms.size(), Percentile(ms, 0.5), Percentile(ms, 1.0), static_cast<long long>(commits),
      static_cast<long long>(rows), static_cast<long long>(pages), fl.commits_per_s, fl.rows_per_s);
}

// A vCenter inventory as its collector delivers it: the vCenter item, one item per host
// (linked from the vCenter) and one item per VM (linked from the vCenter and its host); each
// VM first asks for its item of the previous collection. Every item's extraction result is
// saved through its extraction sink: one parsed item each.
void BenchVCenterInventory(const Floors& fl, int vms) {
  constexpr int kHosts = 50;
  constexpr size_t kVMDataBytes = 8 << 10;  // compressed inventory and performance
  RegisterBenchURLs();
  Store s;
  auto vc = std::make_shared<BenchURL>();
  vc->Host = "vcenter-1.example";
  const dataitem::URLPtr vc_url = asseturl::NewMultiPartURL(vc);
  // Each host and VM URL is an object part joined under the vCenter URL.
  auto item_url = [&](const std::string& ref) -> dataitem::URLPtr {
    auto o = std::make_shared<BenchObjectURL>();
    o->MORefOrName = ref;
    return vc_url->Join(o);
  };
  std::vector<dataitem::URLPtr> host_urls, vm_urls;
  for (int h = 0; h < kHosts; ++h) host_urls.push_back(item_url(Sprintf("host-%d", h)));
  for (int v = 0; v < vms; ++v) vm_urls.push_back(item_url(Sprintf("vm-%d", v)));
  const Bytes vm_data = RandomBytes(kVMDataBytes, 2);
  const Bytes host_data = RandomBytes(4 << 10, 3);
  const dataitem::FeatureOrErrorMap vm_features = BenchFeatures(23, 0);
  const dataitem::FeatureOrErrorMap host_features = BenchFeatures(10, 0);

  // Both runs write to the same store and URLs, so run 2's previous-item queries find the items
  // saved by run 1.
  for (int run = 1; run <= 2; ++run) {
    WriteCounter wc(s);
    int saved = 0;
    bool stopped = false;
    double query_ms = 0, items_ms = 0;
    auto deadline = Clock::now() + std::chrono::seconds(90);
    auto t0 = Clock::now();
    Status st = s.db->SaveCollection(
        Background(), vc_url, collect::Config("VCenter", "vcenter-1"),
        [&](dataaccess::CollectSink& sink) -> Status {
          auto save_one = [&](const dataitem::RawDataItem& rdi,
                              const std::vector<dataitem::RawDataItemRelation>& rels,
                              const dataitem::FeatureOrErrorMap& fm) -> Status {
            auto es = sink.SaveRDI(Background(), rdi, rels);
            if (!es) return es.error();
            auto pdi = dataitem::NewParsedDataItem(rdi, "", fm);
            if (!pdi) return pdi.error();
            return (*es)->SavePDI(Background(), **pdi);
          };
          auto vci = dataitem::NewRawDataItem(vc_url, dataitem::kVCenterInfo, RandomBytes(2048, 4));
          if (Status e = save_one(*vci, {}, host_features); !e) return e;
          // Hosts are recreated in each run: VM v uses host v % 50, so the first 50 VMs create and
          // save the 50 hosts, each linked from the vCenter item.
          std::vector<dataitem::RawDataItemPtr> hosts(kHosts);
          for (int v = 0; v < vms; ++v) {
            // At the time limit the callback returns Ok, so SaveCollection still finishes with the
            // VMs saved so far, and stopped marks the output.
            if (Clock::now() > deadline) {
              stopped = true;
              items_ms = Ms(Clock::now() - t0);
              return Ok();
            }
            auto q0 = Clock::now();
            // The filter is a JSON fragment matching the VM's MORefOrName; the query's time is
            // added to query_ms.
            auto prev = sink.QueryPreviousCollectionRDIs(Background(),
                                                         Sprintf("\"MORefOrName\":\"vm-%d\"", v));
            query_ms += Ms(Clock::now() - q0);
            if (!prev) return prev.error();
            auto& host = hosts[static_cast<size_t>(v % kHosts)];
            if (!host) {
              host = dataitem::NewRawDataItem(host_urls[static_cast<size_t>(v % kHosts)],
                                              dataitem::kHostInfo, host_data);
              if (Status e = save_one(
                      *host, {dataitem::NewRawDataItemRelation(vci, host, dataitem::kVCenterOfESX)},
                      host_features);
                  !e)
                return e;
            }
            auto vm = dataitem::NewRawDataItem(vm_urls[static_cast<size_t>(v)],
                                               dataitem::kVSphereVMData, vm_data);
            if (Status e =
                    save_one(*vm,
                             {dataitem::NewRawDataItemRelation(vci, vm, dataitem::kVCenterOfVM),
                              dataitem::NewRawDataItemRelation(host, vm, dataitem::kESXOfVM)},
                             vm_features);
                !e)
              return e;
            ++saved;
          }
          // items_ms marks where item saving ended; took - items_ms is the time SaveCollection
          // spends after the callback, printed as closing.
          items_ms = Ms(Clock::now() - t0);
          return Ok();
        });
    const double took = Ms(Clock::now() - t0);
    Check("SaveCollection (vCenter)", st);
    const int64_t commits = wc.Commits(), rows = wc.Rows(), pages = wc.Pages();
    // This floor assumes every commit runs at the disk's autocommit rate: 10,000 commits at 500
    // commits/s is 20,000 ms.
    const double floor_ms = 1000.0 * static_cast<double>(commits) / fl.commits_per_s;
    // Zero commits gives 0 rather than dividing by zero.
    const double pages_a_commit =
        commits ? static_cast<double>(pages) / static_cast<double>(commits) : 0.0;
    // The same number of commits, each as large as this run's.
    const double sized_ms =
        1000.0 * static_cast<double>(commits) / CommitsPerSecondAt(s, pages_a_commit);
    std::printf(
        "save vCenter inventory run %d (%s): %d VMs%s, %.0f ms, %lld commits, %lld rows, "
        "%.0f commits/s, %.0f rows/s, %.1f log pages a commit; previous-item queries "
        "%.0f ms, closing (status, pruning) %.0f ms; floor %.0f ms = %lld commits / %.0f "
        "commits/s, ratio %.2f (target <= 1.5); floor for commits of %.1f log pages %.0f ms, "
        "ratio %.2f\n",
        run, run == 1 ? "no previous collection" : "previous collection present", saved,
        stopped ? " (stopped at the time limit)" : "", took, static_cast<long long>(commits),
        static_cast<long long>(rows), 1000.0 * static_cast<double>(commits) / took,
        1000.0 * static_cast<double>(rows) / took, pages_a_commit, query_ms, took - items_ms,
        floor_ms, static_cast<long long>(commits), fl.commits_per_s, took / floor_ms,
        pages_a_commit, sized_ms, took / sized_ms);
  }
}

// A performance frame's JSON of about `bytes` bytes: numbers-heavy samples.
std::shared_ptr<trevanta::AssetFrame> PerformanceFrame(size_t bytes, uint32_t seed) {
  // The seed fixes the sample values; the trace token and machine UUID are new on each call.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> pct(0, 100);
  std::uniform_real_distribution<double> rate(0, 1e9);
  auto f = std::make_shared<trevanta::AssetFrame>();
  f->CollectionType = "SOURCE_TYPE_GUEST_OS_SCAN";
  f->TraceToken = NewUUID();
  f->MachineDetails.emplace().Uuid = NewUUID();
  auto& samples = f->PerformanceSamples.emplace();
  size_t approx = 0;
  // Samples are 20 s apart, each counted as 300 bytes toward the size estimate. For 100 KB
  // (102,400 bytes) the loop stops after 342 samples, since 341 × 300 = 102,300 is still short.
  for (int64_t t = 1767261600; approx < bytes; t += 20) {
    trevanta::PerformanceSample smp;
    smp.Cpu.emplace().UtilizedPercentage = pct(rng);
    smp.Memory.emplace().UtilizedPercentage = pct(rng);
    auto& disk = smp.Disk.emplace();
    // Read and write IOPS each fall in 0 to 1,200, and the total is their sum.
    disk.AverageReadIops = pct(rng) * 12;
    disk.AverageWriteIops = pct(rng) * 12;
    disk.AverageIops = disk.AverageReadIops + disk.AverageWriteIops;
    auto& net = smp.Network.emplace();
    net.AverageEgressBps = rate(rng);
    net.AverageIngressBps = rate(rng);
    smp.SampleTime = FormatRFC3339(Time::FromUnix(t));
    samples.push_back(std::move(smp));
    approx += 300;
  }
  return f;
}

// One result batch of the guest queues: 10 jobs, then 20 frames of about 100 KB of JSON.
void BenchGuestResultBatch(const Floors& fl) {
  Store s;
  constexpr int kServers = 10;
  // The jobs below point at srv-000001 to srv-000010, so those servers are seeded first.
  Check("seed servers",
        s.Script(
            Sprintf("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
                    "INSERT INTO servers (id, name, created_at, source, status) "
                    "SELECT printf('srv-%%06d', i), printf('server-%%d', i), "
                    "'2026-01-01 10:00:00+00:00', 'Manual', 'Scheduled' FROM n",
                    kServers)));
  std::vector<std::shared_ptr<trevanta::AssetFrame>> bodies;
  // The 20 bodies are built once and shared by every batch; only ids and times change per batch.
  for (int i = 0; i < 20; ++i)
    bodies.push_back(PerformanceFrame(100 << 10, 10 + static_cast<uint32_t>(i)));
  std::vector<double> ms, jobs_ms, frames_ms;
  int64_t commits = 0, rows = 0;
  uint64_t frame_bytes = 0;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  // Runs up to 20 batches or 20 s. Each batch gets new UUIDs, ten Performance jobs on the ten
  // servers, and two frames per job (frame i goes to job i % 10).
  for (int b = 0; b < 20 && Clock::now() < deadline; ++b) {
    std::vector<collectionjobs::Job> jobs;
    std::vector<frames::Frame> list;
    for (int j = 0; j < 10; ++j) {
      collectionjobs::Job job;
      job.ID = NewUUID();
      job.AssetID = Sprintf("srv-%06d", 1 + j % kServers);
      job.Mode = collectionjobs::kModePerformance;
      job.Duration = std::chrono::seconds(3);
      job.CollectedAt = Time::Now();
      jobs.push_back(std::move(job));
    }
    for (int i = 0; i < 20; ++i) {
      frames::Frame f;
      f.ID = NewUUID();
      f.CollectionJobID = jobs[static_cast<size_t>(i % 10)].ID;
      f.CollectedAt = Time::Now();
      f.Type = frames::kTypePerformance;
      f.Frame = bodies[static_cast<size_t>(i)];
      list.push_back(std::move(f));
    }
    WriteCounter wc(s);
    auto t0 = Clock::now();
    // Jobs and frames are timed separately; the frames carry these jobs' ids.
    Check("CreateCollectionJobs", s.db->CreateCollectionJobs(Background(), jobs));
    auto t1 = Clock::now();
    Check("CreateFrames", s.db->CreateFrames(Background(), list));
    auto t2 = Clock::now();
    ms.push_back(Ms(t2 - t0));
    jobs_ms.push_back(Ms(t1 - t0));
    frames_ms.push_back(Ms(t2 - t1));
    commits = wc.Commits();
    rows = wc.Rows();
    // Reset per batch, so the printed size is that of the last batch.
    frame_bytes = 0;
    for (const auto& f : list) frame_bytes += f.SizeBytes;
  }
  std::printf(
      "guest queue result batch (10 jobs, 20 frames, %.0f KB of frame JSON): %zu batches, "
      "median %.1f ms (jobs %.1f ms, frames %.1f ms), max %.1f ms, %lld commits and %lld "
      "rows a batch (target < 100 ms; floor %.0f commits/s, %.0f rows/s)\n",
      static_cast<double>(frame_bytes) / 1024.0, ms.size(), Percentile(ms, 0.5),
      Percentile(jobs_ms, 0.5), Percentile(frames_ms, 0.5), Percentile(ms, 1.0),
      static_cast<long long>(commits), static_cast<long long>(rows), fl.commits_per_s,
      fl.rows_per_s);
}

}  // namespace
}  // namespace kavet

int main(int argc, char** argv) {
  using namespace kavet;
  // Optional scale for retention: jobs and frames.
  int jobs = argc > 1 ? std::atoi(argv[1]) : 100000;
  // atoi returns 0 for text that is not a number.
  int frames = argc > 2 ? std::atoi(argv[2]) : 500000;
  Floors fl;
  {
    // Floors are measured on their own store, which is destroyed before any scenario opens
    // another.
    Store s;
    fl = MeasureFloors(s);
  }
  std::printf(
      "floor: %.0f autocommit commits/s, %.0f rows/s in 1,000-row transactions, %.0f log "
      "pages/s in large transactions\n",
      fl.commits_per_s, fl.rows_per_s, fl.pages_per_s);
  // A third argument picks scenarios by name (open, list, pending, retention, guest, vcenter,
  // batch), for a diagnosis.
  const std::string only = argc > 3 ? argv[3] : "";
  // A scenario runs when its name appears anywhere in the argument, so "list,batch" runs both and
  // an empty argument runs all; scenarios always run in the order below.
  auto run = [&](const char* name) { return only.empty() || only.find(name) != std::string::npos; };
  if (run("open")) BenchOpen(fl);
  if (run("list")) BenchListServers(fl);
  if (run("pending")) BenchPendingFrames(fl);
  if (run("retention")) BenchRetention(fl, jobs, frames);
  if (run("guest")) BenchGuestCollection(fl);
  // 5,000 VMs are spread across the 50 hosts, and each run is capped at 90 s.
  if (run("vcenter")) BenchVCenterInventory(fl, 5000);
  if (run("batch")) BenchGuestResultBatch(fl);
  std::printf("30 writers / 10 readers: see store_concurrency_bench\n");
  return 0;
}
