// A thin wrapper over the SQLite C API: connections with the store's fixed settings, prepared
// statements with typed binding (optional text, times, blobs, integers, durations, encrypted
// values through their write hook), rows read by column name, and transactions that nest as
// savepoints. Every statement ends in a trace to the SQL log adapter.
// `Pool` holds the one writer connection (all writes and transactions go through it, one
// holder at a time) and read-only reader connections for plain reads.
// Thread safety: a Conn is used by one thread at a time (a Lease hands it out); a Pool is safe
// from any thread. Stmt and Row belong to the thread that made them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "shared/dataaccess/model/encrypted_string.h"
#include "shared/dataaccess/sqlite/logadapter.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace kavet::sqlite {

// A failure reported by SQLite. The text is SQLite's message ("UNIQUE constraint failed:
// credentials.name"); the extended result code tells the cases apart (2067: unique constraint).
class SqliteError : public MessageError {
 public:
  SqliteError(int extended_code, std::string message)
      : MessageError(std::move(message)), code_(extended_code) {}
  int ExtendedCode() const { return code_; }
  int PrimaryCode() const { return code_ & 0xff; }

 private:
  int code_;
};

inline constexpr int kSqliteConstraintUnique = 2067;

// The text form times are written in: the value's own offset, fraction without trailing zeros.
inline constexpr std::string_view kTimeLayout = "2006-01-02 15:04:05.999999999-07:00";
std::string FormatStoreTime(const Time& t);
// Reads a stored time in any of the forms SQLite and the store write (with or without offset,
// "T" or blank, down to a bare date; a trailing "Z" is ignored), taken as UTC when no offset is
// given. Gives the zero time when nothing fits, as the reader this store replaces did.
Time ParseStoreTime(std::string_view text);

// A blob argument from borrowed bytes.
struct Blob {
  std::span<const uint8_t> data;
};

// One bound value. Made implicitly from the supported types; binds NULL for nullptr and for an
// empty optional.
class Arg {
 public:
  enum class Kind { kNull, kInt, kReal, kText, kBlob, kEncrypted };

  Arg(std::nullptr_t) {}                             // NOLINT
  Arg(bool v) : kind_(Kind::kInt), i_(v ? 1 : 0) {}  // NOLINT
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Arg(T v)
      : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}                                  // NOLINT
  Arg(double v) : kind_(Kind::kReal), d_(v) {}                                             // NOLINT
  Arg(const char* v) : kind_(v ? Kind::kText : Kind::kNull), text_(v ? v : "") {}          // NOLINT
  Arg(std::string_view v) : kind_(Kind::kText), text_(v) {}                                // NOLINT
  Arg(const std::string& v) : kind_(Kind::kText), text_(v) {}                              // NOLINT
  Arg(const Bytes& v) : kind_(Kind::kBlob), blob_(v) {}                                    // NOLINT
  Arg(Blob v) : kind_(Kind::kBlob), blob_(v.data) {}                                       // NOLINT
  Arg(Duration v) : kind_(Kind::kInt), i_(v.count()) {}                                    // NOLINT
  Arg(const Time& v) : kind_(Kind::kText), owned_(FormatStoreTime(v)) { text_ = owned_; }  // NOLINT
  Arg(const model::EncryptedString& v) : kind_(Kind::kEncrypted), enc_(&v) {}              // NOLINT
  template <class T>
  Arg(const std::optional<T>& v) : Arg(nullptr) {  // NOLINT
    if (v) *this = Arg(*v);
  }

  Arg(const Arg& o) { *this = o; }
  Arg& operator=(const Arg& o) {
    kind_ = o.kind_;
    i_ = o.i_;
    d_ = o.d_;
    owned_ = o.owned_;
    text_ = o.owned_.empty() ? o.text_ : std::string_view(owned_);
    blob_ = o.blob_;
    enc_ = o.enc_;
    return *this;
  }

  Kind kind() const { return kind_; }
  int64_t Int() const { return i_; }
  double Real() const { return d_; }
  std::string_view Text() const { return text_; }
  std::span<const uint8_t> BlobData() const { return blob_; }
  const model::EncryptedString* Encrypted() const { return enc_; }

 private:
  Kind kind_ = Kind::kNull;
  int64_t i_ = 0;
  double d_ = 0;
  std::string owned_;
  std::string_view text_;
  std::span<const uint8_t> blob_;
  const model::EncryptedString* enc_ = nullptr;
};

enum class ColumnType { kNull, kInteger, kFloat, kText, kBlob, kMissing };

// One result row, copied out of the statement. Getters take a column name; a name the row does
// not have reads like NULL (see Has).
class Row {
 public:
  Row() = default;
  Row(Row&&) noexcept;
  Row& operator=(Row&&) noexcept;
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;
  ~Row();

  bool Has(std::string_view column) const { return Index(column) >= 0; }
  ColumnType Type(std::string_view column) const;
  bool IsNull(std::string_view column) const;

