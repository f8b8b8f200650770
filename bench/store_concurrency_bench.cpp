// Concurrency of the local store on a temporary database file: 30 writer threads (result
// batches, upload status updates, now and then a retention round) and 10 reader threads (server
// pages, pending-frame pages, server counts, collection-store reads) through one DB object for a
// duration (default 60 s; the first argument overrides it in seconds). Prints operations per
// second, write and read latencies (a write's includes its wait for the writer connection),
// errors with SQLITE_BUSY / SQLITE_LOCKED counted apart, the WAL file size, and the slowest
// statements, each beside the disk's floors. Plain program; bounded in time.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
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

// The four mutable settings are overwritten from arguments 2 to 5 in main before any thread
// starts.
int kWriters = 30;
int kReaders = 10;
int kReaderPauseMs = 0;      // a reader's pause between calls
int kCheckpointEveryMs = 0;  // a forced WAL checkpoint through the writer this often; 0: none
// Seeded server ids run from srv-000001 to srv-001000; ServerID draws from the same range.
constexpr int kServers = 1000;
constexpr int kSeedJobs = 5000;
constexpr int kSeedFrames = 20000;
constexpr int kCollections = 5;
constexpr int kPDIsPerCollection = 10;
constexpr int kFeatures = 40;
// Passed to every retention step as the count to keep per server.
constexpr int kKeepPerServer = 5;
constexpr auto kRetentionEvery = std::chrono::seconds(10);

// One timed call.
struct Sample {
  // An index into Kind and kKindNames.
  int kind;
  double ms;
};

// Write kinds come first, so kWriteKinds is both the number of write kinds and the first read
// kind: a sample with kind < kWriteKinds counts as a write; kKinds sizes the name table.
enum Kind {
  kCreateJobs,
  kCreateFrames,
  kUpdateUpload,
  kRetention,
  kWriteKinds,
  kListServers = kWriteKinds,
  kPendingFrames,
  kCountServers,
  kLoadPDIs,
  kKinds,
};
// Names in the same order as Kind, used both for printing and as the error label.
const char* kKindNames[kKinds] = {
    "CreateCollectionJobs",    "CreateFrames",          "UpdateFramesUploadStatus",
    "retention step",          "ListServers",           "ListFramesPendingExport",
    "ServersCountByListQuery", "LoadAllParsedDataItems"};

// Errors of all threads: every one counted, SQLITE_BUSY and SQLITE_LOCKED apart, the first
// few texts kept.
struct Errors {
  // Counters are atomic so threads bump them without the mutex; only the text map needs mu.
  std::atomic<int64_t> total{0}, busy{0}, locked{0};
  std::mutex mu;
  std::map<std::string, int64_t> texts;

  void Record(const char* op, const Error& err) {
    ++total;
    // Only errors that are sqlite::SqliteError are sorted into BUSY and LOCKED by primary code;
    // every other error still raises total.
    if (const auto* se = As<sqlite::SqliteError>(err)) {
      if (se->PrimaryCode() == SQLITE_BUSY) ++busy;
      if (se->PrimaryCode() == SQLITE_LOCKED) ++locked;
    }
    std::lock_guard lock(mu);
    std::string key = std::string(op) + ": " + err.Message();
    // At most 20 distinct texts are kept; once full, only texts already present keep counting, and
    // new ones are dropped while total still rises.
    if (texts.size() < 20 || texts.count(key)) ++texts[key];
  }
};

// Every statement's time from the store's statement log, by statement text: count, total, max.
struct StatementTimes {
  struct Entry {
    int64_t count = 0;
    double total_ms = 0, max_ms = 0;
  };
  std::mutex mu;
  std::map<std::string, Entry> by_sql;

  void Record(std::string_view sql, double ms) {
    // Keys are the first 150 characters with newlines and tabs turned into spaces, so each prints
    // on one line; statements alike in those characters share one entry.
    std::string key(sql.substr(0, 150));
    std::replace(key.begin(), key.end(), '\n', ' ');
    std::replace(key.begin(), key.end(), '\t', ' ');
    std::lock_guard lock(mu);
    Entry& e = by_sql[key];
    ++e.count;
    e.total_ms += ms;
    e.max_ms = std::max(e.max_ms, ms);
  }
  void Print(size_t top) {
    // Copies the map and sorts the copy by total time, largest first.
    std::vector<std::pair<std::string, Entry>> v(by_sql.begin(), by_sql.end());
    std::sort(v.begin(), v.end(),
              [](const auto& a, const auto& b) { return a.second.total_ms > b.second.total_ms; });
    std::printf("statements by total time (top %zu of %zu):\n", std::min(top, v.size()), v.size());
    for (size_t i = 0; i < v.size() && i < top; ++i) {
      const Entry& e = v[i].second;
      // Every entry was created by Record with count at least 1, so the mean's division never
      // divides by zero.
      std::printf("  %8.0f ms total, %6lld x, mean %6.2f, max %7.1f ms: %s\n", e.total_ms,
                  static_cast<long long>(e.count), e.total_ms / static_cast<double>(e.count),
                  e.max_ms, v[i].first.c_str());
    }
  }
};

