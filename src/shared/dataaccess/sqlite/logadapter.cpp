/*
 * Implements the SQL statement log's level checks and record writing. Trace asks WouldTrace first
 * and only then builds its TraceInfo; WriteTrace adds the timing and the statement's key-value
 * pairs to the adapter's fixed pairs and passes them to the log callback, while Write sends the
 * prefixed "[I]"/"[W]"/"[E]" lines.
 */
#include "shared/dataaccess/sqlite/logadapter.h"

#include "base/time.h"

namespace kavet::sqlite {

// A function-local static, so the error is built once, on the first call, and every later call
// returns that same value for callers to test against.
Error ErrRecordNotFound() {
  static const Error err = NewError("record not found");
  return err;
}

LogAdapter LogAdapter::LogMode(int level) const {
  LogAdapter copy = *this;
  copy.level_ = level;
  return copy;
}

bool LogAdapter::WouldTrace(const kavet::Error& err) const {
  // A missing callback or the silent level (1) traces nothing; at the store's level 3 failed
  // statements are traced and successful ones are not.
  if (!log_ || level_ < kError) return false;
  if (!err && level_ < kInfo) return false;
  // A single-row read that finds nothing is an expected outcome, so it is never logged as a failed
  // statement.
  if (err && IsErr(err, ErrRecordNotFound())) return false;
  return true;
}

void LogAdapter::Write(LogLevel level, const std::string& msg) const {
  if (log_) log_(kSQLLoggerName, level, kavet::Error(), msg, values_);
}

void LogAdapter::WriteTrace(std::chrono::steady_clock::time_point start, const TraceInfo& info,
                            const kavet::Error& err) const {
  const auto elapsed =
      std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  // The adapter's own pairs come first and the four statement keys are appended after them; this
  // is a copy, so values_ is not changed.
  std::vector<LogPair> pairs = values_;
  pairs.push_back({"sql", info.sql});
  pairs.push_back({"bound values", int64_t{info.bound_values}});
  pairs.push_back({"rows affected", info.rows});
  pairs.push_back({"elapsed", FormatDuration(elapsed)});
  if (err) {
    // log_ is called without a check because WriteTrace is reached only through Trace, after
    // WouldTrace has confirmed that log_ is set.
    log_(kSQLLoggerName, LogLevel::kError, err, "SQL Statement", pairs);
  } else {
    log_(kSQLLoggerName, LogLevel::kInfo, err, "SQL Statement Completed", pairs);
  }
}

}  // namespace kavet::sqlite
