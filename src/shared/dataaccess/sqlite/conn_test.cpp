/*
 * Tests the SQLite wrapper end to end against real database files in a temporary directory:
 * connection defaults, typed binding and reading by column name, the stored time forms, nested
 * transactions, statement errors, the encryption write hook, SQL logging through the log adapter,
 * and the pool's writer and reader leases. Each Conn test opens its own file through OpenConn, so
 * tests share no state. The pool tests also run other threads, which wait on the writer or hold
 * read transactions open while the main thread writes.
 */
#include "shared/dataaccess/sqlite/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "shared/dataaccess/model/keyset.h"
#include "shared/dataaccess/sqlite/testutil_test.h"

namespace kavet::sqlite {
namespace {

using testing::Recorder;
using testing::TempDir;

// Opens t.db in the directory with default ConnSettings, so WAL mode, a 60000 ms busy timeout and
// foreign keys on, which the first test checks.
std::unique_ptr<Conn> OpenConn(const TempDir& dir, LogAdapter log = {}) {
  auto c = Conn::Open((dir.path() / "t.db").string(), ConnSettings{}, std::move(log));
  EXPECT_TRUE(c) << c.error().Message();
  return std::move(*c);
}

TEST(ConnTest, SettingsOfEveryConnection) {
  TempDir dir;
  auto c = OpenConn(dir);
  auto fk = c->QueryRow("PRAGMA foreign_keys");
  ASSERT_TRUE(fk && *fk);
  EXPECT_EQ((*fk)->Int64("foreign_keys"), 1);
  auto jm = c->QueryRow("PRAGMA journal_mode");
  EXPECT_EQ((*jm)->Text("journal_mode"), "wal");
  auto bt = c->QueryRow("PRAGMA busy_timeout");
  EXPECT_EQ((*bt)->Int64("timeout"), 60000);
}

TEST(ConnTest, BindingAndReadingByName) {
  TempDir dir;
  auto c = OpenConn(dir);
  // The declared types "datetime", "string", "BOOLEAN" and "int UNSIGNED" have no TEXT, CHAR, BLOB
  // or REAL part, so SQLite gives those columns numeric affinity; the checks on s and at below
  // rely on this.
  ASSERT_TRUE(c->ExecScript(
      "CREATE TABLE t (id TEXT PRIMARY KEY, opt TEXT, n INTEGER, b blob, at datetime, s string, "
      "flag BOOLEAN, d INTEGER, u int UNSIGNED);"));
  // 14:05:09.25 at offset +3600 s; the 250000000 ns fraction is written without trailing zeros as
  // ".25".
  const Time at = Time::FromDate(2026, 3, 1, 14, 5, 9, 250000000, 3600, "");
  std::optional<std::string> none;
  std::optional<std::string> some = "x";
  // Binds NULL from the empty optional, an empty blob from Bytes{}, 1 from true, 1500 from the
  // Duration and the uint32 widened to int64.
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", "a", none, int64_t{-5},
                      Bytes{}, at, "5", true, Duration(1500), uint32_t{3232235777u}));
  // Both nullptr and an empty optional<Time> bind NULL; the columns not named here stay NULL as
  // well.
  ASSERT_TRUE(c->Exec("INSERT INTO t (id, opt, b, at) VALUES (?, ?, ?, ?)", "b", some, nullptr,
                      std::optional<Time>()));