// Frame ids waiting for the upload to mark them; filled by new frames and pending-frame pages.
struct PendingIDs {
  std::mutex mu;
  std::deque<std::string> ids;
  // Push drops ids once 20,000 are queued, which bounds the queue when frames are produced faster
  // than they are marked.
  static constexpr size_t kMax = 20000;

  void Push(std::string id) {
    std::lock_guard lock(mu);
    if (ids.size() < kMax) ids.push_back(std::move(id));
  }
  // Removes up to n ids from the front, oldest first; returns fewer, or none, when the queue is
  // short.
  std::vector<std::string> Take(size_t n) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    while (!ids.empty() && out.size() < n) {
      out.push_back(std::move(ids.front()));
      ids.pop_front();
    }
    return out;
  }
};

// Thirty performance samples 20 s apart from a fixed start time; utilization values run from 0 to
// 99.99 via rng() % 10000 / 100.
std::shared_ptr<trevanta::AssetFrame> SmallFrame(std::mt19937& rng) {
  auto f = std::make_shared<trevanta::AssetFrame>();
  auto& samples = f->PerformanceSamples.emplace();
  for (int i = 0; i < 30; ++i) {
    trevanta::PerformanceSample smp;
    smp.SampleTime = FormatRFC3339(Time::FromUnix(1767261600 + i * 20));
    smp.Cpu.emplace().UtilizedPercentage = rng() % 10000 / 100.0;
    smp.Memory.emplace().UtilizedPercentage = rng() % 10000 / 100.0;
    smp.Disk.emplace().AverageReadIops = static_cast<double>(rng() % 100000);
    samples.push_back(std::move(smp));
  }
  return f;
}

void Seed(sqlite::DB& db, Store& s) {
  Check("seed servers and frames",
        s.Script(Sprintf(
            "BEGIN;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
            "INSERT INTO servers (id, name, created_at, ip, ip_integer, source, status) "
            "SELECT printf('srv-%%06d', i), printf('server-%%d', i), '2026-01-01 10:00:00+00:00', "
            "printf('10.0.%%d.%%d', i / 256, i %% 256), 167772160 + i, 'Manual', "
            "CASE i %% 3 WHEN 0 THEN 'Scheduled' WHEN 1 THEN 'Error' ELSE 'MissingCredentials' "
            "END FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
            "INSERT INTO collection_jobs (id, server_id, mode, collected_at) "
            "SELECT printf('job-%%07d', i), printf('srv-%%06d', 1 + i %% %d), "
            "CASE WHEN i %% 2 = 0 THEN 'Full' ELSE 'Performance' END, "
            "strftime('%%Y-%%m-%%d %%H:%%M:%%S+00:00', 1767261600 + i * 60, 'unixepoch') FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
            "INSERT INTO frames (id, collection_job_id, collected_at, type, frame, size_bytes) "
            "SELECT printf('frm-%%08d', i), printf('job-%%07d', 1 + i %% %d), "
            "strftime('%%Y-%%m-%%d %%H:%%M:%%S+00:00', 1767261600 + i * 7, 'unixepoch'), "
            "CASE WHEN (1 + i %% %d) %% 2 = 0 THEN 'Guest' ELSE 'Performance' END, X'', 0 FROM n;"
            "COMMIT;",
            kServers, kSeedJobs, kServers, kSeedFrames, kSeedJobs, kSeedJobs)));
  // The bench URL parts are registered before the first NewMultiPartURL builds one.
  RegisterBenchURLs();
  // Five collections of one raw item and ten parsed items each: the 50 items the readers'
  // LoadAllParsedDataItems check expects.
  for (int c = 0; c < kCollections; ++c) {
    auto part = std::make_shared<BenchURL>();
    part->Host = Sprintf("guest-%d.example", c);
    dataitem::URLPtr url = asseturl::NewMultiPartURL(part);
    Check("seed collection",
          db.SaveCollection(
              Background(), url, collect::Config("SSH", part->Host),
              [&](dataaccess::CollectSink& sink) -> Status {
                auto rdi = dataitem::NewRawDataItem(url, dataitem::kGuestLinux, Bytes(4096, 'r'));
                auto es = sink.SaveRDI(Background(), *rdi);
                if (!es) return es.error();
                for (int i = 0; i < kPDIsPerCollection; ++i) {
                  auto pdi = dataitem::NewParsedDataItem(*rdi, "VM", BenchFeatures(kFeatures, i));
                  if (!pdi) return pdi.error();
                  if (Status st = (*es)->SavePDI(Background(), **pdi); !st) return st;
                }
                return Ok();
              }));
  }
}

