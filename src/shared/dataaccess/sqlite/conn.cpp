/*
 * Wraps SQLite in three layers: Row holds a private copy of one result row, Stmt runs one prepared
 * statement and traces each execution once, and Conn owns a connection with helpers for single
 * statements, scripts and nested transactions. Pool owns one writer Conn, handed out under
 * writer_mu_, plus a stack of idle read-only Conns; a Lease returns either kind when it is
 * released or destroyed. Hooks installed on the writer bump two process-wide counters on row
 * changes and commits, and in WAL mode they also decide when to checkpoint.
 */
#include "shared/dataaccess/sqlite/conn.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace kavet::sqlite {

std::string FormatStoreTime(const Time& t) { return FormatLayout(t, kTimeLayout); }

// Tries each layout in order and returns the first that parses; text no layout accepts yields a
// default Time.
Time ParseStoreTime(std::string_view text) {
  static constexpr std::string_view kLayouts[] = {
      "2006-01-02 15:04:05.999999999-07:00",
      "2006-01-02T15:04:05.999999999-07:00",
      "2006-01-02 15:04:05.999999999",
      "2006-01-02T15:04:05.999999999",
      "2006-01-02 15:04:05",
      "2006-01-02T15:04:05",
      "2006-01-02 15:04",
      "2006-01-02T15:04",
      "2006-01-02",
  };
  // A trailing 'Z' is dropped so that UTC text also matches the layouts without a zone.
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  for (std::string_view layout : kLayouts) {
    if (auto t = ParseLayout(layout, text)) return *t;
  }
  return Time();
}

// ---------------------------------------------------------------------------------------------
// Row

Row::Row(Row&& o) noexcept : names_(std::move(o.names_)), values_(std::move(o.values_)) {
  // The source's values are cleared so that its destructor frees nothing this row now owns.
  o.values_.clear();
}

Row& Row::operator=(Row&& o) noexcept {
  if (this != &o) {
    // Values this row owned are freed before it takes over those of the other row.
    for (sqlite3_value* v : values_) sqlite3_value_free(v);
    names_ = std::move(o.names_);
    values_ = std::move(o.values_);
    o.values_.clear();
  }
  return *this;
}

Row::~Row() {
  for (sqlite3_value* v : values_) sqlite3_value_free(v);
}

// Linear search; with duplicate column names the first one wins, and -1 means the column is
// unknown.
int Row::Index(std::string_view column) const {
  if (!names_) return -1;
  for (size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == column) return static_cast<int>(i);
  }
  return -1;
}

sqlite3_value* Row::Value(std::string_view column) const {
  int i = Index(column);
  return i < 0 ? nullptr : values_[i];
}

// An unknown column gives kMissing, while a column holding SQL NULL gives kNull.
ColumnType Row::Type(std::string_view column) const {
  sqlite3_value* v = Value(column);
  if (!v) return ColumnType::kMissing;
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return ColumnType::kInteger;
    case SQLITE_FLOAT:
      return ColumnType::kFloat;
    case SQLITE_TEXT:
      return ColumnType::kText;
    case SQLITE_BLOB:
      return ColumnType::kBlob;
    default:
      return ColumnType::kNull;
  }
}

bool Row::IsNull(std::string_view column) const {
  ColumnType t = Type(column);
  return t == ColumnType::kNull || t == ColumnType::kMissing;
}

namespace {

// A missing column and SQL NULL both give an empty string. Blob bytes are copied as they are, and
// integers become their decimal text.
std::string ValueText(sqlite3_value* v) {
  if (!v) return "";
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      return "";
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_value_int64(v));
    case SQLITE_FLOAT:
      return Sprintf("%v", sqlite3_value_double(v));
    case SQLITE_BLOB: {
      const void* p = sqlite3_value_blob(v);
      int n = sqlite3_value_bytes(v);
      return p ? std::string(static_cast<const char*>(p), n) : std::string();
    }
    default: {
      const unsigned char* p = sqlite3_value_text(v);
      int n = sqlite3_value_bytes(v);
      return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
    }
  }
}

}  // namespace

