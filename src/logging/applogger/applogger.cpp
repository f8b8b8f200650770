/*
 * Implements the application logger. New folds the options into a shared State, and WithName and
 * WithValueList each copy that State into a new Logger, so existing copies never change. Log and
 * LogError first check Enabled, then write to the file handle and, when a mirror is set, forward
 * the record with the logger's name as a prefix and its stored pairs ahead of the call's pairs.
 * The Logger travels in a Context under contextKey, and Discard is the fallback when none is
 * stored.
 */
#include "logging/applogger/applogger.h"

#include <filesystem>

#include "base/format.h"

namespace kavet::applogger {
namespace {

// Key type for Context values; Type tells the context that the stored value is a Logger.
struct contextKey {
  using Type = Logger;
};

// Joins and lexically normalises without touching the disk, so "/var/app/" and "logs" give
// "/var/app/logs".
std::string CleanJoin(const std::string& a, std::string_view b) {
  return (std::filesystem::path(a) / std::filesystem::path(b)).lexically_normal().string();
}

}  // namespace

Option WithVerbosity(Verbosity v) {
  return [v](options& o) { o.verbosity = v; };
}

Option WithCloudLogger(std::shared_ptr<Mirror> mirror) {
  return [mirror = std::move(mirror)](options& o) { o.cloudLogger = mirror; };
}

Logger::Logger() : Logger(Discard()) {}

Logger New(filelogger::Handle fileLogger, std::string appDir,
           std::vector<std::shared_ptr<filelogger::Closer>> files, std::span<const Option> opts) {
  // Options run in order, so a later WithVerbosity overrides an earlier one; with none, verbosity
  // stays at the options default of 2.
  options o;
  for (const auto& opt : opts) opt(o);
  auto s = std::make_shared<Logger::State>();
  s->fileLogger = std::move(fileLogger);
  s->appDir = std::move(appDir);
  s->files = std::move(files);
  s->verbosity = o.verbosity;
  s->cloudLogger = std::move(o.cloudLogger);
  return Logger(std::move(s));
}

Logger Discard() {
  // Built once on first use; every call returns a copy that shares the same State.
  static const Logger discard = New(filelogger::Handle(), "", {}, {{WithVerbosity(0)}});
  return discard;
}

bool Logger::Enabled(int severity) const {
  switch (severity) {
    case kSeverityError:
      return s_->verbosity >= 0;
    case kSeverityWarning:
      return s_->verbosity > 0;
    case kSeverityInfo:
      return s_->verbosity > 1;
    default:
      // Debug and any unknown severity need verbosity 3 or more.
      return s_->verbosity > 2;
  }
}

std::string Logger::CloudMessage(std::string_view msg) const {
  if (s_->name.empty()) return std::string(msg);
  return Sprintf("%s: %s", s_->name, msg);
}

std::vector<Value> Logger::CloudPairs(std::span<const Value> kv) const {
  std::vector<Value> pairs;
  pairs.reserve(s_->keysAndValues.size() + kv.size());
  pairs.insert(pairs.end(), s_->keysAndValues.begin(), s_->keysAndValues.end());
  pairs.insert(pairs.end(), kv.begin(), kv.end());
  return pairs;
}

void Logger::Log(int severity, std::string_view msg, std::span<const Value> kv) const {
  if (!Enabled(severity)) return;
  // Every non-error severity goes to the file log's Info; the severity itself reaches only the
  // mirror.
  s_->fileLogger.Info(msg, kv);
  if (s_->cloudLogger) s_->cloudLogger->Log(severity, CloudMessage(msg), CloudPairs(kv));
}

void Logger::LogError(const kavet::Error& err, std::string_view msg,
                      std::span<const Value> kv) const {
  if (!Enabled(kSeverityError)) return;
  s_->fileLogger.Error(err, msg, kv);
  if (s_->cloudLogger) s_->cloudLogger->LogError(err, CloudMessage(msg), CloudPairs(kv));
}

Logger Logger::WithName(std::string_view name) const {
  auto s = std::make_shared<State>(*s_);
  // "A" then "B" gives "A.B"; the file handle receives just the new name, and only when it has a
  // sink.
  s->name = s_->name.empty() ? std::string(name) : Sprintf("%s.%s", s_->name, name);
  if (s_->fileLogger.HasSink()) s->fileLogger = s_->fileLogger.WithName(name);
  return Logger(std::move(s));
}

Logger Logger::WithValueList(std::span<const Value> kv) const {
  auto s = std::make_shared<State>(*s_);
  if (s_->fileLogger.HasSink()) s->fileLogger = s_->fileLogger.WithValues(kv);
  // The copied State holds its own vector, so appending here never grows the pairs seen by the
  // parent or by its other copies.
  s->keysAndValues.insert(s->keysAndValues.end(), kv.begin(), kv.end());
  return Logger(std::move(s));
}

Status Logger::Close() const {
  std::vector<kavet::Error> errs;
  // The mirror is closed first, and every file is still closed after any failure; all errors are
  // joined into one.
  if (s_->cloudLogger) {
    if (Status st = s_->cloudLogger->Close(); !st) errs.push_back(st.error());
  }
  for (const auto& f : s_->files) {
    if (Status st = f->Close(); !st) errs.push_back(st.error());
  }
  return Join(std::move(errs));
}

std::string Logger::LogsDir() const { return CleanJoin(s_->appDir, filelogger::kLogsDir); }

std::string Logger::LastRunFilePath() const {
  return CleanJoin(LogsDir(), filelogger::kLastRunFile);
}

std::string Logger::AllRunsFilePath() const {
  return CleanJoin(LogsDir(), filelogger::kAllRunsFile);
}

bool Logger::Equal(const Logger& o) const {
  // Name, verbosity, stored pairs and files are not compared directly.
  return s_->fileLogger.SameSink(o.s_->fileLogger) && s_->appDir == o.s_->appDir &&
         s_->cloudLogger == o.s_->cloudLogger;
}

Context NewContext(const Context& ctx, const Logger& logger) {
  return WithValue<contextKey>(ctx, logger);
}

Logger FromContextOrDiscard(const Context& ctx) {
  if (const Logger* l = ctx.Value<contextKey>()) return *l;
  return Discard();
}

Context ContextWithName(const Context& ctx, std::string_view name) {
  return NewContext(ctx, FromContextOrDiscard(ctx).WithName(name));
}

}  // namespace kavet::applogger
