// The SQL statement log: routes the store's statement traces and its "[I] "/"[W] "/"[E] " lines
// into the application log at a level (1 silent, 2 errors, 3 warnings, 4 everything). Logged SQL
// is the statement text with its placeholders and the number of bound values; bound values are
// never logged, as they can be secrets. The store builds it at level 3.
// Thread safety: immutable after construction; may be shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "shared/dataaccess/sqlite/log.h"

namespace kavet::sqlite {

// What a statement trace shows.
struct TraceInfo {
  std::string sql;  // with placeholders
  int bound_values = 0;
  int64_t rows = 0;  // rows changed, or rows read by a query
};

// The store's "no row" error: a single-row read found nothing ("record not found").
Error ErrRecordNotFound();

class LogAdapter {
 public:
  static constexpr int kSilent = 1;
  static constexpr int kError = 2;
  static constexpr int kWarn = 3;
  static constexpr int kInfo = 4;

  LogAdapter() = default;  // discards everything
  LogAdapter(LogFunc log, int level, std::vector<LogPair> values = {})
      : log_(std::move(log)), level_(level), values_(std::move(values)) {}

  // A copy at another level; this adapter does not change.
  LogAdapter LogMode(int level) const;
  int Level() const { return level_; }

  template <class... A>
  void Info(std::string_view format, const A&... args) const {
    if (level_ >= kInfo) Write(LogLevel::kInfo, "[I] " + Sprintf(format, args...));
  }
  template <class... A>
  void Warn(std::string_view format, const A&... args) const {
    if (level_ >= kWarn) Write(LogLevel::kWarning, "[W] " + Sprintf(format, args...));
  }
  // Written as an info record, not an error record.
  template <class... A>
  void Error(std::string_view format, const A&... args) const {
    if (level_ >= kError) Write(LogLevel::kInfo, "[E] " + Sprintf(format, args...));
  }

  // Whether Trace would write anything for a statement that ended with `err`.
  bool WouldTrace(const kavet::Error& err) const;

  // A failed statement gives an error record "SQL Statement"; at level 4 a successful one gives
  // an info record "SQL Statement Completed". Keys: "sql", "bound values", "rows affected",
  // "elapsed". `info` is only called when a record is written.
  template <class F>
  void Trace(std::chrono::steady_clock::time_point start, F&& info, const kavet::Error& err) const {
    if (!WouldTrace(err)) return;
    WriteTrace(start, info(), err);
  }

 private:
  void Write(LogLevel level, const std::string& msg) const;
  void WriteTrace(std::chrono::steady_clock::time_point start, const TraceInfo& info,
                  const kavet::Error& err) const;

  LogFunc log_;
  int level_ = kSilent;
  std::vector<LogPair> values_;
};

}  // namespace kavet::sqlite