  // NULL gives "", numbers their decimal text, blobs their bytes.
  std::string Text(std::string_view column) const;
  std::optional<std::string> OptText(std::string_view column) const;  // NULL gives none
  int64_t Int64(std::string_view column) const;                       // NULL gives 0
  std::optional<int64_t> OptInt64(std::string_view column) const;
  double Double(std::string_view column) const;
  bool Bool(std::string_view column) const;
  Duration Dur(std::string_view column) const;  // integer nanoseconds
  std::optional<Duration> OptDur(std::string_view column) const;
  // Raw bytes by the Scan rules: NULL empty, blob as stored, text as its bytes, numbers as their
  // default text form.
  Bytes Blob(std::string_view column) const;
  model::EncryptedString Encrypted(std::string_view column) const;
  // A stored time (text in any stored form, or integer Unix seconds/milliseconds); NULL and
  // unreadable values give the zero time.
  Time TimeAt(std::string_view column) const;
  std::optional<Time> OptTime(std::string_view column) const;  // NULL gives none

  size_t ColumnCount() const { return values_.size(); }
  const std::vector<std::string>& Columns() const { return *names_; }

 private:
  friend class Stmt;
  int Index(std::string_view column) const;
  sqlite3_value* Value(std::string_view column) const;

  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<sqlite3_value*> values_;
};

class Conn;

// A prepared statement. Bind, then Step until it gives false; Reset to run it again.
class Stmt {
 public:
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Binds positionally from the first placeholder; earlier bindings are cleared.
  template <class... A>
  Status Bind(const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return BindAll({});
    } else {
      const Arg list[] = {Arg(args)...};
      return BindAll(list);
    }
  }
  Status BindAll(std::span<const Arg> args);

  // True when a row is ready; false when the statement is done.
  Result<bool> Step();
  Status Reset();
  // The current row, copied.
  Row CurrentRow() const;
  int ParamCount() const;
  std::string_view SQL() const { return sql_; }

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* stmt, std::string sql);
  void Finish(const Error& err);

  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::chrono::steady_clock::time_point start_;
  int bound_ = 0;
  int64_t rows_ = 0;
  bool traced_ = false;
};

enum class TxMode { kImmediate, kDeferred };

// Settings applied to a connection when it is opened.
struct ConnSettings {
  bool uri = false;  // the target is an SQLite URI ("file:...?mode=memory")
  bool read_only = false;
  bool create = true;           // create a missing file (read-write connections)
  bool wal = true;              // PRAGMA journal_mode=WAL
  int busy_timeout_ms = 60000;  // 0: none
  bool foreign_keys = true;     // PRAGMA foreign_keys = ON; a failure fails the connection
};

class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(const std::string& target, const ConnSettings& settings,
                                            LogAdapter log);
  ~Conn();
  Conn(const Conn&) = delete;

  // Closes the handle; statements still open make it fail (the handle is then closed as soon as
  // they are finalised).
  Status Close();
  sqlite3* Handle() const { return db_; }
  const LogAdapter& Log() const { return log_; }
  void SetLog(LogAdapter log) { log_ = std::move(log); }

  // The encryption settings used by the write hook of encrypted values; set by the database
  // object while it lends the connection out.
  void SetEncryption(const model::EncryptionSettings* s) { enc_ = s; }
  const model::EncryptionSettings& Encryption() const;

  Result<Stmt> Prepare(std::string_view sql);

  template <class... A>
  Status Exec(std::string_view sql, const A&... args) {
    auto n = ExecChanges(sql, args...);
    if (!n) return n.error();
    return Ok();
  }
  // Runs one statement to its end; gives the number of rows it changed.
  template <class... A>
  Result<int64_t> ExecChanges(std::string_view sql, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return ExecArgs(sql, {});
    } else {
      const Arg list[] = {Arg(args)...};
      return ExecArgs(sql, list);
    }
  }
  Result<int64_t> ExecArgs(std::string_view sql, std::span<const Arg> args);
  // Runs several statements separated by semicolons, without parameters.
  Status ExecScript(std::string_view sql);

  template <class... A>
  Result<std::vector<Row>> Query(std::string_view sql, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return QueryArgs(sql, {});
    } else {
      const Arg list[] = {Arg(args)...};
      return QueryArgs(sql, list);
    }
  }
  Result<std::vector<Row>> QueryArgs(std::string_view sql, std::span<const Arg> args);
  // The first row, or none.
  template <class... A>
  Result<std::optional<Row>> QueryRow(std::string_view sql, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return QueryRowArgs(sql, {});
    } else {
      const Arg list[] = {Arg(args)...};
      return QueryRowArgs(sql, list);
    }
  }
  Result<std::optional<Row>> QueryRowArgs(std::string_view sql, std::span<const Arg> args);

  // The outermost Begin starts a transaction (BEGIN IMMEDIATE by default); nested ones make
  // savepoints. Commit and Rollback end the innermost level. A failed outermost COMMIT rolls
  // the transaction back, so the connection never stays inside a transaction by accident.
  Status Begin(TxMode mode = TxMode::kImmediate);
  Status Commit();
  Status Rollback();
  int TxDepth() const { return tx_depth_; }
  bool InTransaction() const;

  int64_t Changes() const;
  int64_t LastInsertRowID() const;

  // An error for the connection's last failure, with SQLite's message and extended code.
  Error LastError(int rc) const;

 private:
  Conn(sqlite3* db, LogAdapter log) : db_(db), log_(std::move(log)) {}

  sqlite3* db_ = nullptr;
  LogAdapter log_;
  const model::EncryptionSettings* enc_ = nullptr;
  int tx_depth_ = 0;
};

