/*
 * Implements the life cycle, the connection lending and the transactions of `DB`. Each object
 * keeps a `State` (the pool and the encryption settings) under `mu_`, and operations work on a
 * copy taken by `Snapshot`, so the pool and key they use always match. `Open` fills that state and
 * then checks the schema version, backs up and upgrades an older file, builds the list indexes and
 * sets up encryption; any failure after connecting closes again without optimising. Three kinds of
 * object share this code: the owner, `Share` handles and transaction-bound objects, and only the
 * owner closes the pool at its end.
 */
#include "shared/dataaccess/sqlite/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/uuid.h"
#include "shared/dataaccess/sqlite/fsutil.h"
#include "shared/dataaccess/sqlite/upgradescripts/upgradescripts.h"

namespace kavet::sqlite {

namespace fs = std::filesystem;

std::unique_ptr<DB> DB::New(const std::string& folder, Options options) {
  // An empty folder gives an empty path; `CreateDBIfNotExists` then skips the file and `Connect`
  // opens an in-memory database instead.
  std::string path = folder.empty() ? std::string() : (fs::path(folder) / kDBFileName).string();
  return std::unique_ptr<DB>(new DB(std::move(path), std::move(options)));
}

DB::DB(std::string path, Options options) : path_(std::move(path)), opts_(std::move(options)) {}

// No options are passed here, so `opts_.log` and `opts_.report` are empty and this object's logs
// and reports are dropped.
DB::DB(std::string path, State state, sqlite::Conn* tx)
    : path_(std::move(path)), tx_(tx), state_(std::move(state)) {}

DB::DB(std::string path, Options options, State state)
    : path_(std::move(path)), opts_(std::move(options)), shared_(true), state_(std::move(state)) {}

std::shared_ptr<dataaccess::InstalledModeDAL> DB::Share() {
  // The handle gets a copy of the state as it is now; an `Open` of the owner after this call is
  // not seen by the handle.
  return std::shared_ptr<DB>(new DB(path_, opts_, Snapshot()));
}

DB::~DB() {
  // A bound object borrows its connection and a shared handle does not own the pool, so only the
  // owner closes it here, without the optimisation `Close` does.
  if (!tx_ && !shared_) {
    std::shared_ptr<Pool> pool = Snapshot().pool;
    if (pool) (void)pool->Close();
  }
}

DB::State DB::Snapshot() const {
  std::lock_guard lock(mu_);
  // The copy holds its own reference to the pool, so a caller can keep using it even if `Close`
  // resets `state_` meanwhile.
  return state_;
}

std::shared_ptr<Pool> DB::Conn() const { return Snapshot().pool; }

uint64_t DB::AssessedDataVersion() const { return AssessedWrites(); }

bool DB::IsOpen() const { return tx_ != nullptr || Snapshot().pool != nullptr; }

std::shared_ptr<const model::EncryptionSettings> DB::Encryption() const {
  std::lock_guard lock(mu_);
  if (state_.enc) return state_.enc;
  // Before the key is set up, callers get one shared empty settings object rather than null.
  static const auto none = std::make_shared<const model::EncryptionSettings>();
  return none;
}

Result<DB::Handle> DB::WriterHandle() { return Lend(/*writer=*/true); }

Result<DB::Handle> DB::ReaderHandle() { return Lend(/*writer=*/false); }

Result<DB::Handle> DB::Lend(bool writer) {
  State s = Snapshot();
  if (!s.pool) {
    // `exchange` makes only the first refusal through a closed shared handle write a log record;
    // later refusals only return the error.
    if (shared_ && !refusalLogged_.exchange(true)) {
      Log(LogLevel::kWarning, Error(), "Refusing store access through a closed handle",
          {{"path", path_}});
    }
    return NewError("sql: database is closed");
  }
  auto lease = writer ? s.pool->Writer() : s.pool->Reader();
  if (!lease) return lease.error();
  Handle h;
  h.lease_ = std::move(*lease);
  // The handle keeps the settings alive, so the raw pointer given to `SetEncryption` stays valid
  // for as long as the lease is held.
  h.enc_ = std::move(s.enc);
  h.conn_ = h.lease_.get();
  h.conn_->SetEncryption(h.enc_.get());
  return h;
}

void DB::Log(LogLevel level, const Error& err, std::string_view msg,
             std::vector<LogPair> pairs) const {
  if (opts_.log) opts_.log("", level, err, msg, pairs);
}

void DB::Report(ReportKind kind, std::string_view text) const {
  if (opts_.report) opts_.report(kind, text);
}

platform::DataProtection& DB::Protector() const {
  if (opts_.protector) return *opts_.protector;
  static const std::shared_ptr<platform::DataProtection> dp = platform::DefaultDataProtection();
  return *dp;
}

// ---------------------------------------------------------------------------------------------
// Open and close

Result<bool> DB::CreateDBIfNotExists(const std::string& path) {
  // An in-memory database counts as new: `Open` then skips the version check, the scrub and the
  // backup.
  if (path.empty()) return false;
  if (auto st = MakeDirs(fs::path(path).parent_path(), kFolderMode); !st) return st.error();
  // `O_CREAT` leaves an empty file when none exists, so a size of 0 (new or empty) gives false and
  // a non-zero size gives true.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  struct stat st {};
  int rc = ::fstat(fd, &st);
  // `errno` is saved before `close`, which may overwrite it.
  int e = errno;
  ::close(fd);
  if (rc != 0) return Errorf("stat %s: %s", path, std::strerror(e));
  return st.st_size > 0;
}

Result<std::shared_ptr<Pool>> DB::Connect(const Context& ctx, const std::string& path) {
  (void)ctx;
  Log(LogLevel::kInfo, Error(), "Connecting to sqlite DB", {{"path", path}});
  ConnSettings settings;
  std::string target = path;
  if (path.empty()) {
    // A fresh UUID gives every `Open` its own empty database, and `cache=shared` lets all the
    // pool's connections see that same database.
    target = Sprintf("file:%s?mode=memory&cache=shared", NewUUID());
    settings.uri = true;
  }
  return Pool::Open(target, settings, LogAdapter(opts_.log, opts_.sql_log_level));
}

Status DB::CloseConn(Pool& pool) { return pool.Close(); }

Status DB::Open(const Context& ctx) {
  if (tx_ != nullptr || Snapshot().pool) return NewError("db is already open");

  auto existed = CreateDBIfNotExists(path_);
  if (!existed) return existed.error();
  auto pool = Connect(ctx, path_);
  if (!pool) return pool.error();
  {
    std::lock_guard lock(mu_);
    // The state is set before the schema steps because they get their connections through `Lend`,
    // which reads `state_`.
    state_ = State{*pool, nullptr};
  }

  std::optional<semver::Version> current;
  if (*existed) {
    auto v = GetSchemaVersion(ctx);
    if (!v) {
      CloseHeld(ctx, /*optimize=*/false);
      return v.error();
    }
    const semver::Version& last = upgradescripts::LastKnownSchemaVersion();
    if (v->GreaterThan(last)) {
      // Nothing may be written to a file of a newer program: no optimisation at close.
      CloseHeld(ctx, /*optimize=*/false);
      return MakeError<SchemaNewerThanLastKnownErr>(v->String(), last.String());
    }
    static const semver::Version kScrubbed = *semver::NewVersion("1.15.1");
    // Files whose stored version is older than 1.15.1 get their credentials cleaned.
    if (v->LessThan(kScrubbed)) CleanCredentialsFromAllDBs(ctx, path_);
    if (v->LessThan(last)) {
      if (auto st = Backup(ctx); !st) {
        // A failed backup is only logged; the upgrade still runs.
        Log(LogLevel::kError, st.error(),
            Sprintf("Failed to create backup for current version %v", *v));
      }
    }
    // `current` stays empty for a new file, which `UpgradeSchemaIfNeeded` receives as no version.
    current = *v;
  }

  if (auto st = UpgradeSchemaIfNeeded(ctx, current); !st) {
    CloseHeld(ctx, /*optimize=*/false);
    return st;
  }
  // Runs after the upgrade, because an upgrade that rebuilds the servers table drops these
  // indexes.
  EnsureListIndexes();
  if (opts_.encrypt) {
    auto enc = EnsureDBEncrypted(ctx);
    if (!enc) {
      CloseHeld(ctx, /*optimize=*/false);
      return enc.error();
    }
    std::lock_guard lock(mu_);
    // Set only on success, so handles lent before this point carry no settings.
    state_.enc = *enc;
  }
  return Ok();
}

// Indexes over each sort column of the server list and the id, one per direction (the id always
// ascends forward), so that a page reads only its own rows instead of sorting the whole table or
// a large group of equal values. They are outside the versioned layout (an upgrade that rebuilds
// the table drops them; the next open makes them again), and a failure here only costs speed.
void DB::EnsureListIndexes() {
  // The script is built once per process and reused by every `Open`.
  static const std::string kScript = [] {
    static constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
        {"name", "COALESCE(name, '')"},
        {"ip", "ip_integer"},
        {"credentials_name", "COALESCE(credentials_name, '')"},
        {"last_run", "last_full_collection_attempt"},
        {"opt_out_schedule_name", "COALESCE(opt_out_schedule_name, '')"},
        {"status", "COALESCE(status, '')"},
    };
    std::string out;
    for (const auto& [name, expr] : kColumns) {
      out += Sprintf("CREATE INDEX IF NOT EXISTS servers_list_%s_idx ON servers (%s, id);", name,
                     expr);
      out +=
          Sprintf("CREATE INDEX IF NOT EXISTS servers_list_%s_desc_idx ON servers (%s DESC, id);",
                  name, expr);
    }
    // The credentials of the servers whose last collection failed, for the credentials
    // statistics: only those servers' rows, so that the count reads them alone.
    out +=
        "CREATE INDEX IF NOT EXISTS servers_credentials_errors_idx ON servers (credentials_id) "
        "WHERE last_full_collection_job_if_error is not null OR "
        "last_perf_collection_job_if_error is not null;";
    return out;
  }();
  Status st = WithWriter([&](sqlite::Conn& c) -> Status { return c.ExecScript(kScript); });
  if (!st) Log(LogLevel::kWarning, st.error(), "creating the server list indexes");
}

