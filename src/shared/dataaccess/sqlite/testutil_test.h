// Helpers of the store tests: temporary folders and a recorder of log records and reports.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "shared/dataaccess/sqlite/log.h"

namespace kavet::sqlite::testing {

// Creates a unique directory under the system temp path with mkdtemp when constructed. The
// destructor removes it and everything in it, ignoring any errors.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavet-store-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Returns the permission bits plus the setuid, setgid and sticky bits of a path, or 0 when stat
// fails.
inline mode_t FileMode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct LogRecord {
  std::string name;
  LogLevel level;
  std::string error;  // empty: none
  std::string msg;
  std::vector<LogPair> pairs;

  // The value of a key as text ("" when absent).
  std::string Value(std::string_view key) const {
    // Only the first pair with the key counts. A string value is returned as is, and any other
    // value is read as an int64 and printed in decimal.
    for (const LogPair& p : pairs) {
      if (p.key != key) continue;
      if (auto* s = std::get_if<std::string>(&p.value)) return *s;
      return std::to_string(std::get<int64_t>(p.value));
    }
    return "";
  }
  bool HasKey(std::string_view key) const {
    for (const LogPair& p : pairs) {
      if (p.key == key) return true;
    }
    return false;
  }
};

// Collects log records and reports passed to the callbacks it hands out. The callbacks capture
// this, so the Recorder must outlive every callback in use.
class Recorder {
 public:
  LogFunc Log() {
    return [this](std::string_view name, LogLevel level, const Error& err, std::string_view msg,
                  std::span<const LogPair> pairs) {
      // A single mutex guards both lists, so the callbacks can be called from several threads
      // while a test reads.
      std::lock_guard lock(mu_);
      // When there is no error, the error is stored as an empty string.
      records_.push_back({std::string(name), level, err ? err.Message() : "", std::string(msg),
                          std::vector<LogPair>(pairs.begin(), pairs.end())});
    };
  }
  ReportFunc Report() {
    return [this](ReportKind kind, std::string_view text) {
      std::lock_guard lock(mu_);
      reports_.emplace_back(kind, std::string(text));
    };
  }
  std::vector<LogRecord> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Filters a snapshot copy by exact message, so it never holds the lock while it compares.
  std::vector<LogRecord> WithMessage(std::string_view msg) const {
    std::vector<LogRecord> out;
    for (const LogRecord& r : Records()) {
      if (r.msg == msg) out.push_back(r);
    }
    return out;
  }
  std::vector<std::pair<ReportKind, std::string>> Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
    reports_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
  std::vector<std::pair<ReportKind, std::string>> reports_;
};

}  // namespace kavet::sqlite::testing
