/*
 * Turns usage events into stamped records and hands them to a tallyline client under one mutex.
 * CollectEvent or the private send() stamps each event with the collector's ContextParams and
 * passes it to the current client while mu_ is held. Stamping, sending, SetMode, UpdateClient and
 * Close therefore never interleave. Once Close has run, closed_ turns every later event into a
 * debug log line. RecordingCollector keeps every stamped event in memory instead of sending it.
 */
#include "shared/analytics/van4/van4.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/format.h"
#include "base/json.h"
#include "base/uuid.h"
#include "cli/cmdutils/cmdutils.h"
#include "migration_shared/cmdintrospection/cmdintrospection.h"
#include "shared/version/version.h"
#include "util/uuidctx/uuidctx.h"

namespace kavet::van4 {
namespace {

// Each alternative is written as its own JSON type, so an int64_t stays a number and a bool stays
// true or false in the payload.
void WriteParam(JsonWriter& w, const ParamValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    w.Int(*i);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    w.String(*s);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    w.Bool(*b);
  } else if (const auto* d = std::get_if<double>(&v)) {
    w.Double(*d);
  }
}

// The text form used by String(): an int64_t 5 gives 5 and a bool gives true or false. Strings go
// through Quote and a double through %v.
std::string ParamText(const ParamValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* s = std::get_if<std::string>(&v)) return Quote(*s);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return Sprintf("%v", std::get<double>(v));
}

// The bool tells an unset variable from one set to an empty value; both give an empty string.
std::pair<std::string, bool> LookupEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return {"", false};
  return {v, true};
}

// Puts "_" only between names: {"scan", "ip"} gives "scan_ip" and no names give "". An empty first
// name adds no separator, so {"", "ip"} gives "ip".
std::string JoinedWithUnderscores(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += "_";
    out += n;
  }
  return out;
}

}  // namespace

// Each call draws a new session UUID and reads the version, environment, terminal and OS at that
// moment. Mode is not set here; SetMode sets it on a collector.
ContextParams NewContextParams(const Entrypoint& entrypoint) {
  ContextParams p;
  p.SessionID = NewUUID();
  p.EnagagementTime = '0';
  p.Version = version::GetVersion().String();
  p.Environment = envmetadata::DetectExecutionEnv();
  p.Interactive = analytics::IsInteractiveTerminal();
  p.Entrypoint = entrypoint;
  p.OS = envmetadata::BuildOS();
  return p;
}

// Context keys come first in a fixed order, then the event's parameters in their own order.
// Environment and mode are left out when empty, and interactive appears only when true, never as
// false.
Result<std::string> StampedEvent::MarshalJSON() const {
  JsonWriter w;
  w.BeginObject();
  w.Key("session_id");
  w.String(params_.SessionID);
  w.Key("engagement_time_msec");
  w.String(params_.EnagagementTime);
  w.Key("version");
  w.String(params_.Version);
  if (!params_.Environment.empty()) {
    w.Key("environment");
    w.String(params_.Environment);
  }
  if (params_.Interactive) {
    w.Key("interactive");
    w.Bool(true);
  }
  w.Key("entrypoint");
  w.String(params_.Entrypoint);
  w.Key("os");
  w.String(params_.OS);
  if (!params_.Mode.empty()) {
    w.Key("mode");
    w.String(params_.Mode);
  }
  for (const auto& [key, value] : event_.Params) {
    w.Key(key);
    WriteParam(w, value);
  }
  w.EndObject();
  if (w.Failed()) return w.Err();
  return w.Take();
}

std::string StampedEvent::String() const {
  // Unlike MarshalJSON, every context field is printed, empty or false ones included. %q quotes
  // the text fields except session_id.
  std::string out = Sprintf(
      "{session_id=%s engagement_time_msec=%q version=%q environment=%q interactive=%v "
      "entrypoint=%q os=%q mode=%q",
      params_.SessionID, params_.EnagagementTime, params_.Version, params_.Environment,
      params_.Interactive, params_.Entrypoint, params_.OS, params_.Mode);
  for (const auto& [key, value] : event_.Params) out += " " + key + "=" + ParamText(value);
  return out + "}";
}

Collector::Collector() : log_(applogger::Discard()), mpClient_(tallyline::NewNopClient()) {}

Collector::Collector(applogger::Logger log, tallyline::ClientPtr mpClient, ContextParams params)
    : log_(std::move(log)), mpClient_(std::move(mpClient)), contextParams_(std::move(params)) {}

Collector::~Collector() = default;

void Collector::CollectEvent(const Context& ctx, const Event& e) {
  CollectEvent(ctx, std::make_shared<StampedEvent>(e));
}