void DB::Close(const Context& ctx) {
  // Returns without clearing anything.
  if (tx_) return;  // a transaction-bound object has no connection of its own
  if (shared_) {
    std::lock_guard lock(mu_);
    // A shared handle only forgets its state; the pool stays open for the owner.
    state_ = State{};
    return;
  }
  CloseHeld(ctx, /*optimize=*/true);
}

void DB::CloseHeld(const Context& ctx, bool optimize) {
  (void)ctx;
  Log(LogLevel::kInfo, Error(), "Closing sqlite DB", {{"path", path_}});
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lock(mu_);
    // The pool is taken out under the lock and closed outside it, so `Snapshot` callers are not
    // blocked while it closes.
    pool = std::move(state_.pool);
    state_ = State{};
  }
  if (!pool) return;
  if (optimize) {
    auto lease = pool->Writer();
    // `analysis_limit` bounds how many rows `optimize` reads per index.
    Status st = lease ? (*lease)->ExecScript("PRAGMA analysis_limit=400; PRAGMA optimize;")
                      : Status(lease.error());
    if (!st) Log(LogLevel::kError, st.error(), "enabling SQLite analysis");
  }
  if (auto st = CloseConn(*pool); !st) Log(LogLevel::kError, st.error(), "closing DB");
}

// ---------------------------------------------------------------------------------------------
// Transactions

