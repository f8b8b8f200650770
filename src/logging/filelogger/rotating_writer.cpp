/*
 * Appends whole records to one log file and moves the file to a time-stamped backup name when the
 * next write would pass max_size. A background thread deletes the oldest backups beyond
 * max_backups and gzips the rest when compress is set. Write, Close and Rotate hold mu_ around the
 * descriptor and byte count. Mill only sets a pending flag under mill_mu_ and starts the thread on
 * first use; MillLoop runs one MillOnce pass per wakeup, merging requests. Close waits until no
 * pass is pending or running, and the destructor stops and joins the thread.
 */
#include "logging/filelogger/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "base/format.h"

namespace kavet::filelogger {
namespace {

// A Go-style layout with dashes in place of colons, giving backup names like
// "kavet-2031-05-17T08-30-12.345.log".
constexpr std::string_view kBackupTimeFormat = "2006-01-02T15-04-05.000";
constexpr std::string_view kCompressSuffix = ".gz";

std::string DirName(const std::string& path) {
  // "logs/a.log" gives "logs", "a.log" gives "." and "/a.log" gives "/".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "kavet.log" -> {"kavet-", ".log"}.
std::pair<std::string, std::string> PrefixAndExt(const std::string& filename) {
  std::string base = BaseName(filename);
  // The last dot starts the extension, so "a.b.log" gives {"a.b-", ".log"}. A name with no dot
  // gives {"name-", ""}.
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  return {base.substr(0, base.size() - ext.size()) + "-", ext};
}

std::string Strerror(int e) { return std::strerror(e); }

Status WriteAll(int fd, const char* p, size_t n) {
  // Loops over short writes and retries calls interrupted by a signal.
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return NewError(Strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

Status CompressLogFile(const std::string& src, const std::string& dst) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errorf("failed to open log file: %s", Strerror(errno));
  struct stat st;
  if (fstat(in, &st) != 0) {
    int e = errno;
    close(in);
    return Errorf("failed to stat log file: %s", Strerror(e));
  }
  // The permission bits of the source are copied, so a 0600 log gives a 0600 backup.
  int out = open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    close(in);
    return Errorf("failed to open compressed log file: %s", Strerror(e));
  }
  z_stream zs{};
  Status result = Ok();
  // Window bits 15 + 16 select the gzip wrapper rather than the zlib one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    result = NewError("failed to start gzip compression");
  }
  std::vector<unsigned char> inbuf(64 * 1024), outbuf(64 * 1024);
  bool eof = false;
  while (result && !eof) {
    ssize_t n = read(in, inbuf.data(), inbuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Errorf("failed to read log file: %s", Strerror(errno));
      break;
    }
    // A zero-byte read marks the end. That pass calls deflate with Z_FINISH so the gzip trailer is
    // written, even for an empty file.
    eof = n == 0;
    zs.next_in = inbuf.data();
    zs.avail_in = static_cast<uInt>(n);
    // Output is drained chunk by chunk: a completely filled buffer means deflate may have more to
    // give.
    do {
      zs.next_out = outbuf.data();
      zs.avail_out = static_cast<uInt>(outbuf.size());
      deflate(&zs, eof ? Z_FINISH : Z_NO_FLUSH);
      size_t have = outbuf.size() - zs.avail_out;
      if (Status st = WriteAll(out, reinterpret_cast<char*>(outbuf.data()), have); !st) {
        result = Errorf("failed to write compressed log file: %v", st.error());
        break;
      }
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  close(in);
  if (close(out) != 0 && result)
    result = Errorf("failed to close compressed log file: %s", Strerror(errno));
  // On failure the partial .gz is removed and the source kept; only a complete copy leads to
  // deleting the source.
  if (!result) {
    unlink(dst.c_str());
    return result;
  }
  if (unlink(src.c_str()) != 0) return Errorf("failed to delete log file: %s", Strerror(errno));
  return Ok();
}

struct OldFile {
  Time stamp;
  std::string name;
};

// Lists backups of filename, newest first: names made of the prefix, a parseable stamp, then the
// extension or the extension plus ".gz". The live file never matches because it lacks the "-"
// prefix. An unreadable folder yields an empty list.
std::vector<OldFile> OldLogFiles(const std::string& filename) {
  std::vector<OldFile> files;
  const std::string dir = DirName(filename);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  auto [prefix, ext] = PrefixAndExt(filename);
  const std::string gz_ext = ext + std::string(kCompressSuffix);
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    struct stat st;
    // Entries that cannot be stat'ed, and directories, are skipped.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    // The plain extension is tried first. "kavet-<stamp>.log.gz" does not end in ".log", so it
    // falls through to the .gz form.
    for (const std::string& x : {ext, gz_ext}) {
      if (name.size() <= prefix.size() + x.size() || !name.starts_with(prefix) ||
          !name.ends_with(x)) {
        continue;
      }
      std::string ts = name.substr(prefix.size(), name.size() - prefix.size() - x.size());
      // A name whose middle part does not parse as a stamp is not a backup and is left alone.
      if (auto t = ParseLayout(kBackupTimeFormat, ts)) {
        files.push_back({*t, name});
        break;
      }
    }
  }
  closedir(d);
  // The sort is stable, so backups with equal stamps keep their directory order.
  std::stable_sort(files.begin(), files.end(),
                   [](const OldFile& a, const OldFile& b) { return a.stamp.After(b.stamp); });
  return files;
}

}  // namespace

RotatingWriter::RotatingWriter(RotatingWriterOptions options) : opts_(std::move(options)) {}

RotatingWriter::~RotatingWriter() {
  {
    // The stop flag is set under mill_mu_ so MillLoop cannot miss it between checking and waiting.
    // A pass already pending still runs before the thread exits.
    std::lock_guard lock(mill_mu_);
    mill_stop_ = true;
  }
  mill_cv_.notify_all();
  if (mill_.joinable()) mill_.join();
  if (fd_ >= 0) close(fd_);
}

Status RotatingWriter::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  const int64_t len = static_cast<int64_t>(p.size());
  // A record longer than max_size could never fit any file, so it is refused before anything is
  // opened.
  if (len > opts_.max_size) {
    return Errorf("write length %d exceeds maximum file size %d", len, opts_.max_size);
  }
  // The file is opened lazily: on the first write, and on the first write after Close.
  if (fd_ < 0) {
    if (Status st = OpenExistingOrNew(p.size()); !st) return st;
  }
  // Here the file may reach exactly max_size. With max 100, 60 + 40 fits and 80 + 40 rotates.
  if (size_ + len > opts_.max_size) {
    if (Status st = CloseFile(); !st) return st;
    if (Status st = OpenNew(); !st) return st;
    // Milling starts after the rename, so the new backup is already in the folder when the scan
    // runs.
    Mill();
  }
  if (Status st = WriteAll(fd_, p.data(), p.size()); !st) return st;
  size_ += len;
  return Ok();
}

Status RotatingWriter::Close() {
  Status st;
  {
    std::lock_guard lock(mu_);
    st = CloseFile();
  }
  // The wait happens outside mu_, so writes can go on meanwhile. It returns at once when no pass
  // was ever requested.
  std::unique_lock lock(mill_mu_);
  mill_cv_.wait(lock, [this] { return !mill_pending_ && !mill_busy_; });
  return st;
}

Status RotatingWriter::Rotate() {
  // Rotates even when the file is small; with no file present, OpenNew just creates one.
  std::lock_guard lock(mu_);
  if (Status st = CloseFile(); !st) return st;
  if (Status st = OpenNew(); !st) return st;
  Mill();
  return Ok();
}

Status RotatingWriter::CloseFile() {
  if (fd_ < 0) return Ok();
  // fd_ is cleared before close, so even a failed close leaves the writer closed and the next
  // Write reopens.
  int fd = std::exchange(fd_, -1);
  if (close(fd) != 0) return NewError(Strerror(errno));
  return Ok();
}

Status RotatingWriter::OpenExistingOrNew(size_t write_len) {
  // Milling on open lets backups left by an earlier run be pruned and compressed.
  Mill();
  struct stat st;
  if (stat(opts_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Errorf("error getting log file info: %s", Strerror(errno));
  }
  // Unlike Write, this check starts afresh when the file would land exactly on max_size: with max
  // 10, 6 + 4 rotates.
  if (st.st_size + static_cast<int64_t>(write_len) >= opts_.max_size) {
    if (Status s = OpenNew(); !s) return s;
    Mill();
    return Ok();
  }
  int fd = open(opts_.filename.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC);
  // OpenNew then renames the unopenable file to a backup before creating a new one.
  if (fd < 0) return OpenNew();  // start afresh when the old file cannot be opened
  fd_ = fd;
  size_ = st.st_size;
  return Ok();
}

Status RotatingWriter::OpenNew() {
  const std::string& name = opts_.filename;
  mode_t mode = 0600;
  struct stat st;
  // An existing file is renamed to prefix, UTC stamp and extension, and its mode is carried over
  // to the new file.
  if (stat(name.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;  // a new file keeps the old one's mode
    auto [prefix, ext] = PrefixAndExt(name);
    Time now = opts_.now ? opts_.now() : Time::Now();
    std::string backup =
        DirName(name) + "/" + prefix + FormatLayout(now.UTC(), kBackupTimeFormat) + ext;
    if (rename(name.c_str(), backup.c_str()) != 0) {
      return Errorf("can't rename log file: %s", Strerror(errno));
    }
  }
  int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("can't open new logfile: %s", Strerror(errno));
  fd_ = fd;
  // size_ starts at 0 to match the truncated file.
  size_ = 0;
  return Ok();
}

void RotatingWriter::Mill() {
  // With no backup limit and no compression there is nothing to do, so no thread is started;
  // max_backups 0 means no limit.
  if (opts_.max_backups == 0 && !opts_.compress) return;
  std::lock_guard lock(mill_mu_);
  mill_pending_ = true;
  // The thread starts on first need and captures this; the destructor joins it before the members
  // go away.
  if (!mill_.joinable()) mill_ = std::thread([this] { MillLoop(); });
  mill_cv_.notify_all();
}

void RotatingWriter::MillLoop() {
  std::unique_lock lock(mill_mu_);
  while (true) {
    // Requests that arrive during a pass set mill_pending_ again, so they merge into one further
    // pass.
    mill_cv_.wait(lock, [this] { return mill_pending_ || mill_stop_; });
    if (!mill_pending_) return;  // stopping with nothing to do
    mill_pending_ = false;
    mill_busy_ = true;
    // The lock is dropped for the disk work so Mill and Close are not blocked on it. mill_busy_
    // tells Close that a pass is still running.
    lock.unlock();
    MillOnce();
    lock.lock();
    mill_busy_ = false;
    mill_cv_.notify_all();
  }
}

void RotatingWriter::MillOnce() {
  std::vector<OldFile> files = OldLogFiles(opts_.filename);
  const std::string dir = DirName(opts_.filename);
  std::vector<OldFile> remove, keep;
  // Nothing is deleted while the backups number max_backups or fewer.
  if (opts_.max_backups > 0 && static_cast<size_t>(opts_.max_backups) < files.size()) {
    // Counting names with ".gz" stripped makes a plain and a compressed copy of the same stamp one
    // backup. With max_backups 1, the newest "last_run-<t2>.log" and "last_run-<t2>.log.gz" are
    // both kept, and an older "last_run-<t1>.log.gz" is removed.
    std::set<std::string> preserved;
    for (auto& f : files) {
      std::string fn = f.name;
      if (fn.ends_with(kCompressSuffix)) fn.resize(fn.size() - kCompressSuffix.size());
      preserved.insert(fn);
      if (preserved.size() > static_cast<size_t>(opts_.max_backups)) {
        remove.push_back(std::move(f));
      } else {
        keep.push_back(std::move(f));
      }
    }
  } else {
    keep = std::move(files);
  }
  // Failed deletions are ignored.
  for (const auto& f : remove) unlink((dir + "/" + f.name).c_str());
  if (!opts_.compress) return;
  for (const auto& f : keep) {
    if (f.name.ends_with(kCompressSuffix)) continue;
    const std::string src = dir + "/" + f.name;
    // A failure is reported on standard error, and the remaining backups are still compressed.
    if (Status st = CompressLogFile(src, src + std::string(kCompressSuffix)); !st) {
      std::string msg =
          Sprintf("%v failed to compress log file %s: %v\n", Time::Now(), src, st.error());
      (void)!write(STDERR_FILENO, msg.data(), msg.size());
    }
  }
}

}  // namespace kavet::filelogger
