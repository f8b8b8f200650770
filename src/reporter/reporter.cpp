/*
 * Implements reporters and how they travel in a Context. A LogReporter sends each message to its
 * logger at a fixed level, and a DiscardReporter drops everything. NewContext stores a reporter
 * under a private key. FromContext fetches it and re-binds it to the context's logger through
 * WithLogger, and FromContextOrDiscard falls back to one shared discard reporter.
 */
#include "reporter/reporter.h"

#include <cstdio>

#include "platform/console.h"

namespace kavet::reporter {
namespace {

struct contextKey {
  using Type = ReporterPtr;
};

class LogReporter final : public Reporter, public std::enable_shared_from_this<LogReporter> {
 public:
  explicit LogReporter(applogger::Logger log) : log_(std::move(log)) {}

  void Error(std::string_view msg) const override {
    // An empty kavet::Error() fills the error slot, since a reported message carries no error.
    log_.Error(kavet::Error(), "ReportError", "msg", msg);
  }
  void Info(std::string_view msg) const override { log_.Debug("ReportInfo", "msg", msg); }
  void PlainText(std::string_view msg) const override { log_.Info("ReportPlainText", "msg", msg); }
  void Raw(std::string_view msg) const override { log_.Debug("ReportRaw", "msg", msg); }
  void Success(std::string_view msg) const override { log_.Debug("ReportSuccess", "msg", msg); }
  void Warning(std::string_view msg) const override { log_.Warning("ReportWarning", "msg", msg); }

  ReporterPtr WithLogger(const applogger::Logger& log) const override {
    // With an equal logger, the same object is returned without allocating. shared_from_this needs
    // the object to be owned by a shared_ptr, which NewLogReporter and WithLogger always provide.
    if (log.Equal(log_)) return shared_from_this();
    return std::make_shared<const LogReporter>(log);
  }

 private:
  applogger::Logger log_;
};

const ReporterPtr& TheDiscardReporter() {
  // One discard reporter for the whole process; DiscardReporter::WithLogger returns it as well.
  static const ReporterPtr r = std::make_shared<const DiscardReporter>();
  return r;
}

}  // namespace

ReporterPtr DiscardReporter::WithLogger(const applogger::Logger&) const {
  return TheDiscardReporter();
}

ReporterPtr NewLogReporter(const applogger::Logger& log) {
  return std::make_shared<const LogReporter>(log);
}

Context NewContext(const Context& ctx, ReporterPtr r) {
  return WithValue<contextKey>(ctx, std::move(r));
}

Result<ReporterPtr> FromContext(const Context& ctx) {
  const ReporterPtr* r = ctx.Value<contextKey>();
  // A stored null pointer counts the same as no reporter.
  if (r == nullptr || *r == nullptr) return MakeError<NotFoundError>();
  // The logger comes from FromContextOrDiscard, so in a context without a logger the reporter
  // writes nowhere.
  return (*r)->WithLogger(applogger::FromContextOrDiscard(ctx));
}

ReporterPtr FromContextOrDiscard(const Context& ctx) {
  auto r = FromContext(ctx);
  return r ? *r : TheDiscardReporter();
}

void InitConsole() {
  constexpr uint32_t kProcessedOutputAndVirtualTerminal = 5;
  if (platform::WindowsBuildNumber() <= 10585) return;
  auto mode = platform::GetConsoleMode(stderr);
  // If the mode cannot be read or set, the console keeps its current mode and no error is
  // reported.
  if (!mode) return;
  (void)platform::SetConsoleMode(stderr, *mode | kProcessedOutputAndVirtualTerminal);
}

}  // namespace kavet::reporter
