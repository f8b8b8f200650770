// kavet-dev analytics env: {"type":"env","environment":..,"interactive":B,"os":..}, the probes
//   that every analytics event carries; this one line is the whole answer (the probes cannot
//   fail), so it stands in for the result line.
// kavet-dev analytics send --client-id ID [--events N] [--name service_start|action_error|
//   discovery_job] [--queue N] [--flush DUR] [--request-timeout DUR] [--close flush|drop]
//   [--hold DUR] [--entrypoint service|internal] [--mode online|offline]: builds the sender as
//   the service does (the environment overrides apply; the flags replace the service's queue
//   and timing), sends N events of that type through a collector, waits --hold and closes.
//   Prints {"type":"sent","handed":N,"dropped":N} from the sender's "Sending event" and
//   "Dropping event" lines; the result carries "url" (the sender's description).
// kavet-dev analytics collect-assets (--from FILE|- | --example N [--seed S]): the asset usage
//   metrics of those assessment lines (as assess and example print them) or of a seeded example,
//   over the store of --app-dir, through a collector that keeps its events. Each event prints as
//   {"type":"event","name":..,"params":{..}} with the context keys first; the result carries
//   "events". A part that failed (only logged by the collector) ends the run with ok=false.
// kavet-dev analytics metadata [KEY]: the stored analytics rows (keys beginning "analytics_"),
//   or the one row KEY, as {"type":"metadata","key":..,"value":<the stored JSON>} in key order
//   (a value that is not JSON prints as a text); the result carries "rows", and with KEY also
//   "key" and "value", so that a filter over every line sees the value.
// kavet-dev settings --analytics on|off: stores the analytics consent in the settings row (of
//   the service's store with --service-store); the result carries "discoveryClientID".
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/rules/rules.h"
#include "logging/applogger/applogger.h"
#include "service/webserver/server/analytics/mpclient.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/dbwrapper.h"
#include "shared/analytics/van4/van4.h"
#include "shared/dataaccess/errors.h"
#include "tools/kavet-dev/cmd_store.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {

// The assessment readers of the report command (cmd_report.cpp).
Result<assess::Assessments> ReadAssessmentsFrom(const std::string& from);
Result<assess::Assessments> ExampleAssessments(const Context& ctx, int vms,
                                               std::optional<int64_t> seed,
                                               const std::vector<rules::Journey>& journeys);

namespace {

constexpr std::string_view kAnalyticsKeyPrefix = "analytics_";

// Counts the sender's hand-over lines and passes every record on to the driver's logger.
class handOverCounter final : public applogger::Mirror {
 public:
  explicit handOverCounter(applogger::Logger next) : next_(std::move(next)) {}
  void Log(int severity, const std::string& msg, std::span<const applogger::Value> kv) override {
    if (msg == "Sending event") ++handed;
    if (msg == "Dropping event") ++dropped;
    next_.Log(severity, msg, kv);
  }
  void LogError(const Error& err, const std::string& msg,
                std::span<const applogger::Value> kv) override {
    next_.LogError(err, msg, kv);
  }
  Status Close() override { return Ok(); }

  std::atomic<int64_t> handed{0};
  std::atomic<int64_t> dropped{0};