// State common to all threads; retention_mu guards next_retention and retention_rounds, while
// deadline and db are set before the threads start.
struct Shared {
  sqlite::DB* db = nullptr;
  Clock::time_point deadline;
  Errors errors;
  PendingIDs pending;
  std::mutex retention_mu;
  Clock::time_point next_retention;
  int64_t retention_rounds = 0;
};

// Times one call; records its error.
template <class F>
void Timed(Shared& sh, std::vector<Sample>& out, int kind, F&& fn) {
  // The time covers the whole call, including any wait for the writer connection, and the sample
  // is kept whether or not the call failed.
  auto t0 = Clock::now();
  Status st = fn();
  out.push_back({kind, Ms(Clock::now() - t0)});
  if (!st) sh.errors.Record(kKindNames[kind], st.error());
}

std::string ServerID(std::mt19937& rng) {
  return Sprintf("srv-%06d", 1 + static_cast<int>(rng() % kServers));
}

void RetentionRound(Shared& sh, std::vector<Sample>& out) {
  const Context& ctx = Background();
  sqlite::DB& db = *sh.db;
  const Time now = Time::Now();
  // Six steps, each timed as its own kRetention sample, so that row counts steps, not rounds;
  // cut-offs are 720 h (30 days) for performance frames and 12 h for network frames.
  Timed(sh, out, kRetention, [&] {
    return db.DeleteOldFrames(ctx, frames::kTypePerformance, now.Add(-std::chrono::hours(720)));
  });
  Timed(sh, out, kRetention, [&] {
    return db.DeleteOldFrames(ctx, frames::kTypeNetwork, now.Add(-std::chrono::hours(12)));
  });
  Timed(sh, out, kRetention, [&] {
    return db.DeleteNonPendingFrames(ctx, collectionjobs::kModePerformance,
                                     {frames::kTypePerformance, frames::kTypeNetwork},
                                     kKeepPerServer);
  });
  Timed(sh, out, kRetention,
        [&] { return db.DeleteOldCollections(ctx, collectionjobs::kModeFull, kKeepPerServer); });
  Timed(sh, out, kRetention, [&] {
    return db.DeleteOldCollections(ctx, collectionjobs::kModeVCenterInventory, kKeepPerServer);
  });
  Timed(sh, out, kRetention, [&] {
    return db.DeleteOldCollectionsWithoutFrames(ctx, collectionjobs::kModePerformance,
                                                kKeepPerServer);
  });
}

