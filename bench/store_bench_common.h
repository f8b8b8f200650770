// Shared set-up of the store benchmarks: a database on a temporary file, the disk's floors
// measured through the same writer connection, percentiles and failure exits.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/data_protection.h"
#include "shared/dataaccess/sqlite/db.h"

namespace kavet::storebench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Converts a steady_clock duration to fractional milliseconds, so 1,500 µs gives 1.5.
inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the vector by value so sorting leaves the caller's samples in their order; an empty set
// gives 0 rather than indexing.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank with rounding: for 101 values and p = 0.99 the index is 0.99 * 100 + 0.5 = 99.5,
  // truncated to 99; p = 1.0 always picks the last, the maximum.
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Prints the step name and the error text, or "unexpected result" when handed a successful status,
// then ends the process with exit code 1.
[[noreturn]] inline void Fail(const char* what, const Status& st) {
  std::fprintf(stderr, "%s: %s\n", what, st ? "unexpected result" : st.error().Message().c_str());
  std::exit(1);
}

// Every set-up step goes through this, so a failed step stops the benchmark instead of measuring a
// half-built database.
inline void Check(const char* what, const Status& st) {
  if (!st) Fail(what, st);
}

// Owns a fresh temporary directory holding the key file and the database; the destructor closes
// the database and then removes the whole directory, ignoring removal errors through the
// error_code.
struct Store {
  Store() {
    std::string tmpl = (fs::temp_directory_path() / "kavet-store-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer and returns that buffer, which is
    // copied into dir.
    dir = ::mkdtemp(tmpl.data());
    sqlite::Options o;
    o.protector = std::make_shared<platform::FileKeyDataProtection>(dir / "master.key");
    db = sqlite::DB::New((dir / "db").string(), o);
    Check("open", db->Open(Background()));
  }
  ~Store() {
    // Closed before the directory is removed so the database files are no longer held open when
    // they are deleted.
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
  // Measured from the connection's page-write counter divided by elapsed time.
  double pages_per_s = 0;  // log pages written per second in large transactions
};

// Pages the connection has written to the log since it opened.
inline int64_t LogPagesWritten(sqlite::Conn& c) {
  int cur = 0, hi = 0;
  // The reset flag is 0, so the counter keeps growing and a difference of two readings gives the
  // pages written between them; the high-water value is ignored.
  sqlite3_db_status(c.Handle(), SQLITE_DBSTATUS_CACHE_WRITE, &cur, &hi, 0);
  return cur;
}

// The disk's floors through the same writer connection.
inline Floors MeasureFloors(Store& s) {
  // The scratch table is created here and dropped at the end so the floors leave no rows in the
  // database being measured.
  Check("floor table", s.Script("CREATE TABLE bench_floor (id INTEGER PRIMARY KEY, v TEXT)"));
  Floors f;
  const std::string value(100, 'v');
  // Each insert is its own autocommit transaction, so inserts per second are commits per second;
  // the loop stops at 2,000 rows or 2 s, so 1,000 rows in 2 s gives 500.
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
    // The time limit is checked only between transactions, so a started 1,000-row transaction
    // always commits and the run can pass 2 s; rows are counted only after COMMIT.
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
  Check("pages", s.db->WithWriter([&](sqlite::Conn& c) -> Status {
    // A 4,000-byte blob per row, so 1,000 rows make each transaction write a large number of log
    // pages.
    const Bytes page(4000, 0x5a);
    const int64_t pages0 = LogPagesWritten(c);
    auto start = Clock::now();
    for (int t = 0; t < 20 && Clock::now() - start < std::chrono::seconds(2); ++t) {
      if (Status st = c.ExecScript("BEGIN"); !st) return st;
      for (int i = 0; i < 1000; ++i) {
        if (Status st = c.Exec("INSERT INTO bench_floor (v) VALUES (?)", page); !st) return st;
      }
      if (Status st = c.ExecScript("COMMIT"); !st) return st;
    }
    f.pages_per_s = static_cast<double>(LogPagesWritten(c) - pages0) /
                    std::chrono::duration<double>(Clock::now() - start).count();
    return Ok();
  }));
  Check("floor drop", s.Script("DROP TABLE bench_floor"));
  return f;
}

// Autocommit commits per second of commits that each write about `pages` log pages (one row
// with a blob of that many pages), through the writer connection: the floor for work whose
// commits are that large.
inline double CommitsPerSecondAt(Store& s, double pages) {
  Check("sized floor table",
        s.Script("CREATE TABLE bench_sized_floor (id INTEGER PRIMARY KEY, v BLOB)"));
  double rate = 0;
  // Sized so one row spans about `pages` pages: (pages - 1) * 4,000 + 100 bytes, so pages = 3
  // gives 8,100 bytes; the max keeps pages below 1 at a 100-byte row.
  const Bytes blob(static_cast<size_t>(std::max(0.0, pages - 1) * 4000) + 100, 0x5a);
  Check("sized floor", s.db->WithWriter([&](sqlite::Conn& c) -> Status {
    int n = 0;
    auto start = Clock::now();
    // Stops at 1,000 commits or 2 s, whichever comes first; rate is commits divided by the elapsed
    // seconds.
    while (n < 1000 && Clock::now() - start < std::chrono::seconds(2)) {
      if (Status st = c.Exec("INSERT INTO bench_sized_floor (v) VALUES (?)", blob); !st) return st;
      ++n;
    }
    rate = n / std::chrono::duration<double>(Clock::now() - start).count();
    return Ok();
  }));
  Check("sized floor drop", s.Script("DROP TABLE bench_sized_floor"));
  return rate;
}

}  // namespace kavet::storebench