void Collector::CollectEvent(const Context& ctx, std::shared_ptr<KavetCustomEvent> e) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  // A null event is logged as an error and dropped before the lock is taken.
  if (!e) {
    log.Error(NewError("Event is nil"), "CollectEvent");
    return;
  }
  // The lock is held through stamping and SendEvents, so UpdateClient or Close cannot swap or
  // close mpClient_ mid-send. A client that called back into this collector from SendEvents would
  // deadlock.
  std::lock_guard lock(mu_);
  if (closed_) {
    log.Debug("Event after close", "name", e->Name());
    return;
  }
  // Because stamping uses the current contextParams_ under the lock, a SetMode that returned
  // before this call shows in this event's mode.
  e->SetContextParams(contextParams_);
  mpClient_->SendEvents(log, tallyline::CustomEventPtr(std::move(e)));
}

// Stamps and sends directly instead of going through CollectEvent. Anything hooking CollectEvent
// therefore misses the error, command and command-result events, while the client still receives
// them.
void Collector::send(const Context& ctx, Event e) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  std::lock_guard lock(mu_);
  if (closed_) {
    log.Debug("Event after close", "name", e.Name);
    return;
  }
  auto stamped = std::make_shared<StampedEvent>(std::move(e));
  stamped->SetContextParams(contextParams_);
  mpClient_->SendEvents(log, tallyline::CustomEventPtr(std::move(stamped)));
}

void Collector::CollectError(const Context& ctx, const CategorizedError& err) {
  send(ctx, ActionErrorEvent{uuidctx::FromContextOrEmpty(ctx), err}.ToEvent());
}

void Collector::CollectVCenterDiscovery(const Context& ctx, int64_t durationMsec,
                                        int32_t totalVMs, int32_t collectedVMs, bool isError,
                                        bool performanceCollection) {
  // Through the overridable form, so test doubles see the discovery events too.
  CollectEvent(ctx, VCenterDiscoveryEvent{.ActionID = uuidctx::FromContextOrEmpty(ctx),
                                          .Duration = durationMsec,
                                          .IsError = isError,
                                          .TotalVMs = totalVMs,
                                          .VMsCount = collectedVMs,
                                          .PerformanceCollection = performanceCollection}
                        .ToEvent());
}

void Collector::CollectAWSDiscovery(const Context& ctx, const std::string& assetType,
                                    Duration duration, int32_t collectedAssets, int32_t ssmErrors,
                                    int32_t ssmInfo, int32_t volumesErrors, bool isError) {
  // duration_cast truncates to whole milliseconds: 1.9999 s gives 1999.
  CollectEvent(
      ctx,
      AWSDiscoveryEvent{
          .ActionID = uuidctx::FromContextOrEmpty(ctx),
          .Duration = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count(),
          .IsError = isError,
          .VMsCount = collectedAssets,
          .AssetsCount = collectedAssets,
          .SSMErrors = ssmErrors,
          .SSMInfo = ssmInfo,
          .VolumesErrors = volumesErrors,
          .AssetType = assetType}
          .ToEvent());
}

void Collector::CollectCommand(const Context& ctx, const cmdutils::Command& cmd,
                               std::span<const std::string> args) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  auto path = cmdutils::CommandPath(cmd, args);
  // If either lookup fails, the error is logged and no action event is sent for the command.
  if (!path) {
    log.Error(path.error(), "Getting command path");
    return;
  }
  auto flags = cmdintrospection::GetProvidedFlags(cmd, args);
  if (!flags) {
    log.Error(flags.error(), "Getting flags");
    return;
  }
  // The action is the command path joined with underscores, such as "scan_ip" for the path scan,
  // ip; the params text is built from the flags given.
  send(ctx, ActionEvent{uuidctx::FromContextOrEmpty(ctx), JoinedWithUnderscores(*path),
                        cmdintrospection::GetFlagAndValuesString(std::move(*flags))}
                .ToEvent());
}

void Collector::CollectCommandResult(const Context& ctx, const Error& commandErr,
                                     int64_t durationMsec) {
  send(ctx, ActionResultEvent{uuidctx::FromContextOrEmpty(ctx), durationMsec,
                              static_cast<bool>(commandErr)}
                .ToEvent());
}

// closed_ is set under the lock before the client is closed, so no send can start on a closing
// client; later events are only debug-logged.
Status Collector::Close() {
  log_.Info("Close");
  std::lock_guard lock(mu_);
  closed_ = true;
  return mpClient_->Close(false);
}

// Swaps in a no-op client through UpdateClient; after Close, this only closes that new no-op
// client.
Status Collector::Disable() {
  log_.Info("Disable");
  return UpdateClient(tallyline::NewNopClient());
}