// What the result writers, the upload and the cleanup write.
void Writer(Shared& sh, int id, std::vector<Sample>& out) {
  std::mt19937 rng(1000 + id);
  const Context& ctx = Background();
  while (Clock::now() < sh.deadline) {
    {
      // try_to_lock lets one writer check the schedule while the others skip it without blocking;
      // the next time is set before unlocking, so the round itself runs outside the lock and no
      // second writer starts one meanwhile.
      std::unique_lock lock(sh.retention_mu, std::try_to_lock);
      if (lock && Clock::now() >= sh.next_retention) {
        sh.next_retention = Clock::now() + kRetentionEvery;
        ++sh.retention_rounds;
        lock.unlock();
        RetentionRound(sh, out);
        // A retention round takes this iteration's place; the writer then loops back to the
        // deadline check.
        continue;
      }
    }
    const unsigned r = rng() % 100;
    // 40% of iterations mark up to 100 queued frames; with an empty queue they fall through to a
    // result batch instead.
    if (r < 40) {
      auto ids = sh.pending.Take(100);
      if (!ids.empty()) {
        Timed(sh, out, kUpdateUpload, [&] {
          return sh.db->UpdateFramesUploadStatus(ctx, ids, Time::Now(), Error(), false);
        });
        continue;
      }
    }
    // A result batch: 1-3 jobs, then 1-2 frames for each.
    const int njobs = 1 + static_cast<int>(rng() % 3);
    std::vector<collectionjobs::Job> jobs;
    std::vector<frames::Frame> fl;
    for (int j = 0; j < njobs; ++j) {
      collectionjobs::Job job;
      job.ID = NewUUID();
      job.AssetID = ServerID(rng);
      const bool perf = rng() % 5 != 0;
      job.Mode = perf ? collectionjobs::kModePerformance : collectionjobs::kModeFull;
      job.Duration = std::chrono::milliseconds(800 + rng() % 400);
      job.CollectedAt = Time::Now();
      const int nframes = 1 + static_cast<int>(rng() % 2);
      for (int k = 0; k < nframes; ++k) {
        frames::Frame f;
        f.ID = NewUUID();
        f.CollectionJobID = job.ID;
        f.CollectedAt = job.CollectedAt;
        f.Type = perf ? frames::kTypePerformance : frames::kTypeGuest;
        f.Frame = SmallFrame(rng);
        fl.push_back(std::move(f));
      }
      jobs.push_back(std::move(job));
    }
    // Frames carry their job's ID, so the jobs are written in a separate call before the frames.
    Timed(sh, out, kCreateJobs, [&] { return sh.db->CreateCollectionJobs(ctx, jobs); });
    Timed(sh, out, kCreateFrames, [&] { return sh.db->CreateFrames(ctx, fl); });
    // The new frame ids feed the upload updates of later writer iterations.
    for (const frames::Frame& f : fl) sh.pending.Push(f.ID);
  }
}

// What the API and the upload read.
void Reader(Shared& sh, int id, std::vector<Sample>& out) {
  // Seeds differ from the writers' (1000 + id), so each thread draws its own repeatable sequence.
  std::mt19937 rng(2000 + id);
  const Context& ctx = Background();
  servers::PagedQuery list;
  int list_pages = 0;
  std::optional<page::Cursor> frame_cursor;
  while (Clock::now() < sh.deadline) {
    if (kReaderPauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kReaderPauseMs));
    const unsigned r = rng() % 100;
    // 40% server pages, 30% pending-frame pages, 20% server counts, 10% collection-store reads.
    if (r < 40) {
      // A new sort field and direction is drawn only when a paging sequence starts.
      if (list_pages == 0) {
        list = servers::PagedQuery();
        list.Order.Field = kServerSortFields[rng() % std::size(kServerSortFields)];
        list.Order.Descending = rng() % 2 == 0;
      }
      Timed(sh, out, kListServers, [&]() -> Status {
        auto page = sh.db->ListServers(ctx, 100, list);
        if (!page) return page.error();
        list.Cursor = page->Cursors.Next;
        // Counts pages in the sequence: 0, 1, 2, 3, 4, then back to 0, so one sort is followed for
        // at most five pages, and a page with no next cursor also restarts it.
        list_pages = (list.Cursor && list_pages < 4) ? list_pages + 1 : 0;
        return Ok();
      });
    } else if (r < 70) {
      Timed(sh, out, kPendingFrames, [&]() -> Status {
        auto page = sh.db->ListFramesPendingExport(ctx, 100, frame_cursor);
        if (!page) return page.error();
        // Pending frames found here are queued for the writers' upload updates, alongside those
        // queued by the writers themselves.
        for (const frames::Frame& f : page->Items) sh.pending.Push(f.ID);
        // The cursor persists between calls, so each reader walks the pending list page by page.
        frame_cursor = page->Cursors.Next;
        return Ok();
      });
    } else if (r < 90) {
      Timed(sh, out, kCountServers, [&]() -> Status {
        servers::PagedQuery q;
        q.TextSearch = Sprintf("server-%d", 1 + rng() % 99);
        auto n = sh.db->ServersCountByListQuery(ctx, q);
        if (!n) return n.error();
        return Ok();
      });
    } else {
      Timed(sh, out, kLoadPDIs, [&]() -> Status {
        int64_t items = 0;
        Status st = sh.db->LoadAllParsedDataItems(
            ctx, [&](const dataitem::ParsedDataItemPtr&) { ++items; });
        // A successful read that does not return the 50 seeded items is recorded as an error.
        if (st && items != kCollections * kPDIsPerCollection) return NewError("wrong item count");
        return st;
      });
    }
  }
}

