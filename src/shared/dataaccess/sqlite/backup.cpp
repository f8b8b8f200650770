// Backups before an upgrade, and the scrub of credentials that old versions stored in
// collection URLs (in the database and in every backup).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "shared/dataaccess/sqlite/db.h"
#include "shared/dataaccess/sqlite/fsutil.h"

namespace kavet::sqlite {

namespace fs = std::filesystem;

namespace {

// Blanks every collection URL. VACUUM then rebuilds the file, dropping freed pages that may still
// hold the old text, and the full checkpoint copies write-ahead log content into the main file.
constexpr std::string_view kScrubScript =
    "UPDATE collections SET url = ''; VACUUM; PRAGMA wal_checkpoint(FULL);";

// Copies the live database behind `src` into a new file with SQLite's online backup, so
// content committed but still in the write-ahead log is part of the copy.
Status OnlineBackup(sqlite::Conn& src, const fs::path& dest) {
  // O_TRUNC empties any earlier copy, O_NOFOLLOW refuses a symbolic link as the last path part,
  // and fchmod sets kFileMode whatever the umask.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return Errorf("open %s: %s", dest.string(), std::strerror(errno));
  ::fchmod(fd, kFileMode);
  ::close(fd);

  sqlite3* out = nullptr;
  // Opened without SQLITE_OPEN_CREATE, so the file must already exist; the open above made it.
  int rc = sqlite3_open_v2(dest.c_str(), &out, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    Error err =
        Errorf("open %s: %s", dest.string(), out ? sqlite3_errmsg(out) : sqlite3_errstr(rc));
    sqlite3_close_v2(out);
    return err;
  }
  sqlite3_backup* b = sqlite3_backup_init(out, "main", src.Handle(), "main");
  if (!b) {
    Error err = MakeError<SqliteError>(sqlite3_extended_errcode(out), sqlite3_errmsg(out));
    sqlite3_close_v2(out);
    return err;
  }
  // Copies all pages in one step. A busy or locked source is retried up to 100 times, 50 ms apart,
  // about five seconds in all, and the last result code is kept.
  for (int attempt = 0;; ++attempt) {
    rc = sqlite3_backup_step(b, -1);
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && attempt < 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    break;
  }
  // Finish runs on every path to release the backup handle before the result is judged.
  sqlite3_backup_finish(b);
  Status st;
  if (rc != SQLITE_DONE) st = MakeError<SqliteError>(rc, sqlite3_errstr(rc));
  // A close failure is reported only if the copy itself succeeded, so it never replaces a step
  // error.
  if (sqlite3_close(out) != SQLITE_OK && st) st = NewError("closing the backup copy failed");
  return st;
}

}  // namespace

Error ErrVersionNotFound() {
  static const Error err = NewError("current DB is in invalid state (has no version)");
  return err;
}

Result<std::vector<BackupMetadata>> ListBackups(const std::string& db_dir) {
  const fs::path dir = fs::path(db_dir) / kBackupsFolder;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A missing backups folder means there are no backups, not an error.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<BackupMetadata>{};
    return Errorf("open %s: %s", dir.string(), ec.message());
  }
  std::vector<std::string> names;
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  // Sorting is by name. Entries whose names do not parse as versions are skipped.
  std::sort(names.begin(), names.end());
  std::vector<BackupMetadata> out;
  for (const std::string& name : names) {
    auto v = semver::NewVersion(name);
    if (!v) continue;
    out.push_back({*v, (dir / name).string()});
  }
  return out;
}

// Keeps the two highest versions and removes the rest. The list is re-sorted by version because
// name order puts 1.10.0 before 1.9.0. With five backups, indexes 0 to 2 go. Listing and removal
// errors are ignored.
void RemoveExcesiveBackups(const std::string& db_dir) {
  auto list = ListBackups(db_dir);
  if (!list) return;
  std::stable_sort(
      list->begin(), list->end(),
      [](const BackupMetadata& a, const BackupMetadata& b) { return a.vrsn.LessThan(b.vrsn); });
  // Written as i + 2 < size so that fewer than three backups removes nothing and size - 2 never
  // wraps below zero.
  for (size_t i = 0; i + 2 < list->size(); ++i) {
    std::error_code ec;
    fs::remove_all((*list)[i].path, ec);
  }
}

Status DB::Backup(const Context& ctx) {
  auto v = DBVersion(ctx);
  if (!v) return v.error();
  // A database without a stored version cannot name its backup folder, so it fails with
  // ErrVersionNotFound.
  if (!*v) return ErrVersionNotFound();
  const fs::path db_dir = fs::path(path_).parent_path();
  const fs::path backups = db_dir / kBackupsFolder;
  if (auto st = MakeDirs(backups, kFolderMode); !st)
    return Errorf("backup failed. %+v", st.error());
  const fs::path sub = backups / (*v)->String();
  bool existed = false;
  if (auto st = MakeDir(sub, kFolderMode, &existed); !st) {
    return Errorf("backup failed. err: %v", st.error());
  }
  // An existing folder counts as done even if it holds no copy, so nothing is copied or pruned.
  if (existed) return Ok();  // taken before for this program version
  // The copy runs on the writer connection, so no write from this DB lands mid-copy.
  Status copied = WithWriter([&](sqlite::Conn& c) { return OnlineBackup(c, sub / kDBFileName); });
  if (!copied) return Errorf("backup failed. err: %v", copied.error());
  RemoveExcesiveBackups(db_dir.string());
  return Ok();
}

void DB::CleanCredentialsFromAllDBs(const Context& ctx, const std::string& path) {
  const std::string db_dir = fs::path(path).parent_path().string();
  // The live database comes first; if listing fails, the failure is logged and only the live
  // database is scrubbed.
  std::vector<std::string> targets = {path};
  auto list = ListBackups(db_dir);
  if (!list) {
    Log(LogLevel::kError, list.error(), "listing backups", {{"dbDir", db_dir}});
  } else {
    for (const BackupMetadata& b : *list)
      targets.push_back((fs::path(b.path) / kDBFileName).string());
  }
  // Each failure is logged and the loop goes on, so one broken backup does not stop the rest.
  for (const std::string& target : targets) {
    if (auto st = CleanCredentials(ctx, target); !st) {
      Log(LogLevel::kError, st.error(), "cleaning credentials", {{"db", target}});
    }
  }
}

Status DB::CleanCredentials(const Context& ctx, const std::string& path) {
  (void)ctx;
  if (path == path_) {
    // The open database itself: its writer does the work, so no second connection writes or
    // checkpoints the same file.
    return WithWriter([](sqlite::Conn& c) { return c.ExecScript(kScrubScript); });
  }
  // A backup file gets its own connection, without WAL and with no busy wait, so a locked file
  // fails at once instead of blocking.
  ConnSettings settings;
  settings.wal = false;
  settings.busy_timeout_ms = 0;
  settings.create = false;  // a backup folder without its copy gets none made
  auto conn = sqlite::Conn::Open(path, settings,
                                 LogAdapter(opts_.log, opts_.sql_log_level, {{"db", path}}));
  if (!conn) return conn.error();
  Status st = (*conn)->ExecScript(kScrubScript);
  (void)(*conn)->Close();
  return st;
}

}  // namespace kavet::sqlite
