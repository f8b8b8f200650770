// User-facing progress messages of six kinds, reported without knowing where the user looks.
// A Reporter travels in the Context; code that finds none gets one that drops everything. The
// log reporter writes each message as a record of its logger, and a reporter taken from a
// context writes through that context's logger. Reporters are immutable and may be used from
// any number of threads.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "logging/applogger/applogger.h"

namespace kavet::reporter {

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Error(std::string_view msg) const = 0;
  virtual void Info(std::string_view msg) const = 0;
  virtual void PlainText(std::string_view msg) const = 0;
  virtual void Raw(std::string_view msg) const = 0;
  virtual void Success(std::string_view msg) const = 0;
  virtual void Warning(std::string_view msg) const = 0;
  virtual std::shared_ptr<const Reporter> WithLogger(const applogger::Logger& log) const = 0;
};

using ReporterPtr = std::shared_ptr<const Reporter>;

// Every operation does nothing.
class DiscardReporter final : public Reporter {
 public:
  void Error(std::string_view) const override {}
  void Info(std::string_view) const override {}
  void PlainText(std::string_view) const override {}
  void Raw(std::string_view) const override {}
  void Success(std::string_view) const override {}
  void Warning(std::string_view) const override {}
  ReporterPtr WithLogger(const applogger::Logger&) const override;
};

// "no reporter.Reporter was present": the context carries no reporter.
class NotFoundError : public ErrorNode {
 public:
  std::string Message() const override { return "no reporter.Reporter was present"; }
  bool IsNotFound() const { return true; }
};

// Writes each message as one record (message "ReportError", "ReportWarning", ...) with the pair
// "msg"; Error, Warning and PlainText as error, warning and information records, Info, Success
// and Raw as debug records.
ReporterPtr NewLogReporter(const applogger::Logger& log);

Context NewContext(const Context& ctx, ReporterPtr r);
// The context's reporter re-bound to the context's logger, or a NotFoundError.
Result<ReporterPtr> FromContext(const Context& ctx);
// FromContext, or a DiscardReporter.
ReporterPtr FromContextOrDiscard(const Context& ctx);

// The console set-up done once at program start (escape sequences on newer Windows consoles).
void InitConsole();

}  // namespace kavet::reporter