std::string Row::Text(std::string_view column) const { return ValueText(Value(column)); }

std::optional<std::string> Row::OptText(std::string_view column) const {
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

// Missing columns read as 0; other types are converted by SQLite's own rules.
int64_t Row::Int64(std::string_view column) const {
  sqlite3_value* v = Value(column);
  return v ? sqlite3_value_int64(v) : 0;
}

std::optional<int64_t> Row::OptInt64(std::string_view column) const {
  if (IsNull(column)) return std::nullopt;
  return Int64(column);
}

double Row::Double(std::string_view column) const {
  sqlite3_value* v = Value(column);
  return v ? sqlite3_value_double(v) : 0;
}

bool Row::Bool(std::string_view column) const { return Int64(column) != 0; }

Duration Row::Dur(std::string_view column) const { return Duration(Int64(column)); }

std::optional<Duration> Row::OptDur(std::string_view column) const {
  if (IsNull(column)) return std::nullopt;
  return Dur(column);
}

// Goes through ValueText, so an integer column yields the bytes of its decimal text and NULL
// yields no bytes.
Bytes Row::Blob(std::string_view column) const {
  std::string s = ValueText(Value(column));
  return Bytes(s.begin(), s.end());
}

model::EncryptedString Row::Encrypted(std::string_view column) const {
  return model::EncryptedString::FromStored(Blob(column));
}

// Integers are Unix time and text is parsed with ParseStoreTime; any other type yields a default
// Time.
Time Row::TimeAt(std::string_view column) const {
  sqlite3_value* v = Value(column);
  if (!v) return Time();
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: {
      // Thirteen digits and more are taken as milliseconds.
      int64_t n = sqlite3_value_int64(v);
      // For example, 1'700'000'000 is read as seconds, while 1'700'000'000'000 is read as
      // milliseconds and scaled to nanoseconds.
      if (n > 1'000'000'000'000 || n < -1'000'000'000'000) {
        return Time::FromUnixNano(n * 1'000'000);
      }
      return Time::FromUnix(n, 0);
    }
    case SQLITE_TEXT:
      return ParseStoreTime(ValueText(v));
    default:
      return Time();
  }
}

std::optional<Time> Row::OptTime(std::string_view column) const {
  if (IsNull(column)) return std::nullopt;
  return TimeAt(column);
}

// ---------------------------------------------------------------------------------------------
// Stmt

Stmt::Stmt(Conn* conn, sqlite3_stmt* stmt, std::string sql)
    : conn_(conn), stmt_(stmt), sql_(std::move(sql)), start_(std::chrono::steady_clock::now()) {
  // Column names are read once and shared by every Row this statement produces, instead of being
  // copied into each.
  auto names = std::make_shared<std::vector<std::string>>();
  int n = sqlite3_column_count(stmt_);
  names->reserve(n);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    names->emplace_back(name ? name : "");
  }
  names_ = std::move(names);
}