Status DB::RunTx(sqlite::Conn& conn, DB& bound, const std::function<Status(DB&)>& fn, TxMode mode) {
  // An error from `fn`, or a thrown exception, rolls back and passes on; otherwise the result of
  // `Commit` is returned.
  if (auto st = conn.Begin(mode); !st) return st;
  Status result;
  try {
    result = fn(bound);
  } catch (...) {
    (void)conn.Rollback();
    throw;
  }
  if (!result) {
    (void)conn.Rollback();
    return result;
  }
  return conn.Commit();
}

Status DB::InTransaction(const Context& ctx, const std::function<Status(DB& tx)>& fn, TxMode mode) {
  // A cancelled context returns before a connection is taken.
  if (Error err = ctx.Err()) return err;
  // A bound object runs the nested call on its own transaction connection.
  if (tx_) return RunTx(*tx_, *this, fn, mode);
  auto h = WriterHandle();
  if (!h) return h.error();
  // `h` lives until `RunTx` returns, so the writer lease, and with it the single writer
  // connection, is held for the whole transaction.
  DB bound(path_, State{Snapshot().pool, h->enc_}, h->conn_);
  return RunTx(**h, bound, fn, mode);
}

Status DB::RunInTransaction(const Context& ctx,
                            const std::function<Status(dataaccess::SORVIDAL&)>& fn) {
  return InTransaction(ctx, [&](DB& tx) { return fn(tx); });
}

Status DB::GarbageCollect(const Context& ctx) {
  (void)ctx;
  // `VACUUM` runs through `WithWriter`, so it waits for the writer connection like any other
  // write.
  return WithWriter([](sqlite::Conn& c) { return c.ExecScript("VACUUM;"); });
}

}  // namespace kavet::sqlite
