// The one logger every part of the service writes through. A Logger is an immutable value,
// cheap to copy (one shared pointer) and safe to use from any number of threads; WithName and
// WithValues give changed copies. Records that pass the verbosity test go once to the file log
// and once to the optional mirror (the cloud log sink sets itself there). The logger travels in
// the Context: NewContext stores it, FromContextOrDiscard takes it out, and code that runs
// without one silently logs nothing. Close, called once by the service's stop, closes the
// mirror and the log files.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "logging/filelogger/filelogger.h"
#include "logging/filelogger/value.h"

namespace kavet::applogger {

using Verbosity = int;
using Value = filelogger::Value;

// Severities of the mirrored records (the hosted log service's scale).
inline constexpr int kSeverityDebug = 100;
inline constexpr int kSeverityInfo = 200;
inline constexpr int kSeverityWarning = 400;
inline constexpr int kSeverityError = 500;

// Where accepted records are copied besides the file log. Implementations serialise their own
// work; Log and LogError must not block for long.
class Mirror {
 public:
  virtual ~Mirror() = default;
  virtual void Log(int severity, const std::string& message, std::span<const Value> kv) = 0;
  virtual void LogError(const Error& err, const std::string& message,
                        std::span<const Value> kv) = 0;
  virtual Status Close() = 0;
};

struct options {
  std::shared_ptr<Mirror> cloudLogger;  // none: records are not copied
  Verbosity verbosity = 2;
};
using Option = std::function<void(options&)>;
Option WithVerbosity(Verbosity v);
Option WithCloudLogger(std::shared_ptr<Mirror> mirror);

class Logger {
 public:
  // The discarding logger (the same as Discard()).
  Logger();

  // Written when verbosity is 0 or more / above 0 / above 1 / above 2.
  template <class... KV>
  void Error(const kavet::Error& err, std::string_view msg, const KV&... kv) const {
    if (s_->verbosity < 0) return;
    if constexpr (sizeof...(KV) == 0) {
      LogError(err, msg, {});
    } else {
      const Value pairs[] = {Value(kv)...};
      LogError(err, msg, pairs);
    }
  }
  template <class... KV>
  void Warning(std::string_view msg, const KV&... kv) const {
    if (s_->verbosity <= 0) return;
    Emit(kSeverityWarning, msg, kv...);
  }
  template <class... KV>
  void Info(std::string_view msg, const KV&... kv) const {
    if (s_->verbosity <= 1) return;
    Emit(kSeverityInfo, msg, kv...);
  }
  template <class... KV>
  void Debug(std::string_view msg, const KV&... kv) const {
    if (s_->verbosity <= 2) return;
    Emit(kSeverityDebug, msg, kv...);
  }

  // The same with the pairs as a list; `severity` is kSeverityDebug, Info or Warning.
  void Log(int severity, std::string_view msg, std::span<const Value> kv) const;
  void LogError(const kavet::Error& err, std::string_view msg, std::span<const Value> kv) const;
  bool Enabled(int severity) const;

  // The name joined to the current one with ".".
  Logger WithName(std::string_view name) const;
  template <class... KV>
  Logger WithValues(const KV&... kv) const {
    const Value pairs[] = {Value(kv)...};
    return WithValueList(pairs);
  }
  Logger WithValueList(std::span<const Value> kv) const;

  // Closes the mirror, then every log file; the failures joined into one error.
  Status Close() const;

  std::string LogsDir() const;          // appDir/logs
  std::string LastRunFilePath() const;  // appDir/logs/last_run.log
  std::string AllRunsFilePath() const;  // appDir/logs/kavet.log

  // Same file sink, same application folder and the same mirror (or none on both).
  bool Equal(const Logger& o) const;

  Verbosity verbosity() const { return s_->verbosity; }
  const std::string& name() const { return s_->name; }
  const std::vector<Value>& keysAndValues() const { return s_->keysAndValues; }
  const std::string& appDir() const { return s_->appDir; }
  const filelogger::Handle& fileLogger() const { return s_->fileLogger; }

 private:
  friend Logger New(filelogger::Handle, std::string,
                    std::vector<std::shared_ptr<filelogger::Closer>>, std::span<const Option>);
  struct State {
    filelogger::Handle fileLogger;
    std::string appDir;
    std::vector<std::shared_ptr<filelogger::Closer>> files;
    Verbosity verbosity = 0;
    std::string name;
    std::vector<Value> keysAndValues;
    std::shared_ptr<Mirror> cloudLogger;
  };
  explicit Logger(std::shared_ptr<const State> s) : s_(std::move(s)) {}

  template <class... KV>
  void Emit(int severity, std::string_view msg, const KV&... kv) const {
    if constexpr (sizeof...(KV) == 0) {
      Log(severity, msg, {});
    } else {
      const Value pairs[] = {Value(kv)...};
      Log(severity, msg, pairs);
    }
  }
  std::string CloudMessage(std::string_view msg) const;
  std::vector<Value> CloudPairs(std::span<const Value> kv) const;

  std::shared_ptr<const State> s_;
};

// A logger over the file handle with verbosity 2 and no mirror, changed by the options.
Logger New(filelogger::Handle fileLogger, std::string appDir,
           std::vector<std::shared_ptr<filelogger::Closer>> files,
           std::span<const Option> opts = {});

// The discarding logger: no file sink, verbosity 0, no folder, no mirror.
Logger Discard();

Context NewContext(const Context& ctx, const Logger& logger);
Logger FromContextOrDiscard(const Context& ctx);
Context ContextWithName(const Context& ctx, std::string_view name);
template <class... KV>
Context ContextWithValues(const Context& ctx, const KV&... kv) {
  return NewContext(ctx, FromContextOrDiscard(ctx).WithValues(kv...));
}

}  // namespace kavet::applogger