Stmt::Stmt(Stmt&& o) noexcept
    : conn_(o.conn_),
      stmt_(o.stmt_),
      sql_(std::move(o.sql_)),
      names_(std::move(o.names_)),
      start_(o.start_),
      bound_(o.bound_),
      rows_(o.rows_),
      traced_(o.traced_) {
  // The source gives up its handle so that only one object ever finalizes it.
  o.stmt_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    sql_ = std::move(o.sql_);
    names_ = std::move(o.names_);
    start_ = o.start_;
    bound_ = o.bound_;
    rows_ = o.rows_;
    traced_ = o.traced_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

int Stmt::ParamCount() const { return sqlite3_bind_parameter_count(stmt_); }

// traced_ makes sure each execution is logged once, even when several exit paths call Finish.
void Stmt::Finish(const Error& err) {
  if (traced_) return;
  traced_ = true;
  conn_->Log().Trace(
      start_,
      [&] {
        return TraceInfo{sql_, bound_, rows_};
      },
      err);
}

// Resets the statement and drops earlier bindings so that it can be rerun. It also restarts the
// timer and counters that Finish reports. Example: a statement with two "?" given three arguments
// fails with "expected 2 arguments, got 3".
Status Stmt::BindAll(std::span<const Arg> args) {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  start_ = std::chrono::steady_clock::now();
  traced_ = false;
  rows_ = 0;
  bound_ = static_cast<int>(args.size());
  const int want = ParamCount();
  if (want != static_cast<int>(args.size())) {
    Error err = Errorf("sql: expected %d arguments, got %d", want, args.size());
    Finish(err);
    return err;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const Arg& a = args[i];
    // SQLite numbers parameters from 1.
    const int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::kNull:
        rc = sqlite3_bind_null(stmt_, idx);
        break;
      case Arg::Kind::kInt:
        rc = sqlite3_bind_int64(stmt_, idx, a.Int());
        break;
      case Arg::Kind::kReal:
        rc = sqlite3_bind_double(stmt_, idx, a.Real());
        break;
      case Arg::Kind::kText:
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the argument need not outlive the call.
        rc = sqlite3_bind_text64(stmt_, idx, a.Text().data(), a.Text().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      case Arg::Kind::kBlob:
        // A zero-length blob is still a blob, not NULL.
        rc = sqlite3_bind_blob64(
            stmt_, idx, a.BlobData().empty() ? static_cast<const void*>("") : a.BlobData().data(),
            a.BlobData().size(), SQLITE_TRANSIENT);
        break;
      case Arg::Kind::kEncrypted: {
        // The value to store is produced with the connection's current encryption settings. A
        // failure there is traced and returned before anything else is bound.
        auto v = a.Encrypted()->Value(conn_->Encryption());
        if (!v) {
          Finish(v.error());
          return v.error();
        }
        rc = sqlite3_bind_blob64(stmt_, idx, v->empty() ? "" : static_cast<const void*>(v->data()),
                                 v->size(), SQLITE_TRANSIENT);
        break;
      }
    }
    if (rc != SQLITE_OK) {
      Error err = conn_->LastError(rc);
      Finish(err);
      return err;
    }
  }
  return Ok();
}

// Returns true for each row and false once the statement is done; errors come back as Error.
Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    ++rows_;
    return true;
  }
  if (rc == SQLITE_DONE) {
    // For statements that write, the trace reports the number of rows changed rather than the
    // number of steps taken.
    if (!sqlite3_stmt_readonly(stmt_)) rows_ = sqlite3_changes64(conn_->Handle());
    Finish(Error());
    return false;
  }
  Error err = conn_->LastError(rc);
  // Resetting after an error leaves the statement ready for another BindAll.
  sqlite3_reset(stmt_);
  Finish(err);
  return err;
}

// Keeps the current bindings and only rewinds the statement, so it can run again with the same
// arguments.
Status Stmt::Reset() {
  sqlite3_reset(stmt_);
  start_ = std::chrono::steady_clock::now();
  traced_ = false;
  rows_ = 0;
  return Ok();
}

Row Stmt::CurrentRow() const {
  Row row;
  row.names_ = names_;
  int n = sqlite3_column_count(stmt_);
  row.values_.reserve(n);
  for (int i = 0; i < n; ++i)
    row.values_.push_back(sqlite3_value_dup(sqlite3_column_value(stmt_, i)));
  return row;
}

// ---------------------------------------------------------------------------------------------
// Conn