  auto rows = c->Query("SELECT * FROM t ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const Row& a = (*rows)[0];
  EXPECT_EQ(a.Text("id"), "a");
  EXPECT_FALSE(a.OptText("opt"));
  EXPECT_EQ(a.Int64("n"), -5);
  EXPECT_EQ(a.Type("b"), ColumnType::kBlob);  // an empty blob is not NULL
  EXPECT_TRUE(a.Blob("b").empty());
  EXPECT_TRUE(a.Bool("flag"));
  EXPECT_EQ(a.Dur("d"), Duration(1500));
  // 3232235777 is above INT32_MAX, so this shows the unsigned value was widened without a sign
  // wrap.
  EXPECT_EQ(a.Int64("u"), 3232235777);
  // A numeric-looking text in a column of numeric affinity comes back as an integer; the Scan
  // rules read it as its text.
  EXPECT_EQ(a.Type("s"), ColumnType::kInteger);
  EXPECT_EQ(a.Blob("s"), (Bytes{'5'}));
  EXPECT_EQ(a.Text("at"), "2026-03-01 14:05:09.25+01:00");
  Time back = a.TimeAt("at");
  // The text form keeps the offset, so the round trip gives back both the instant and the +01:00
  // offset.
  EXPECT_TRUE(back.Equal(at));
  EXPECT_EQ(back.OffsetSeconds(), 3600);

  const Row& b = (*rows)[1];
  EXPECT_EQ(*b.OptText("opt"), "x");
  EXPECT_TRUE(b.IsNull("b"));
  EXPECT_FALSE(b.OptTime("at"));
  EXPECT_FALSE(b.OptInt64("n"));
  // A name the row does not have reads like NULL.
  EXPECT_FALSE(b.Has("nope"));
  EXPECT_EQ(b.Type("nope"), ColumnType::kMissing);
  EXPECT_EQ(b.Text("nope"), "");
}

TEST(ConnTest, BothTimeFormsReadAsTheSameInstant) {
  struct Case {
    const char* text;
    int offset;
  };
  const Time want = Time::FromDate(2026, 3, 1, 13, 5, 9, 0, 0, "UTC");
  // Every case names 13:05:09 UTC; the +01:00 case writes it as 14:05:09 and keeps its offset,
  // while "Z" and no offset both give offset 0.
  for (Case c : std::vector<Case>{{"2026-03-01 13:05:09", 0},  // CURRENT_TIMESTAMP
                                  {"2026-03-01 14:05:09+01:00", 3600},
                                  {"2026-03-01T13:05:09Z", 0},
                                  {"2026-03-01 13:05:09.000000000+00:00", 0}}) {
    Time t = ParseStoreTime(c.text);
    EXPECT_TRUE(t.Equal(want)) << c.text << " -> " << t.String();
    EXPECT_EQ(t.OffsetSeconds(), c.offset) << c.text;
  }
  // A bare date reads as midnight.
  EXPECT_TRUE(ParseStoreTime("2026-03-01").Equal(Time::FromDate(2026, 3, 1, 0, 0, 0, 0)));
  EXPECT_TRUE(ParseStoreTime("garbage").IsZero());
  // A zero fraction is left out, dot included, and a negative offset is written as -05:00.
  EXPECT_EQ(FormatStoreTime(Time::FromDate(2026, 3, 1, 14, 5, 9, 0, -5 * 3600, "")),
            "2026-03-01 14:05:09-05:00");
}

TEST(ConnTest, SavepointsNest) {
  TempDir dir;
  auto c = OpenConn(dir);
  ASSERT_TRUE(c->ExecScript("CREATE TABLE t (v INTEGER);"));
  // Reads every stored v in ascending order, to check what each transaction left behind.
  auto values = [&] {
    std::vector<int64_t> out;
    auto r_rows = c->Query("SELECT v FROM t ORDER BY v");
    for (const Row& r : *r_rows) out.push_back(r.Int64("v"));
    return out;
  };
  // Depth goes 1, then 2 for a savepoint; the Rollback below undoes only the insert of 2 and
  // returns to depth 1.
  ASSERT_TRUE(c->Begin());
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(c->Begin());
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(c->Rollback());  // the savepoint only
  ASSERT_TRUE(c->Begin());
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (3)"));
  // Commit at depth 2 releases the savepoint into the outer transaction, as the depth check on the
  // next line shows.
  ASSERT_TRUE(c->Commit());
  EXPECT_EQ(c->TxDepth(), 1);
  ASSERT_TRUE(c->Commit());
  EXPECT_FALSE(c->InTransaction());
  EXPECT_EQ(values(), (std::vector<int64_t>{1, 3}));

  ASSERT_TRUE(c->Begin());
  ASSERT_TRUE(c->Begin());
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (4)"));
  ASSERT_TRUE(c->Commit());
  ASSERT_TRUE(c->Rollback());  // the outer level undoes the released savepoint too
  EXPECT_EQ(values(), (std::vector<int64_t>{1, 3}));
  // With no transaction open, Commit has nothing to end and fails.
  EXPECT_FALSE(c->Commit());
}

TEST(ConnTest, StatementErrors) {
  TempDir dir;
  auto c = OpenConn(dir);
  ASSERT_TRUE(c->ExecScript("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1);"));
  // The placeholder count is checked before running, so a missing argument fails with the
  // wrapper's own message rather than SQLite's.
  auto n = c->Exec("INSERT INTO t VALUES (?)");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "sql: expected 1 arguments, got 0");
  // Exec runs a single statement, so a second statement in the text fails; several statements go
  // through ExecScript.
  EXPECT_FALSE(c->Exec("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)"));
  auto bad = c->Exec("SELEC 1");
  ASSERT_FALSE(bad);
  // A syntax error reported by SQLite comes back typed as SqliteError.
  EXPECT_TRUE(Is<SqliteError>(bad.error()));
  auto changed = c->ExecChanges("UPDATE t SET v = v + 1");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1);
  // A query that matches no row still succeeds, with an empty optional.
  auto none = c->QueryRow("SELECT v FROM t WHERE v = 99");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ConnTest, EncryptedValuesGoThroughTheWriteHook) {
  TempDir dir;
  auto c = OpenConn(dir);
  ASSERT_TRUE(c->ExecScript("CREATE TABLE t (id INTEGER, v TEXT);"));
  auto prim = model::NewPrimitive(*model::NewKey());
  model::EncryptionSettings on{*prim, true};
  auto secret = model::EncryptedString::FromPlaintext("hunter2");
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (0, ?)", secret));  // no settings: plaintext
  c->SetEncryption(&on);
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (1, ?)", secret));
  // An empty encrypted value is also written as a blob and reads back empty.
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (2, ?)", model::EncryptedString()));
  auto rows = *c->Query("SELECT id, v, typeof(v) AS t FROM t ORDER BY id");
  EXPECT_EQ(rows[0].Text("v"), "hunter2");
  // A column declared TEXT still holds a blob.
  EXPECT_EQ(rows[1].Text("t"), "blob");
  model::EncryptedString stored = rows[1].Encrypted("v");
  EXPECT_EQ(stored.Raw().size(), 7u + 37u);
  EXPECT_EQ(*stored.String(on), "hunter2");
  EXPECT_EQ(rows[2].Text("t"), "blob");
  EXPECT_TRUE(rows[2].Encrypted("v").Empty());
  // A hook failure fails the statement and writes nothing.
  model::EncryptionSettings broken{nullptr, true};
  c->SetEncryption(&broken);
  auto st = c->Exec("INSERT INTO t VALUES (3, ?)", secret);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "encryption primitive not set");
  // Only the three earlier rows exist, so the failed insert wrote nothing.
  EXPECT_EQ((*c->QueryRow("SELECT count(*) AS n FROM t"))->Int64("n"), 3);
}