int64_t FileSize(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  // A missing file, such as a WAL not yet created, counts as 0 bytes.
  return ec ? 0 : static_cast<int64_t>(n);
}

// Rate is calls over the whole run; Percentile at 1.0 is the maximum.
void PrintLatencies(const char* what, const std::vector<double>& ms, double seconds) {
  std::printf("  %-26s %7zu calls %8.1f/s  p50 %7.2f  p99 %7.2f  max %8.2f ms\n", what, ms.size(),
              static_cast<double>(ms.size()) / seconds, Percentile(ms, 0.5), Percentile(ms, 0.99),
              Percentile(ms, 1.0));
}

void Run(const Floors& fl, int seconds) {
  StatementTimes stmts;  // outlives the store, which logs while closing
  Store s;
  // Reopened with a statement log that times every statement.
  s.db->Close(Background());
  sqlite::Options o;
  o.protector = std::make_shared<platform::FileKeyDataProtection>(s.dir / "master.key");
  o.sql_log_level = sqlite::LogAdapter::kInfo;
  o.log = [&stmts](std::string_view name, sqlite::LogLevel, const Error&, std::string_view,
                   std::span<const sqlite::LogPair> pairs) {
    // Only the SQL logger's entries are used; one lacking an sql or elapsed pair, or with an
    // unparsable elapsed duration, is skipped.
    if (name != sqlite::kSQLLoggerName) return;
    const std::string* sql = nullptr;
    const std::string* elapsed = nullptr;
    for (const auto& p : pairs) {
      if (p.key == "sql") sql = std::get_if<std::string>(&p.value);
      if (p.key == "elapsed") elapsed = std::get_if<std::string>(&p.value);
    }
    if (!sql || !elapsed) return;
    auto d = ParseDuration(*elapsed);
    if (!d) return;
    const double ms = std::chrono::duration<double, std::milli>(*d).count();
    stmts.Record(*sql, ms);
  };
  s.db = sqlite::DB::New((s.dir / "db").string(), o);
  Check("reopen", s.db->Open(Background()));
  // SQLite keeps the write-ahead log next to the database under its name plus "-wal".
  const fs::path wal = fs::path(s.db->Path()).string() + "-wal";

  auto start = Clock::now();
  // Seeding runs before the timed window starts at the reset below, though its statements are
  // logged into stmts too.
  Seed(*s.db, s);
  std::printf(
      "  (seeded %d servers, %d jobs, %d pending frames, %d collections of %d items in %.0f ms)\n",
      kServers, kSeedJobs, kSeedFrames, kCollections, kPDIsPerCollection, Ms(Clock::now() - start));

  Shared sh;
  sh.db = s.db.get();
  // The first retention round is due one interval after seeding, not at start.
  sh.next_retention = Clock::now() + kRetentionEvery;
  sh.deadline = Clock::now() + std::chrono::seconds(seconds);

  std::atomic<bool> done{false};
  int64_t wal_max = 0;
  // Samples the WAL size every 50 ms until done; wal_max is read only after the join.
  std::thread monitor([&] {
    while (!done.load()) {
      wal_max = std::max(wal_max, FileSize(wal));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Optional: a truncating checkpoint through the writer, waiting at most 200 ms for readers.
  std::vector<double> checkpoints;
  int64_t checkpoints_busy = 0;
  std::thread checkpointer([&] {
    // With kCheckpointEveryMs at 0 the loop never runs and the thread ends at once.
    while (kCheckpointEveryMs > 0 && Clock::now() < sh.deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kCheckpointEveryMs));
      auto t0 = Clock::now();
      Status st = s.db->WithWriter([&](sqlite::Conn& c) -> Status {
        // The busy timeout is lowered to 200 ms just for the checkpoint and then set to 60,000 ms
        // whether or not the checkpoint succeeded.
        sqlite3_busy_timeout(c.Handle(), 200);
        auto row = c.QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
        sqlite3_busy_timeout(c.Handle(), 60000);
        if (!row) return row.error();
        // A nonzero busy column means the checkpoint could not complete.
        if (*row && (**row).Int64("busy") != 0) ++checkpoints_busy;
        return Ok();
      });
      checkpoints.push_back(Ms(Clock::now() - t0));
      if (!st) sh.errors.Record("wal_checkpoint", st.error());
    }
  });
  // One sample vector per thread, so recording needs no lock; writers use the first kWriters slots
  // and readers the rest.
  std::vector<std::vector<Sample>> samples(kWriters + kReaders);
  std::vector<std::thread> threads;
  start = Clock::now();
  for (int i = 0; i < kWriters; ++i) threads.emplace_back([&, i] { Writer(sh, i, samples[i]); });
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] { Reader(sh, i, samples[kWriters + i]); });
  }
  for (auto& t : threads) t.join();
  checkpointer.join();
  // The elapsed time is taken after every worker and the checkpointer have joined, and all rates
  // divide by it.
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  // Set only after the workers finish, so the monitor covers the whole run.
  done = true;
  monitor.join();
  const int64_t wal_end = FileSize(wal);

  std::vector<std::vector<double>> by_kind(kKinds);
  std::vector<double> writes, reads;
  for (const auto& v : samples) {
    for (const Sample& x : v) {
      by_kind[x.kind].push_back(x.ms);
      (x.kind < kWriteKinds ? writes : reads).push_back(x.ms);
    }
  }
  std::printf("concurrency: %d writers, %d readers, %.1f s, %lld retention rounds\n", kWriters,
              kReaders, took, static_cast<long long>(sh.retention_rounds));
  for (int k = 0; k < kKinds; ++k) PrintLatencies(kKindNames[k], by_kind[k], took);
  if (!checkpoints.empty()) {
    PrintLatencies("wal_checkpoint(TRUNCATE)", checkpoints, took);
    std::printf("  (%lld of them could not finish within 200 ms)\n",
                static_cast<long long>(checkpoints_busy));
  }
  std::printf("writes: %zu calls, %.0f ops/s (floor %.0f commits/s)\n", writes.size(),
              static_cast<double>(writes.size()) / took, fl.commits_per_s);
  std::printf(
      "write latency incl. writer wait: p50 %.2f ms, p99 %.2f ms, max %.2f ms (target max < "
      "1000 ms; floor %.2f ms a commit)\n",
      Percentile(writes, 0.5), Percentile(writes, 0.99), Percentile(writes, 1.0),
      fl.commits_per_s > 0 ? 1000.0 / fl.commits_per_s : 0.0);
  std::printf("reads: %zu calls, %.0f ops/s, p99 %.2f ms, max %.2f ms (floor %.0f rows/s)\n",
              reads.size(), static_cast<double>(reads.size()) / took, Percentile(reads, 0.99),
              Percentile(reads, 1.0), fl.rows_per_s);
  std::printf("errors: %lld, SQLITE_BUSY %lld (target 0), SQLITE_LOCKED %lld\n",
              static_cast<long long>(sh.errors.total.load()),
              static_cast<long long>(sh.errors.busy.load()),
              static_cast<long long>(sh.errors.locked.load()));
  for (const auto& [text, n] : sh.errors.texts)
    std::printf("  %lldx %s\n", static_cast<long long>(n), text.c_str());
  std::printf(
      "WAL file: %.1f MB at the end, %.1f MB at most (target: bounded, the log is emptied "
      "past 4,096 pages); database %.1f MB (floor %.0f commits/s)\n",
      static_cast<double>(wal_end) / 1e6, static_cast<double>(wal_max) / 1e6,
      static_cast<double>(FileSize(s.db->Path())) / 1e6, fl.commits_per_s);
  stmts.Print(40);
}

}  // namespace
}  // namespace kavet

int main(int argc, char** argv) {
  using namespace kavet;
  // atoi gives 0 for text that is not a number, which this treats like a non-positive value and
  // replaces with 60.
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (seconds <= 0) seconds = 60;
  // For a diagnosis: writer and reader threads, a reader's pause in ms, a forced WAL checkpoint
  // every N ms (arguments 2 to 5).
  if (argc > 2) kWriters = std::max(0, std::atoi(argv[2]));
  if (argc > 3) kReaders = std::max(0, std::atoi(argv[3]));
  if (argc > 4) kReaderPauseMs = std::max(0, std::atoi(argv[4]));
  if (argc > 5) kCheckpointEveryMs = std::max(0, std::atoi(argv[5]));
  Floors fl;
  {
    // Floors are measured on a separate store that is removed before Run, so the benchmark
    // database starts empty.
    Store s;
    fl = MeasureFloors(s);
  }
  std::printf("floor: %.0f autocommit commits/s, %.0f rows/s in 1,000-row transactions\n",
              fl.commits_per_s, fl.rows_per_s);
  Run(fl, seconds);
  return 0;
}