namespace {

const model::EncryptionSettings& NoEncryption() {
  static const model::EncryptionSettings none;
  return none;
}

// Skips whitespace, semicolons, line comments and block comments. Any other character means that
// more SQL follows, and an unterminated block comment counts as a comment.
bool OnlySpaceOrComments(const char* p) {
  // sqlite3_prepare gives no statement for these; used to tell a lone trailing ";" apart.
  while (*p) {
    if (std::isspace(static_cast<unsigned char>(*p)) || *p == ';') {
      ++p;
    } else if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      const char* end = std::strstr(p + 2, "*/");
      if (!end) return true;
      p = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

// By default the library counts every allocation under one process-wide mutex, which
// serialises all connections of all threads. Switched off once, before the library's first use
// (a no-op when something else used the library first).
void DisableMemoryStatistics() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& target, const ConnSettings& settings,
                                         LogAdapter log) {
  // NOMUTEX leaves out SQLite's per-connection lock, so each Conn must be used by one thread at a
  // time.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (settings.read_only) {
    // In read-only mode the create setting is ignored.
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE | (settings.create ? SQLITE_OPEN_CREATE : 0);
  }
  std::string name = target;
  if (settings.uri) {
    flags |= SQLITE_OPEN_URI;
  } else if (name.rfind("file:", 0) == 0) {
    name = "./" + name;  // a plain path, even where SQLite reads URIs by default
  }
  DisableMemoryStatistics();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // If a handle was allocated, its extended code and message describe the failure; otherwise
    // only the return code is available. The handle is closed in both cases.
    Error err = db ? MakeError<SqliteError>(sqlite3_extended_errcode(db), sqlite3_errmsg(db))
                   : MakeError<SqliteError>(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  // Extended codes are turned on so that LastError can report them.
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Conn> conn(new Conn(db, std::move(log)));
  if (settings.busy_timeout_ms > 0) sqlite3_busy_timeout(db, settings.busy_timeout_ms);
  if (settings.foreign_keys) {
    // Early returns here destroy conn, and its destructor closes the handle.
    if (auto st = conn->Exec("PRAGMA foreign_keys = ON"); !st) return st.error();
  }
  if (settings.wal && !settings.read_only) {
    if (auto st = conn->ExecScript("PRAGMA journal_mode=WAL;"); !st) return st.error();
  }
  return conn;
}

Conn::~Conn() {
  if (db_) sqlite3_close_v2(db_);
}

// db_ is cleared on both paths, so a second Close, or the destructor, does nothing more.
Status Conn::Close() {
  if (!db_) return Ok();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error err = MakeError<SqliteError>(rc, sqlite3_errmsg(db_));
    sqlite3_close_v2(db_);  // closes once the remaining statements are finalised
    db_ = nullptr;
    return err;
  }
  db_ = nullptr;
  return Ok();
}

// Without settings of its own, the connection falls back to a static default that lives for the
// whole program.
const model::EncryptionSettings& Conn::Encryption() const { return enc_ ? *enc_ : NoEncryption(); }

Error Conn::LastError(int rc) const {
  int code = rc;
  // The extended code is used only when its primary code (low byte) matches rc, so a stale code
  // left by an earlier call is not attached. Example: rc 5 (SQLITE_BUSY) with extended code 517
  // gives 517.
  if ((code & 0xff) == (sqlite3_extended_errcode(db_) & 0xff)) code = sqlite3_extended_errcode(db_);
  return MakeError<SqliteError>(code, sqlite3_errmsg(db_));
}

// Compiles exactly one statement; text after it may only be blanks, semicolons or comments.
// Failures are traced, except input that holds no statement at all.
Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (!db_) return NewError("sql: database is closed");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const auto start = std::chrono::steady_clock::now();
  auto failed = [&](Error err) {
    log_.Trace(
        start,
        [&] {
          return TraceInfo{std::string(sql), 0, 0};
        },
        err);
    return err;
  };
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, &tail);
  if (rc != SQLITE_OK) return failed(LastError(rc));
  // tail points into sql, so its distance from the end is the length of the remaining text.
  std::string rest(tail ? tail : "", tail ? sql.data() + sql.size() - tail : 0);
  if (!OnlySpaceOrComments(rest.c_str())) {
    sqlite3_finalize(stmt);
    return failed(NewError("sql: more than one statement; use ExecScript"));
  }
  if (!stmt) return NewError("sql: empty statement");
  return Stmt(this, stmt, std::string(sql));
}