Status Collector::UpdateClient(tallyline::ClientPtr mpClient) {
  log_.Info("UpdateClient");
  std::lock_guard lock(mu_);
  if (closed_) {
    // The stop has begun: the new sender never starts sending.
    return mpClient->Close(true);
  }
  // The current client is closed before the swap. If closing it fails, its status is returned and
  // it stays in place, while the new client is neither installed nor closed.
  if (Status st = mpClient_->Close(true); !st) return st;
  log_.Info("New client", "url", mpClient->String());
  mpClient_ = std::move(mpClient);
  return Ok();
}

// Takes effect for events stamped after it returns; MarshalJSON writes mode only when it is
// non-empty.
void Collector::SetMode(const Mode& mode) {
  std::lock_guard lock(mu_);
  contextParams_.Mode = mode;
}

ContextParams Collector::contextParams() const {
  std::lock_guard lock(mu_);
  return contextParams_;
}

std::string Collector::clientString() const {
  std::lock_guard lock(mu_);
  return mpClient_->String();
}

CollectorPtr NewCollector(const applogger::Logger& log, tallyline::ClientPtr mpClient,
                          ContextParams params) {
  return std::make_shared<Collector>(log, std::move(mpClient), std::move(params));
}

CollectorPtr NewNopCollector(const applogger::Logger& log, const Entrypoint& entrypoint) {
  return NewCollector(log, tallyline::NewNopClient(), NewContextParams(entrypoint));
}

// Reads a whole number of seconds: an optional sign, then digits only, within ±9,000,000,000. "30"
// gives 30 s and true, and "-5" gives -5 s and true. Unset, empty, "+", "3s" or "1.5" give 0 and
// false.
std::pair<Duration, bool> GetRequestTimeout() {
  auto [v, set] = LookupEnv("KAVET_OVERRIDE_ANALYTICS_TIMEOUT_SECONDS");
  if (v.empty()) return {Duration(0), false};
  size_t digits = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  if (digits == v.size()) return {Duration(0), false};
  for (size_t i = digits; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return {Duration(0), false};
  }
  // errno is cleared first so that ERANGE can only come from this strtoll call.
  errno = 0;
  const long long n = std::strtoll(v.c_str(), nullptr, 10);
  if (errno == ERANGE || n > 9'000'000'000LL || n < -9'000'000'000LL) return {Duration(0), false};
  return {std::chrono::duration_cast<Duration>(std::chrono::seconds(n)), true};
}

std::pair<std::string, bool> GetMeasurementID() {
  return LookupEnv("KAVET_OVERRIDE_ANALYTICS_MEASUREMENT_ID");
}

std::pair<std::string, bool> GetAPISecret() {
  return LookupEnv("KAVET_OVERRIDE_ANALYTICS_API_SECRET");
}

// Keeps the events synchronously, in order; sends nothing.
class RecordingCollector::recordingClient final : public tallyline::Client {
 public:
  explicit recordingClient(Callback cb) : callback_(std::move(cb)) {}
  Status Close(bool) override { return Ok(); }
  void SendEvents(const applogger::Logger&, std::span<const tallyline::CustomEventPtr> events) override {
    std::lock_guard lock(mu_);
    for (const auto& e : events) {
      // Events that are not a StampedEvent are skipped and never reach the callback.
      auto stamped = std::dynamic_pointer_cast<const StampedEvent>(e);
      if (!stamped) continue;
      stamped_.push_back(stamped);
      // The callback runs while this client's mu_ and the collector's mu_ are both held. It must
      // therefore not call Events, Stamped or any Collect method of the same collector.
      if (callback_) callback_(stamped->event());
    }
  }
  std::string String() const override { return "recording"; }

  mutable std::mutex mu_;
  Callback callback_;
  std::vector<std::shared_ptr<const StampedEvent>> stamped_;
};

RecordingCollector::RecordingCollector() : RecordingCollector(Callback()) {}

RecordingCollector::RecordingCollector(Callback cb)
    : RecordingCollector(std::make_shared<recordingClient>(std::move(cb))) {}

// One client object serves as both the base collector's mpClient_ and client_, so Events and
// Stamped read what the collector sent. After UpdateClient or Disable, client_ still points at
// this recorder, which then receives nothing new.
RecordingCollector::RecordingCollector(std::shared_ptr<recordingClient> client)
    : Collector(applogger::Discard(), client, NewContextParams(kEntrypointInternal)),
      client_(std::move(client)) {}

// Returns copies of the events without their context parameters, in the order they were sent.
std::vector<Event> RecordingCollector::Events() const {
  std::lock_guard lock(client_->mu_);
  std::vector<Event> out;
  out.reserve(client_->stamped_.size());
  for (const auto& s : client_->stamped_) out.push_back(s->event());
  return out;
}

// Copies the pointers under the lock; the returned list does not grow with later events.
std::vector<std::shared_ptr<const StampedEvent>> RecordingCollector::Stamped() const {
  std::lock_guard lock(client_->mu_);
  return client_->stamped_;
}

}  // namespace kavet::van4
