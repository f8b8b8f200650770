// The small logging and reporting interface through which the store writes its records: one
// callback for log records (logger name, level, error, message, key-value pairs) and one for
// user-visible progress messages. The service wires them to its application logger and
// reporter; an empty callback discards. Callbacks may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace kavet::sqlite {

enum class LogLevel { kError, kWarning, kInfo, kDebug };

using LogValue = std::variant<std::string, int64_t>;

struct LogPair {
  std::string key;
  LogValue value;
};

// `name` is empty for the store's own records and kSQLLoggerName for SQL statements (a child
// logger of that name). `err` is nil unless the record carries an error.
using LogFunc = std::function<void(std::string_view name, LogLevel level, const Error& err,
                                   std::string_view msg, std::span<const LogPair> pairs)>;

inline constexpr std::string_view kSQLLoggerName = "sql";

enum class ReportKind { kRaw, kSuccess };
using ReportFunc = std::function<void(ReportKind kind, std::string_view text)>;

}  // namespace kavet::sqlite