// Runs the statement to completion. For a write it returns the rows changed; for a read it returns
// the rows stepped through.
Result<int64_t> Conn::ExecArgs(std::string_view sql, std::span<const Arg> args) {
  auto stmt = Prepare(sql);
  if (!stmt) return stmt.error();
  if (auto st = stmt->BindAll(args); !st) return st.error();
  while (true) {
    auto more = stmt->Step();
    if (!more) return more.error();
    if (!*more) break;
  }
  return stmt->rows_;
}

// Compiles and runs one statement at a time, so each one sees the schema changes made by those
// before it. It stops at the first error, and the statements already run stay applied.
Status Conn::ExecScript(std::string_view sql) {
  if (!db_) return NewError("sql: database is closed");
  // Copied so that the text is NUL-terminated and stays alive while pointers walk through it.
  std::string text(sql);
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const auto start = std::chrono::steady_clock::now();
    int rc = sqlite3_prepare_v3(db_, p, static_cast<int>(end - p), 0, &raw, &tail);
    if (rc != SQLITE_OK) {
      Error err = LastError(rc);
      log_.Trace(
          start,
          [&] {
            return TraceInfo{std::string(p, end), 0, 0};
          },
          err);
      return err;
    }
    std::string one(p, tail ? tail : end);
    p = tail ? tail : end;
    if (!raw) continue;  // blanks or comments only
    Stmt stmt(this, raw, std::move(one));
    while (true) {
      auto more = stmt.Step();
      if (!more) return more.error();
      if (!*more) break;
    }
  }
  return Ok();
}

// Collects every row into memory, each with its own copy of the values.
Result<std::vector<Row>> Conn::QueryArgs(std::string_view sql, std::span<const Arg> args) {
  auto stmt = Prepare(sql);
  if (!stmt) return stmt.error();
  if (auto st = stmt->BindAll(args); !st) return st.error();
  std::vector<Row> rows;
  while (true) {
    auto more = stmt->Step();
    if (!more) return more.error();
    if (!*more) break;
    rows.push_back(stmt->CurrentRow());
  }
  return rows;
}

// Steps only once, and any rows after the first are discarded. SQLITE_DONE is never reached here,
// so Finish is called by hand to log the execution.
Result<std::optional<Row>> Conn::QueryRowArgs(std::string_view sql, std::span<const Arg> args) {
  auto stmt = Prepare(sql);
  if (!stmt) return stmt.error();
  if (auto st = stmt->BindAll(args); !st) return st.error();
  auto more = stmt->Step();
  if (!more) return more.error();
  if (!*more) return std::optional<Row>();
  Row row = stmt->CurrentRow();
  stmt->Finish(Error());
  return std::optional<Row>(std::move(row));
}

// SQLite leaves autocommit mode only while a transaction is open.
bool Conn::InTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