 private:
  applogger::Logger next_;
};

int RunAnalyticsEnv(Driver& d) {
  d.Emit(JsonValue::Object(
      {{"type", JsonValue::String("env")},
       {"environment", JsonValue::String(envmetadata::DetectExecutionEnv())},
       {"interactive", JsonValue::Bool(analytics::IsInteractiveTerminal())},
       {"os", JsonValue::String(envmetadata::BuildOS())}}));
  return 0;
}

int RunAnalyticsSend(Driver& d, const Args& a) {
  const auto clientID = a.Get("client-id");
  if (!clientID) throw UsageError("--client-id is required");
  const int64_t events = a.GetInt("events").value_or(1);
  if (events < 0 || events > 10'000'000) throw UsageError("--events must be 0 to 10000000");
  const std::string name =
      OneOf(a, "name", {"service_start", "action_error", "discovery_job"}, "service_start");
  const std::string closeMode = OneOf(a, "close", {"flush", "drop"}, "flush");
  const std::string entrypoint = OneOf(a, "entrypoint", {"service", "internal"}, "service");
  const std::string mode = OneOf(a, "mode", {"online", "offline"}, "");
  tallyline::ClientOpts opts;
  if (auto q = a.GetInt("queue")) {
    if (*q < 1 || *q > 10'000'000) throw UsageError("--queue must be 1 to 10000000");
    opts.QueueSize = static_cast<size_t>(*q);
  }
  // Negative values reach the sender, which refuses a negative flush interval.
  opts.FlushInterval = DurationFlagOr(a, "flush", Duration(0));
  opts.RequestTimeout = DurationFlagOr(a, "request-timeout", Duration(0));
  const Duration hold = DurationFlagOr(a, "hold", Duration(0));

  const applogger::Logger log = applogger::FromContextOrDiscard(d.ctx());
  auto sender = mpclient::New(log, *clientID, {[&](mpclient::options& o) { o.clientOpts = opts; }});
  if (!sender) return d.Finish(sender.error());

  auto counter = std::make_shared<handOverCounter>(log);
  const applogger::Option lopts[] = {applogger::WithCloudLogger(counter),
                                     applogger::WithVerbosity(3)};
  const applogger::Logger counting = applogger::New(filelogger::Handle(), "", {}, lopts);
  van4::ContextParams params = van4::NewContextParams(entrypoint);
  params.Mode = mode;
  auto collector = van4::NewCollector(log, *sender, std::move(params));
  const Context ctx =
      analyticsctx::NewContext(applogger::NewContext(d.ctx(), counting), collector);
  for (int64_t i = 0; i < events; ++i) {
    if (name == "service_start") {
      collector->CollectEvent(ctx, van4::ServiceStartEvent{}.ToEvent());
    } else if (name == "action_error") {
      collector->CollectError(ctx, van4::kScannerPanic);
    } else {
      collector->CollectVCenterDiscovery(ctx, 1000 + i, 10, 8, false, true);
    }
  }
  if (hold > Duration(0)) std::this_thread::sleep_for(hold);
  // Dropping is what the collector does when it replaces its sender.
  if (closeMode == "drop") (void)collector->Disable();
  (void)collector->Close();
  d.Emit(JsonValue::Object({{"type", JsonValue::String("sent")},
                            {"handed", JsonValue::Int(counter->handed)},
                            {"dropped", JsonValue::Int(counter->dropped)}}));
  return d.Finish(Ok(), JsonValue::Object({{"url", JsonValue::String((*sender)->String())}}));
}

// Passes every record on to the driver's logger and keeps the first error record.
class firstError final : public applogger::Mirror {
 public:
  explicit firstError(applogger::Logger next) : next_(std::move(next)) {}
  void Log(int severity, const std::string& msg, std::span<const applogger::Value> kv) override {
    next_.Log(severity, msg, kv);
  }
  void LogError(const Error& err, const std::string& msg,
                std::span<const applogger::Value> kv) override {
    {
      std::lock_guard lock(mu_);
      if (!first_) first_ = Errorf("%s: %w", msg, err);
    }
    next_.LogError(err, msg, kv);
  }
  Status Close() override { return Ok(); }
  Status Result() const {
    std::lock_guard lock(mu_);
    if (first_) return *first_;
    return Ok();
  }