// The number of row changes that writer connections of this process made to the tables an
// assessment reads, plus one per opened pool; only ever grows. Only the writer writes, so it
// sees every change the process makes (rolled-back ones too, which only cost a reuse).
uint64_t AssessedWrites();

// The number of commits of every pool's writer in this process, plus one per opened pool; only
// ever grows. A pool that tracks commits (Pool::TracksCommits) counts each one no earlier than
// readers can see it, so a value read from the database after reading this number stays true
// while the number is unchanged, as far as this process's writes go.
uint64_t CommittedWrites();

// A mutex that hands over in arrival order, so that no waiter is passed over again and again.
class TicketMutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;     // the ticket the next arrival draws
  uint64_t serving_ = 0;  // the ticket that may hold the mutex
};

// The connections of one database: one writer, read-only readers (files only; an in-memory
// database lends its writer for reads too, as its shared cache would lock a second one out).
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens the writer connection at once.
  static Result<std::shared_ptr<Pool>> Open(std::string target, ConnSettings settings,
                                            LogAdapter log);
  ~Pool();

  // A connection lent out; returns it (and releases the writer) when destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) noexcept;
    ~Lease();
    Conn* operator->() const { return conn_; }
    Conn& operator*() const { return *conn_; }
    Conn* get() const { return conn_; }

   private:
    friend class Pool;
    void Release();
    std::shared_ptr<Pool> pool_;
    Conn* conn_ = nullptr;
    std::unique_ptr<Conn> reader_;  // owned while lent, for readers
    bool writer_ = false;
  };

  // The writer, waiting while another thread holds it. Fails when this thread holds it already
  // (inside a transaction, use the transaction's own connection) or when the pool is closed.
  Result<Lease> Writer();
  // A reader connection (the writer for an in-memory database).
  Result<Lease> Reader();

  // Closes every connection; waits for the writer to come back. Idempotent.
  Status Close();
  bool IsClosed() const;
  const std::string& Target() const { return target_; }
  // Whether this pool's commits are counted in CommittedWrites in time: a file in WAL mode
  // (counted after the commit) or an in-memory database (its reads wait for the writer).
  bool TracksCommits() const;
  // The write-ahead log file's inode, size and change times, which another process's commit
  // changes; all -1 without such a file.
  std::array<int64_t, 5> LogFileStamp();

 private:
  Pool(std::string target, ConnSettings settings, LogAdapter log)
      : target_(std::move(target)), settings_(settings), log_(std::move(log)) {}
  void ReturnReader(std::unique_ptr<Conn> conn);
  void ReleaseWriter();

  static constexpr size_t kMaxIdleReaders = 4;

  const std::string target_;
  const ConnSettings settings_;
  const LogAdapter log_;

  // Checkpoints after the writer's commits (file databases in WAL mode).
  static int OnWALCommit(void* pool, sqlite3* db, const char* schema, int pages);
  // Counts the writer's row changes in the tables an assessment reads (AssessedWrites).
  static void OnRowChange(void* unused, int op, const char* schema, const char* table,
                          long long rowid);
  // Counts a commit of an in-memory database's writer (CommittedWrites).
  static int OnCommit(void* unused);

  // The writer keeps its pages across transactions (readers start afresh after every commit),
  // and a large delete or upsert that outgrows its cache writes pages to the log again and
  // again; a reader's cache stays at the library's default.
  static constexpr int kWriterCacheKiB = 64 << 10;

  // Past this many log pages a commit is followed by a checkpoint that copies them back;
  // past the second threshold by one that also empties the log, waiting a short while for
  // readers of older snapshots, since under steady reading the log would otherwise never
  // restart and grow without bound. A busy attempt is repeated a batch of pages later.
  static constexpr int kCheckpointPages = 1000;
  static constexpr int kTruncatePages = 4096;
  static constexpr int kTruncateWaitMs = 100;

  TicketMutex writer_mu_;  // held by the writer's lease
  std::unique_ptr<Conn> writer_;
  bool tracks_commits_ = false;  // set by Open
  int next_truncate_pages_ = kTruncatePages;  // used under writer_mu_
  std::atomic<std::thread::id> writer_owner_{};

  std::mutex log_mu_;  // guards log_fd_
  int log_fd_ = -1;    // the write-ahead log, opened by the first LogFileStamp that finds it

  mutable std::mutex mu_;  // guards the fields below
  std::vector<std::unique_ptr<Conn>> idle_readers_;
  bool closed_ = false;
};

}  // namespace kavet::sqlite