// Only the outermost call issues BEGIN; inner calls open savepoints named after the current depth.
// Example: three calls run BEGIN, SAVEPOINT sp1 and SAVEPOINT sp2, and leave tx_depth_ at 3.
Status Conn::Begin(TxMode mode) {
  if (tx_depth_ == 0) {
    if (auto st = Exec(mode == TxMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !st) {
      return st;
    }
  } else {
    if (auto st = ExecScript(Sprintf("SAVEPOINT sp%d;", tx_depth_)); !st) return st;
  }
  ++tx_depth_;
  return Ok();
}

Status Conn::Commit() {
  if (tx_depth_ == 0) return NewError("sql: transaction has already been committed or rolled back");
  if (tx_depth_ == 1) {
    // The depth is cleared before COMMIT so that nesting ends even if COMMIT fails. If the
    // transaction is still open after a failure, it is rolled back rather than left open.
    tx_depth_ = 0;
    Status st = Exec("COMMIT");
    if (!st && InTransaction()) (void)Exec("ROLLBACK");
    return st;
  }
  // The innermost savepoint was named after the depth before it was opened. For example, at depth
  // 3 it is sp2.
  const int sp = tx_depth_ - 1;
  Status st = ExecScript(Sprintf("RELEASE sp%d;", sp));
  // If RELEASE fails, the savepoint's work is undone and the savepoint removed; the depth drops
  // either way.
  if (!st) (void)ExecScript(Sprintf("ROLLBACK TO sp%d; RELEASE sp%d;", sp, sp));
  --tx_depth_;
  return st;
}

Status Conn::Rollback() {
  if (tx_depth_ == 0) return NewError("sql: transaction has already been committed or rolled back");
  if (tx_depth_ == 1) {
    tx_depth_ = 0;
    // SQLite ends the transaction by itself after some failures.
    if (!InTransaction()) return Ok();
    return Exec("ROLLBACK");
  }
  const int sp = tx_depth_ - 1;
  --tx_depth_;
  // If SQLite has already ended the whole transaction, every savepoint is gone with it, so nesting
  // is reset to zero.
  if (!InTransaction()) {
    tx_depth_ = 0;
    return NewError("sql: transaction was rolled back by SQLite");
  }
  return ExecScript(Sprintf("ROLLBACK TO sp%d; RELEASE sp%d;", sp, sp));
}

// Both describe the most recent statement run on this connection.
int64_t Conn::Changes() const { return sqlite3_changes64(db_); }
int64_t Conn::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

// ---------------------------------------------------------------------------------------------
// Pool

void TicketMutex::lock() {
  // Each caller takes the next ticket and waits until it is being served, so the lock is granted
  // in the order callers arrived.
  std::unique_lock lock(mu_);
  const uint64_t ticket = next_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

void TicketMutex::unlock() {
  {
    std::lock_guard lock(mu_);
    ++serving_;
  }
  // Every waiter is woken, but only the one holding the next ticket goes on.
  cv_.notify_all();
}

namespace {

// Process-wide counters shared by every pool. They only ever increase.
std::atomic<uint64_t> g_assessedWrites{0};
std::atomic<uint64_t> g_committedWrites{0};

// The tables whose rows an assessment reads or that decide what it reads.
bool isAssessedTable(std::string_view table) {
  static constexpr std::string_view kTables[] = {
      "collections",     "raw_data_items", "raw_data_item_relations", "parsed_data_items",
      "parsed_data_item_relations", "features", "servers"};
  for (std::string_view t : kTables) {
    if (t == table) return true;
  }
  return false;
}

}  // namespace

uint64_t AssessedWrites() { return g_assessedWrites.load(std::memory_order_acquire); }
uint64_t CommittedWrites() { return g_committedWrites.load(std::memory_order_acquire); }

// Update-hook callback, called once for each row inserted, updated or deleted. Only rows in the
// listed tables are counted.
void Pool::OnRowChange(void*, int, const char*, const char* table, long long) {
  if (table && isAssessedTable(table)) g_assessedWrites.fetch_add(1, std::memory_order_acq_rel);
}

// Commit-hook callback; returning 0 lets the commit go ahead.
int Pool::OnCommit(void*) {
  g_committedWrites.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

bool Pool::TracksCommits() const { return tracks_commits_; }

// Returns the inode, size, modification seconds and nanoseconds, and change-time nanoseconds of
// the "-wal" file. All five are -1 in URI mode or when the file cannot be opened. The descriptor
// is kept open between calls under log_mu_.
std::array<int64_t, 5> Pool::LogFileStamp() {
  static constexpr std::array<int64_t, 5> kNone{-1, -1, -1, -1, -1};
  if (settings_.uri) return kNone;
  std::lock_guard lock(log_mu_);
  struct stat st {};
  // A log removed (every connection closed) is looked up again by its name.
  if (log_fd_ >= 0 && (::fstat(log_fd_, &st) != 0 || st.st_nlink == 0)) {
    ::close(log_fd_);
    log_fd_ = -1;
  }
  if (log_fd_ < 0) {
    log_fd_ = ::open((target_ + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
    if (log_fd_ < 0 || ::fstat(log_fd_, &st) != 0) return kNone;
  }
  return {static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size), st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec, st.st_ctim.tv_nsec};
}

Result<std::shared_ptr<Pool>> Pool::Open(std::string target, ConnSettings settings,
                                         LogAdapter log) {
  // The writer is opened first; if that fails, the error is returned and the new pool is dropped.
  std::shared_ptr<Pool> pool(new Pool(std::move(target), settings, std::move(log)));
  auto writer = Conn::Open(pool->target_, pool->settings_, pool->log_);
  if (!writer) return writer.error();
  pool->writer_ = std::move(*writer);
  // A file opened anew may have been changed while no pool of ours watched it.
  g_assessedWrites.fetch_add(1, std::memory_order_acq_rel);
  g_committedWrites.fetch_add(1, std::memory_order_acq_rel);
  // Row changes are counted in every mode; only commit counting depends on the mode.
  sqlite3_update_hook(pool->writer_->Handle(), &Pool::OnRowChange, nullptr);
  if (pool->settings_.uri) {
    // Reads borrow the writer, so a commit counted just before it completes is never missed.
    sqlite3_commit_hook(pool->writer_->Handle(), &Pool::OnCommit, nullptr);
    pool->tracks_commits_ = true;
  } else if (pool->settings_.wal && !pool->settings_.read_only) {
    // The pool pointer is passed so that the hook can keep its checkpoint state.
    sqlite3_wal_hook(pool->writer_->Handle(), &Pool::OnWALCommit, pool.get());
    // The hook runs only in WAL mode, which a file system may have refused.
    auto mode = pool->writer_->QueryRow("PRAGMA journal_mode");
    pool->tracks_commits_ = mode && *mode && (*mode)->Text("journal_mode") == "wal";
  }
  // Only speed depends on it: a failure leaves the library's default.
  (void)pool->writer_->ExecScript(Sprintf("PRAGMA cache_size=-%d;", kWriterCacheKiB));
  return pool;
}

// pages is the current length of the log. Below kCheckpointPages nothing happens; below
// next_truncate_pages_ a passive checkpoint runs; otherwise a truncating checkpoint is tried with
// a short busy wait.
int Pool::OnWALCommit(void* arg, sqlite3* db, const char* schema, int pages) {
  auto* pool = static_cast<Pool*>(arg);
  // Called once the commit is visible to readers.
  g_committedWrites.fetch_add(1, std::memory_order_acq_rel);
  if (pages < kTruncatePages) pool->next_truncate_pages_ = kTruncatePages;  // the log restarted
  if (pages < kCheckpointPages) return SQLITE_OK;
  if (pages < pool->next_truncate_pages_) {
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  // The busy timeout is lowered only for this checkpoint and then set back to the configured
  // value.
  sqlite3_busy_timeout(db, kTruncateWaitMs);
  const int rc =
      sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db, pool->settings_.busy_timeout_ms);
  // Busy (readers still on older snapshots) leaves the log as it is, to be tried again once
  // another batch of pages has been written.
  pool->next_truncate_pages_ = rc == SQLITE_OK ? kTruncatePages : pages + kCheckpointPages;
  return SQLITE_OK;
}

Pool::~Pool() {
  (void)Close();
  if (log_fd_ >= 0) ::close(log_fd_);  // a stamp taken after Close
}

// The source is left with no pool and no connection, so its Release does nothing.
Pool::Lease::Lease(Lease&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(o.conn_), reader_(std::move(o.reader_)), writer_(o.writer_) {
  o.conn_ = nullptr;
  o.writer_ = false;
}

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    conn_ = o.conn_;
    reader_ = std::move(o.reader_);
    writer_ = o.writer_;
    o.conn_ = nullptr;
    o.writer_ = false;
  }
  return *this;
}

Pool::Lease::~Lease() { Release(); }

// Clears the encryption settings so that the next borrower does not inherit them. Then the writer
// is unlocked, or the reader's connection is given back to the pool.
void Pool::Lease::Release() {
  if (!pool_) return;
  if (conn_) conn_->SetEncryption(nullptr);
  if (writer_) {
    pool_->ReleaseWriter();
  } else if (reader_) {
    pool_->ReturnReader(std::move(reader_));
  }
  pool_.reset();
  conn_ = nullptr;
  writer_ = false;
}

void Pool::ReleaseWriter() {
  // The owner is cleared before unlocking so that the next holder's thread check is never confused
  // by a stale id.
  writer_owner_.store(std::thread::id());
  writer_mu_.unlock();
}

// A second lock by the same thread would wait forever behind its own ticket, so that case is
// rejected up front.
Result<Pool::Lease> Pool::Writer() {
  if (writer_owner_.load() == std::this_thread::get_id()) {
    return NewError(
        "sql: the writer connection is already held by this thread; inside a transaction use "
        "the transaction-bound object");
  }
  writer_mu_.lock();
  // After Close, writer_ is empty, so the lock is released again and an error returned.
  if (!writer_) {
    writer_mu_.unlock();
    return NewError("sql: database is closed");
  }
  writer_owner_.store(std::this_thread::get_id());
  Lease lease;
  lease.pool_ = shared_from_this();
  lease.conn_ = writer_.get();
  lease.writer_ = true;
  return lease;
}

Result<Pool::Lease> Pool::Reader() {
  // In URI mode every read borrows the writer.
  if (settings_.uri) return Writer();
  std::unique_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return NewError("sql: database is closed");
    // Idle readers are reused most recent first.
    if (!idle_readers_.empty()) {
      conn = std::move(idle_readers_.back());
      idle_readers_.pop_back();
    }
  }
  // A new read-only connection is opened outside mu_, so a slow open does not block other threads.
  if (!conn) {
    ConnSettings rs = settings_;
    rs.read_only = true;
    auto opened = Conn::Open(target_, rs, log_);
    if (!opened) return opened.error();
    conn = std::move(*opened);
  }
  Lease lease;
  lease.pool_ = shared_from_this();
  lease.conn_ = conn.get();
  lease.reader_ = std::move(conn);
  return lease;
}

void Pool::ReturnReader(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  // Once the pool is closed, or already holds kMaxIdleReaders idle connections, a returned reader
  // is closed instead of kept.
  if (closed_ || idle_readers_.size() >= kMaxIdleReaders) {
    (void)conn->Close();
    return;
  }
  idle_readers_.push_back(std::move(conn));
}

Status Pool::Close() {
  // Close waits on writer_mu_ below, so a thread that holds the writer would wait for itself.
  if (writer_owner_.load() == std::this_thread::get_id()) {
    return NewError("sql: cannot close the database while this thread holds its writer");
  }
  std::vector<std::unique_ptr<Conn>> readers;
  {
    std::lock_guard lock(mu_);
    // From here on Reader fails and ReturnReader closes what it is given, so leased readers are
    // closed as they come back.
    closed_ = true;
    readers.swap(idle_readers_);
  }
  for (auto& r : readers) (void)r->Close();
  {
    std::lock_guard log(log_mu_);
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
  }
  // Waits for any active writer lease to end. A second Close finds writer_ empty and returns Ok.
  std::lock_guard wlock(writer_mu_);
  if (!writer_) return Ok();
  Status st = writer_->Close();
  writer_.reset();
  return st;
}

bool Pool::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace kavet::sqlite
