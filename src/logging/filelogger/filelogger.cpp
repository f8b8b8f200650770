/*
 * Builds the log folder, the all-runs and last-run rotating writers, and the handles that turn
 * records into tab-separated text lines. New applies the options, creates the folder, makes the
 * all-runs writer, deletes the previous run's last_run files, makes the last-run writer, and wraps
 * the writers in one shared Core. A Handle points at an immutable State holding the core, the
 * dotted name and the pre-encoded pairs. WithName and WithValues build a new State rather than
 * change the old one. Handle::Write assembles the whole line, and Core::WriteLine passes it to
 * each writer in turn.
 */
#include "logging/filelogger/filelogger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace kavet::filelogger {
namespace {

// mkdir applies the process umask to this mode, so with umask 022 the folder ends up 0750.
constexpr mode_t kDirMode = 0750;
constexpr int64_t kMiB = 1024 * 1024;
constexpr int kAllRunsMaxBackups = 10;
constexpr int kLastRunMaxBackups = 1;

// Go's os.MkdirAll: every missing folder gets `mode`.
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Errorf("mkdir %s: %s", path, std::strerror(ENOTDIR));
  }
  // Trailing slashes are skipped before looking for the parent. "/a/b/" gives slash 2 and parent
  // "/a"; a top-level "/a" gives slash 0, so there is no recursion.
  size_t slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MkdirAll(path.substr(0, slash), mode); !s) return s;
  }
  // EEXIST is accepted because the folder may appear between the stat above and this call.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Errorf("mkdir %s: %s", path, std::strerror(errno));
  }
  return Ok();
}

Status RemovePreviousLastRunFiles(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Errorf("open %s: %s", dir, std::strerror(errno));
  Status result = Ok();
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a symlink count as a file, so a matching link is itself unlinked.
    // "." and ".." and folders such as "last_run.d.log" are skipped as directories.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = Errorf("lstat %s/%s: %s", dir, name, std::strerror(errno));
      break;
    }
    // Matches "last_run.log" and uncompressed backups like "last_run-<stamp>.log". Compressed
    // ".log.gz" backups do not end in ".log", so they stay.
    if (S_ISDIR(st.st_mode) || !name.starts_with("last_run") || !name.ends_with(".log")) continue;
    if (unlinkat(dirfd(d), e->d_name, 0) != 0) {
      result = Errorf("remove %s/%s: %s", dir, name, std::strerror(errno));
      break;
    }
  }
  closedir(d);
  return result;
}

// Members of a log-line JSON object, without the braces.
std::string Members(JsonWriter& w) {
  // The writer yields a whole object such as {"a": 1}. Dropping the first and last characters
  // leaves the members, and an empty object gives "".
  std::string s = w.Take();
  if (s.size() < 2) return "";
  return s.substr(1, s.size() - 2);
}

}  // namespace

Option AllRunsMaxFileSizeMiB(int size) {
  return [size](Options& o) { o.allRunsMaxFileSizeMiB = size; };
}

Option DisableLastRun() {
  return [](Options& o) { o.disableLastRun = true; };
}

std::string_view LevelWord(int level) {
  if (level >= 0) return "high";
  if (level == -1) return "medium";
  if (level == -2) return "low";
  return "debug";
}

Core::Core(std::vector<std::shared_ptr<RotatingWriter>> writers, std::function<Time()> now)
    : writers_(std::move(writers)), now_(std::move(now)) {}

Time Core::Now() const {
  // An injected clock is used as is, with no zone lookup.
  if (now_) return now_();
  const Time utc = Time::FromSysTime(std::chrono::system_clock::now());
  const int64_t minute = utc.Unix() / 60;
  // The lock guards the three cached zone fields, which change inside a const method shared by
  // every handle. zone_minute_ starts at INT64_MIN, which forces a lookup on the first call.
  std::lock_guard lock(zone_mu_);
  if (minute != zone_minute_) {
    const Time local = utc.Local();
    zone_minute_ = minute;
    zone_offset_ = local.OffsetSeconds();
    zone_name_ = local.ZoneName();
  }
  return utc.In(zone_offset_, zone_name_);
}

void Core::WriteLine(std::string_view line) const {
  for (const auto& w : writers_) {
    if (Status st = w->Write(line); !st) {
      // A failing writer is reported straight to standard error, not through the writers, and the
      // remaining writers still get the line.
      std::string msg = Sprintf("%v write error: %v\n", Time::Now(), st.error());
      (void)!write(STDERR_FILENO, msg.data(), msg.size());
    }
  }
}

Handle::Handle(std::shared_ptr<const Core> core)
    : state_(std::make_shared<const State>(State{std::move(core), "", ""})) {}

const std::string& Handle::Name() const {
  static const std::string kEmpty;
  return state_ ? state_->name : kEmpty;
}

Handle Handle::WithName(std::string_view name) const {
  // A default handle has no sink, so it is returned unchanged.
  if (!state_) return *this;
  std::string full =
      state_->name.empty() ? std::string(name) : state_->name + "." + std::string(name);
  return Handle(
      std::make_shared<const State>(State{state_->core, std::move(full), state_->fields}));
}