TEST(LogAdapterTest, FailedStatementsShowPlaceholdersNeverValues) {
  TempDir dir;
  Recorder rec;
  // At level kWarn only failures are logged.
  auto c = OpenConn(dir, LogAdapter(rec.Log(), LogAdapter::kWarn));
  ASSERT_TRUE(c->ExecScript("CREATE TABLE t (id TEXT UNIQUE, secret TEXT);"));
  ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (?, ?)", "k", "first-secret"));
  EXPECT_TRUE(rec.Records().empty());  // successes are not written at level 3

  // Repeats the id "k", which the UNIQUE column refuses with extended code 2067.
  auto st = c->Exec("INSERT INTO t VALUES (?, ?)", "k", "TopSecretValue");
  ASSERT_FALSE(st);
  const SqliteError* se = As<SqliteError>(st.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->ExtendedCode(), kSqliteConstraintUnique);
  EXPECT_EQ(st.error().Message(), "UNIQUE constraint failed: t.id");

  auto recs = rec.Records();
  ASSERT_EQ(recs.size(), 1u);
  const testing::LogRecord& r = recs[0];
  EXPECT_EQ(r.name, kSQLLoggerName);
  EXPECT_EQ(r.level, LogLevel::kError);
  EXPECT_EQ(r.msg, "SQL Statement");
  EXPECT_EQ(r.error, "UNIQUE constraint failed: t.id");
  // The failure record carries four pairs in a fixed order.
  ASSERT_EQ(r.pairs.size(), 4u);
  EXPECT_EQ(r.pairs[0].key, "sql");
  EXPECT_EQ(r.pairs[1].key, "bound values");
  EXPECT_EQ(r.pairs[2].key, "rows affected");
  EXPECT_EQ(r.pairs[3].key, "elapsed");
  EXPECT_EQ(r.Value("sql"), "INSERT INTO t VALUES (?, ?)");
  // Only the number of bound values is logged, never the values themselves.
  EXPECT_EQ(r.Value("bound values"), "2");
  EXPECT_FALSE(r.Value("elapsed").empty());
  // Scans every string pair for the refused secret, whatever its key.
  for (const auto& p : r.pairs) {
    if (auto* s = std::get_if<std::string>(&p.value)) {
      EXPECT_EQ(s->find("TopSecretValue"), std::string::npos) << p.key;
    }
  }

  rec.Clear();
  ASSERT_TRUE(c->QueryRow("SELECT * FROM t WHERE id = ?", "none"));
  EXPECT_TRUE(rec.Records().empty());  // a query that finds no row is no failure

  // LogMode gives a copy; only the copy writes successes.
  LogAdapter base(rec.Log(), LogAdapter::kWarn);
  // verbose also logs successful statements at info level; base keeps kWarn.
  LogAdapter verbose = base.LogMode(LogAdapter::kInfo);
  EXPECT_EQ(base.Level(), LogAdapter::kWarn);
  c->SetLog(verbose);
  ASSERT_TRUE(c->Exec("UPDATE t SET secret = ?", "x"));
  auto done = rec.WithMessage("SQL Statement Completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].level, LogLevel::kInfo);
  // t holds one row, so the update changes 1 row.
  EXPECT_EQ(done[0].Value("rows affected"), "1");
  rec.Clear();
  c->SetLog(base);
  ASSERT_TRUE(c->Exec("UPDATE t SET secret = ?", "y"));
  EXPECT_TRUE(rec.Records().empty());
}

TEST(LogAdapterTest, LevelsAndPrefixes) {
  Recorder rec;
  struct Case {
    int level;
    size_t want;
  };
  // Each case pairs a level with the number of records expected; every level from 1 to 4 adds one
  // record.
  for (Case c : std::vector<Case>{{1, 0}, {2, 1}, {3, 2}, {4, 3}}) {
    rec.Clear();
    LogAdapter a(rec.Log(), c.level);
    a.Info("i %d", 1);
    a.Warn("w %s", "x");
    a.Error("e %q", "y");
    // A Trace whose error wraps ErrRecordNotFound never leaves a record at any level, since the
    // loop below accepts only the three message records.
    a.Trace(
        std::chrono::steady_clock::now(),
        [] {
          return TraceInfo{"SELECT 1", 0, 0};
        },
        Errorf("db.Load: %w", ErrRecordNotFound()));
    auto recs = rec.Records();
    ASSERT_EQ(recs.size(), c.want) << c.level;
    for (const auto& r : recs) {
      // The "[E]" message is still written as an info record.
      if (r.msg == "[I] i 1")
        EXPECT_EQ(r.level, LogLevel::kInfo);
      else if (r.msg == "[W] w x")
        EXPECT_EQ(r.level, LogLevel::kWarning);
      else if (r.msg == "[E] e \"y\"")
        EXPECT_EQ(r.level, LogLevel::kInfo);  // not an error record
      else
        ADD_FAILURE() << r.msg;
    }
  }
}

TEST(PoolTest, OneWriterReadOnlyReaders) {
  TempDir dir;
  auto pool = Pool::Open((dir.path() / "p.db").string(), ConnSettings{}, LogAdapter());
  ASSERT_TRUE(pool) << pool.error().Message();
  {
    auto w = (*pool)->Writer();
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->ExecScript("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1);"));
    // The writer lease is tracked by owning thread, so a second request from the same thread fails
    // at once instead of waiting on itself.
    auto again = (*pool)->Writer();  // same thread: refused, not a deadlock
    ASSERT_FALSE(again);

    std::atomic<bool> got{false};
    std::thread other([&] {
      auto w2 = (*pool)->Writer();  // waits for the first lease
      got = w2.has_value();
    });
    // A timing check: after 20 ms the other thread is expected to be still waiting for the lease.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got);
    // Replacing the result destroys the held lease, which returns the writer and wakes the waiting
    // thread.
    w = Result<Pool::Lease>(Pool::Lease());  // releases
    other.join();
    EXPECT_TRUE(got);
  }
  auto r = (*pool)->Reader();
  ASSERT_TRUE(r);
  EXPECT_EQ((*(*r)->QueryRow("SELECT count(*) AS n FROM t"))->Int64("n"), 1);
  auto write = (*r)->Exec("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(write);
  // Readers are opened read-only, so SQLite refuses the insert.
  EXPECT_NE(write.error().Message().find("readonly"), std::string::npos) << write.error().Message();
  auto fk = (*r)->QueryRow("PRAGMA foreign_keys");
  // Readers get the same foreign-key setting as the writer.
  EXPECT_EQ((*fk)->Int64("foreign_keys"), 1);
  r = Result<Pool::Lease>(Pool::Lease());
  // Once the pool is closed, both Writer and Reader fail.
  ASSERT_TRUE((*pool)->Close());
  EXPECT_FALSE((*pool)->Writer());
  EXPECT_FALSE((*pool)->Reader());
}

// Readers that always overlap never leave the log unused, so without a checkpoint that waits for
// them the log would only grow; it must stay near its emptying threshold instead.
TEST(PoolTest, LogStaysBoundedUnderSteadyReading) {
  TempDir dir;
  const std::string path = (dir.path() / "p.db").string();
  auto pool = Pool::Open(path, ConnSettings{}, LogAdapter());
  ASSERT_TRUE(pool) << pool.error().Message();
  {
    auto w = (*pool)->Writer();
    ASSERT_TRUE((*w)->ExecScript("CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB);"));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // Three readers each keep a read transaction open for about 2 ms in a loop, so some reader is
  // almost always on an older snapshot.
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto r = (*pool)->Reader();
        if (!r) continue;
        (void)(*r)->ExecScript("BEGIN");
        (void)(*r)->QueryRow("SELECT count(*) AS n FROM t");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        (void)(*r)->ExecScript("COMMIT");
      }
    });
  }
  // About 8,000 log pages in all, twice the threshold at which the log is emptied; kept as it
  // is, the log would hold them all.
  const Bytes blob(64 << 10, 0x5a);
  for (int i = 0; i < 500; ++i) {
    // A fresh lease per insert makes each insert its own commit, so the commit hook runs 500
    // times.
    auto w = (*pool)->Writer();
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Exec("INSERT INTO t (b) VALUES (?)", blob));
  }
  stop = true;
  for (auto& t : readers) t.join();
  std::error_code ec;
  const auto wal = std::filesystem::file_size(path + "-wal", ec);
  ASSERT_FALSE(ec) << ec.message();
  // 4096 pages of 4 KiB come to 16 MiB at the emptying threshold; 28 MiB leaves headroom above it
  // but stays below the 32 MB written.
  EXPECT_LT(wal, 28u << 20) << "log of " << wal << " bytes after writing 32 MB";
  ASSERT_TRUE((*pool)->Close());
}

}  // namespace
}  // namespace kavet::sqlite