 private:
  applogger::Logger next_;
  mutable std::mutex mu_;
  std::optional<Error> first_;
};

// {"type":"event","name":..,"params":<the stamped params>}.
std::string stampedEventLine(const van4::StampedEvent& e) {
  auto params = e.MarshalJSON();
  JsonWriter w;
  w.BeginObject();
  w.Key("type");
  w.String("event");
  w.Key("name");
  w.String(e.Name());
  w.Key("params");
  w.Raw(params ? *params : "null");
  w.EndObject();
  return w.Take();
}

int RunAnalyticsCollectAssets(Driver& d, const Args& a) {
  static constexpr const char* kUsage =
      "usage: analytics collect-assets (--from FILE|- | --example N [--seed S])";
  if (a.Has("from") == a.Has("example")) throw UsageError(kUsage);
  if (a.Has("seed") && !a.Has("example")) throw UsageError("--seed needs --example");
  const std::optional<int64_t> exampleVMs = a.GetInt("example");
  if (exampleVMs && (*exampleVMs < 0 || *exampleVMs > 100000)) {
    throw UsageError("--example must be between 0 and 100000");
  }
  const std::optional<int64_t> seed = a.GetInt("seed");

  Result<assess::Assessments> assessments;
  if (auto from = a.Get("from")) {
    assessments = ReadAssessmentsFrom(*from);
  } else {
    // The journeys an example report is made of.
    auto listed = rules::TargetPlatformJourneys("all");
    if (!listed) return d.Finish(listed.error());
    assessments = ExampleAssessments(d.ctx(), static_cast<int>(*exampleVMs), seed,
                                     std::vector<rules::Journey>(listed->begin(), listed->end()));
  }
  if (!assessments) return d.Finish(assessments.error());

  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  auto errors = std::make_shared<firstError>(applogger::FromContextOrDiscard(d.ctx()));
  const applogger::Option lopts[] = {applogger::WithCloudLogger(errors),
                                     applogger::WithVerbosity(3)};
  const Context ctx = applogger::NewContext(
      d.ctx(), applogger::New(filelogger::Handle(), "", {}, lopts));
  van4::RecordingCollector collector;
  {
    analytics::DBWithTransactionWrapper wrapped(**db);
    collector.CollectAssets(ctx, wrapped, *assessments);
  }
  (*db)->Close(d.ctx());
  const auto events = collector.Stamped();
  for (const auto& e : events) d.EmitRaw(stampedEventLine(*e));
  return d.Finish(errors->Result(),
                  JsonValue::Object({{"events", JsonValue::Int(int64_t(events.size()))}}));
}

// The stored value as JSON, or as a text when it is not JSON.
JsonValue storedValue(const Bytes& value) {
  const std::string text(value.begin(), value.end());
  auto parsed = ParseJSON(text);
  return parsed ? std::move(*parsed) : JsonValue::String(text);
}

int RunAnalyticsMetadata(Driver& d, const Args& a) {
  if (a.positional.size() > 2) throw UsageError("usage: analytics metadata [KEY]");
  std::optional<std::string> only;
  if (a.positional.size() == 2) {
    only = a.positional[1];
    if (!only->starts_with(kAnalyticsKeyPrefix)) {
      throw UsageError(Sprintf("KEY must begin with %q", kAnalyticsKeyPrefix));
    }
  }
  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  std::vector<std::string> keys;
  Status st = Ok();
  if (only) {
    keys.push_back(*only);
  } else {
    st = (*db)->WithReader([&](sqlite::Conn& c) -> Status {
      auto rows = c.Query("SELECT id FROM metadata WHERE substr(id, 1, ?) = ? ORDER BY id",
                          int64_t(kAnalyticsKeyPrefix.size()), std::string(kAnalyticsKeyPrefix));
      if (!rows) return rows.error();
      for (const auto& row : *rows) keys.push_back(row.Text("id"));
      return Ok();
    });
  }
  int64_t printed = 0;
  JsonValue last;
  for (size_t i = 0; st && i < keys.size(); ++i) {
    auto value = (*db)->Metadata(d.ctx(), keys[i]);
    if (!value) {
      st = value.error();
      break;
    }
    last = storedValue(*value);
    d.Emit(JsonValue::Object({{"type", JsonValue::String("metadata")},
                              {"key", JsonValue::String(keys[i])},
                              {"value", last}}));
    ++printed;
  }
  (*db)->Close(d.ctx());
  JsonValue extra = JsonValue::Object({{"rows", JsonValue::Int(printed)}});
  if (only && st) {
    extra.Add("key", JsonValue::String(*only));
    extra.Add("value", std::move(last));
  }
  return d.Finish(st, extra);
}

}  // namespace

int RunAnalytics(Driver& d, const Args& a) {
  if (a.positional.empty()) throw UsageError("expected env, send, collect-assets or metadata");
  if (a.positional[0] == "metadata") return RunAnalyticsMetadata(d, a);
  if (a.positional.size() != 1) throw UsageError("expected env, send, collect-assets or metadata");
  if (a.positional[0] == "env") return RunAnalyticsEnv(d);
  if (a.positional[0] == "send") return RunAnalyticsSend(d, a);
  if (a.positional[0] == "collect-assets") return RunAnalyticsCollectAssets(d, a);
  throw UsageError(Sprintf("unknown analytics subcommand %q", a.positional[0]));
}

int RunSettings(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("takes no positional arguments");
  const std::string consent = OneOf(a, "analytics", {"on", "off"}, "");
  if (consent.empty()) throw UsageError("--analytics on|off is required");
  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  // As the settings handler stores the consent: one read-modify-write of the row.
  Status st = (*db)->UpdateInstalledModeSettings(
      d.ctx(), [&](settings::InstalledModeSettings& s) { s.CollectAnalytics = consent == "on"; });
  std::string id;
  if (st) {
    auto s = (*db)->GetInstalledModeSettings();
    if (s) {
      id = s->DiscoveryClientID;
    } else {
      st = s.error();
    }
  }
  (*db)->Close(d.ctx());
  return d.Finish(st, JsonValue::Object({{"discoveryClientID", JsonValue::String(id)}}));
}

}  // namespace kavet::dev