Handle Handle::WithValues(std::span<const Value> kv) const {
  if (!state_) return *this;
  // Malformed pairs are reported now, once, through this handle's own sink. The new members are
  // joined with ", " to those already held.
  std::string added = EncodeFields(kv, nullptr);
  std::string fields = state_->fields;
  if (!added.empty()) {
    if (!fields.empty()) fields += ", ";
    fields += added;
  }
  return Handle(
      std::make_shared<const State>(State{state_->core, state_->name, std::move(fields)}));
}

void Handle::Info(std::string_view msg, std::span<const Value> kv) const {
  if (!state_) return;
  Write(0, msg, EncodeFields(kv, nullptr));
}

void Handle::Error(const kavet::Error& err, std::string_view msg, std::span<const Value> kv) const {
  if (!state_) return;
  // Level 2 still prints "high", as do level 0 and the level 3 of malformed-pair reports.
  Write(2, msg, EncodeFields(kv, &err));
}

std::string Handle::EncodeFields(std::span<const Value> kv, const kavet::Error* err) const {
  JsonWriter w(JsonStyle::kLogLine);
  w.BeginObject();
  // Pairs are read two at a time. For {"a", 1, "dangling"}, i = 0 writes "a": 1, and i = 2 is the
  // last element, so it is reported and dropped.
  for (size_t i = 0; i < kv.size(); i += 2) {
    if (i + 1 == kv.size()) {
      JsonWriter extra(JsonStyle::kLogLine);
      extra.BeginObject();
      extra.Key("ignored key");
      kv[i].WriteJSON(extra);
      extra.EndObject();
      // The report goes out before the record being encoded, so it lands above it in the file,
      // with this handle's name and stored fields.
      Write(3, "odd number of arguments passed as key-value pairs for logging", Members(extra));
      break;
    }
    // For {"a", 1, 7, "x", "b", 2}, the key 7 stops the loop at i = 2, so "b": 2 is dropped too.
    if (!kv[i].IsKey()) {
      JsonWriter extra(JsonStyle::kLogLine);
      extra.BeginObject();
      extra.Key("invalid key");
      kv[i].WriteJSON(extra);
      extra.EndObject();
      Write(3, "non-string key argument passed to logging, ignoring all later arguments",
            Members(extra));
      break;
    }
    w.Key(kv[i].text());
    kv[i + 1].WriteJSON(w);
  }
  // The error comes after all pairs; a nil error adds nothing.
  if (err != nullptr && *err) {
    w.Key("error");
    w.String(err->Message());
  }
  w.EndObject();
  return Members(w);
}

void Handle::Write(int level, std::string_view msg, const std::string& own_fields) const {
  // Requires a sink: Info, Error and WithValues check state_ before anything reaches here.
  const State& s = *state_;
  std::string line = FormatRFC3339Nano(s.core->Now());
  // The extra 16 bytes are an estimate for tabs, braces, separator and line ending; going over
  // only costs a reallocation.
  line.reserve(line.size() + msg.size() + s.name.size() + s.fields.size() + own_fields.size() + 16);
  line += '\t';
  line += LevelWord(level);
  line += '\t';
  if (!s.name.empty()) {
    line += s.name;
    line += '\t';
  }
  line += msg;
  // Handle fields come before the record's own. With neither, the line has no braces at all.
  if (!s.fields.empty() || !own_fields.empty()) {
    line += "\t{";
    line += s.fields;
    if (!s.fields.empty() && !own_fields.empty()) line += ", ";
    line += own_fields;
    line += '}';
  }
  // The whole line, ending included, is built first so each file receives it in a single Write.
  line += kLineEnding;
  s.core->WriteLine(line);
}

Result<Loggers> New(const std::string& appDir, std::span<const Option> options,
                    std::function<Time()> now) {
  Options opts;
  // Options run in order, so a later one overrides an earlier one.
  for (const auto& o : options) o(opts);
  const std::string logs = appDir + "/" + std::string(kLogsDir);
  if (Status st = MkdirAll(logs, kDirMode); !st) return st.error();

  // Sizes are given in MiB and widened to 64 bits, so the default 10 becomes 10485760 bytes. The
  // fourth field turns on gzip of backups.
  auto main_writer = std::make_shared<RotatingWriter>(
      RotatingWriterOptions{logs + "/" + std::string(kAllRunsFile),
                            opts.allRunsMaxFileSizeMiB * kMiB, kAllRunsMaxBackups, true, now});
  // On failure the all-runs writer already made is closed before the error is returned.
  if (Status st = RemovePreviousLastRunFiles(logs); !st) {
    (void)main_writer->Close();
    return st.error();
  }
  auto last_run_writer = std::make_shared<RotatingWriter>(
      RotatingWriterOptions{logs + "/" + std::string(kLastRunFile),
                            opts.lastRunMaxFileSizeMiB * kMiB, kLastRunMaxBackups, true, now});

  std::vector<std::shared_ptr<RotatingWriter>> writers;
  // With DisableLastRun the last-run writer still exists but receives no lines, so its file is
  // never created.
  if (!opts.disableLastRun) writers.push_back(last_run_writer);
  writers.push_back(main_writer);
  Loggers out;
  out.handle = Handle(std::make_shared<const Core>(std::move(writers), std::move(now)));
  // Both writers are returned for closing, last-run first, whether or not it is used.
  out.closers = {last_run_writer, main_writer};
  return out;
}

}  // namespace kavet::filelogger
