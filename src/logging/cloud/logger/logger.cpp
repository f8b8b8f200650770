/*
 * Implements the cloud log sink. ConfigurableLogger turns each record into an Entry, with labels
 * built from the key-value pairs, and hands it to the current sink under lmu_. A task started by
 * New waits on the trigger channel, re-reads the ConfigStore, retires the old sink and builds a
 * new one through the factory. The first sink is an InitBufferedLogger, whose entries are replayed
 * only into a sink made in the pass that retires it. Close cancels the task's context and waits on
 * done_, which the task signals however it ends.
 */
#include "logging/cloud/logger/logger.h"

#include <map>

#include "base/task.h"

namespace kavet::cloudlogger {

namespace {



// The entries go to the client's logger; Close closes the client, which sends what it holds.
class loggerWrapper final : public Logger {
 public:
  // Keeps the client alive beside the logger obtained from it; Close goes to the client, not to
  // that logger.
  loggerWrapper(std::unique_ptr<logshipping::Client> client, logshipping::Logger* logger)
      : client_(std::move(client)), logger_(logger) {}
  Status Close() override { return client_->Close(); }
  void Log(Entry e) override { logger_->Log(std::move(e)); }

 private:
  std::unique_ptr<logshipping::Client> client_;
  logshipping::Logger* logger_;
};

Result<std::shared_ptr<Logger>> createCloudLogger(const ClientDefaults& defaults,
                                                  const Context& ctx,
                                                  const filelogger::Handle& stateLogger,
                                                  const Config& cfg) {
  logshipping::ClientOptions copts;
  // The key bytes are copied into a fresh shared buffer for the client.
  if (cfg.Auth != nullptr) copts.credentialsJSON = std::make_shared<const Bytes>(cfg.Auth->JSONKey);
  // A configured endpoint wins; otherwise the defaults' endpoint is used, which may itself be
  // empty.
  copts.endpoint = !cfg.Endpoint.empty() ? cfg.Endpoint : defaults.endpoint;
  copts.http = defaults.http;
  auto client = logshipping::Client::New(ctx, cfg.ProjectID, std::move(copts));
  if (!client) {
    return Errorf("creating cloud logging client for config %v: %v", cfg, client.error());
  }
  (*client)->SetOnError([stateLogger](const Error& err) {
    stateLogger.Error(err, "Send cloud log", {});
  });
  if (!(*client)->Sends()) {
    stateLogger.Info("No cloud log endpoint configured, log entries are not sent", {});
  }
  logshipping::LoggerSettings ls;
  ls.EntryCountThreshold = kEntryCountThreshold;
  // Each send gets its own 10-second deadline built from Background, so it is not tied to the
  // watcher's ctx.
  ls.ContextFunc = [] { return WithTimeout(Background(), kSendTimeout); };
  logshipping::Logger* logger = (*client)->NewLogger(cfg.LoggerID, std::move(ls));
  return std::shared_ptr<Logger>(std::make_shared<loggerWrapper>(std::move(*client), logger));
}

// Space-separated %v forms in brackets: "k", 1, "x" give "[k 1 x]".
std::string PairsText(std::span<const Value> kv) {
  std::string out = "[";
  for (size_t i = 0; i < kv.size(); ++i) {
    if (i > 0) out += ' ';
    out += kv[i].Text();
  }
  return out + "]";
}

}  // namespace

void InitBufferedLogger::Log(Entry e) {
  std::lock_guard lock(mu_);
  // Entries past maxSize are dropped silently; nothing counts them.
  if (entries_.size() < maxSize_) entries_.push_back(std::move(e));
}

void InitBufferedLogger::Flush(Logger& target) {
  std::lock_guard lock(mu_);
  // Runs with mu_ held, so target.Log is called under the lock and concurrent Log calls on this
  // buffer wait.
  for (Entry& e : entries_) target.Log(std::move(e));
  // Swapping with an empty vector releases the storage, not just the elements.
  std::vector<Entry>().swap(entries_);
}

size_t InitBufferedLogger::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Factory CloudLoggerFactory(ClientDefaults defaults) {
  return [defaults = std::move(defaults)](const Context& ctx, const filelogger::Handle& log,
                                          const Config& cfg) {
    return createCloudLogger(defaults, ctx, log, cfg);
  };
}

Option WithFactory(Factory f) {
  return [f = std::move(f)](options& o) { o.factory = f; };
}

std::shared_ptr<ConfigurableLogger> ConfigurableLogger::New(
    const filelogger::Handle& fileLog, std::shared_ptr<ConfigStore> configStore,
    std::span<const Option> opts) {
  // Without WithFactory, the real factory over empty ClientDefaults is used.
  options o{.factory = CloudLoggerFactory()};
  for (const auto& opt : opts) opt(o);
  std::shared_ptr<ConfigurableLogger> l(new ConfigurableLogger());
  // Only a handle with a sink is renamed; an empty handle is kept as it is.
  l->stateLogger_ = fileLog.HasSink() ? fileLog.WithName("CloudLogger") : fileLog;
  l->factory_ = std::move(o.factory);
  l->cloudLogger_ = std::make_shared<InitBufferedLogger>(kInitBufferSize);
  l->configStore_ = std::move(configStore);
  // Capacity 1: TriggerUpdate's TrySend never blocks, and triggers that arrive while one is
  // pending merge into a single re-read.
  l->trigger_ = std::make_shared<Channel<bool>>(1);
  l->done_ = std::make_shared<Channel<bool>>(1);
  auto [ctx, cancel] = WithCancel(Background());
  l->cancel_ = cancel;
  ConfigurableLogger* self = l.get();
  // The task uses a raw self; the destructor runs Close, which waits on done, so the object
  // outlives the task.
  Go("cloudLogger", [self, ctx = ctx, done = l->done_] {
    // `done` is signalled however the task ends; Close may free the sink right after.
    struct Signal {
      std::shared_ptr<Channel<bool>> done;
      ~Signal() { done->TrySend(true); }
    } signal{done};
    self->handleConfigurations(ctx);
  });
  return l;
}

std::shared_ptr<ConfigurableLogger> ConfigurableLogger::Discard() {
  std::shared_ptr<ConfigurableLogger> l(new ConfigurableLogger());
  // There is no trigger_ and no task, so TriggerUpdate only logs, and Close's Receive returns the
  // pre-sent value at once.
  l->cloudLogger_ = std::make_shared<NopLogger>();
  l->cancel_ = [] {};
  l->done_ = std::make_shared<Channel<bool>>(1);
  l->done_->TrySend(true);
  return l;
}

ConfigurableLogger::~ConfigurableLogger() { (void)Close(); }

std::map<std::string, std::string> ConfigurableLogger::keysAndValuesToLabels(
    const std::string& message, std::span<const Value> kv) const {
  std::map<std::string, std::string> labels;
  std::vector<Value> pairs(kv.begin(), kv.end());
  // With an odd count, ("a", 1, "b") becomes the labels a="1" and b="", after a report on the
  // state logger.
  if (pairs.size() % 2 != 0) {
    const Value rec[] = {"msg", message, "keysAndValues", PairsText(kv)};
    stateLogger_.Error(Error(), "odd number of keysAndValues, appending an empty value", rec);
    pairs.emplace_back("");
  }
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    // Duplicate keys keep the last value.
    labels[pairs[i].Text()] = pairs[i + 1].Text();
  }
  return labels;
}

void ConfigurableLogger::Log(int severity, const std::string& message, std::span<const Value> kv) {
  // Holding lmu_ while logging keeps an entry from reaching a sink that the watcher has just
  // retired.
  std::lock_guard lock(lmu_);
  Entry e{.Severity = severity, .Payload = message, .Labels = keysAndValuesToLabels(message, kv),
          .Timestamp = Time::Now()};
  cloudLogger_->Log(std::move(e));
}

void ConfigurableLogger::LogError(const Error& err, const std::string& message,
                                  std::span<const Value> kv) {
  std::lock_guard lock(lmu_);
  // A nil error is reported, but the entry is still sent, without an "error" label.
  if (!err) {
    const Value rec[] = {"msg", message};
    stateLogger_.Error(Error(), "error to log is nil", rec);
  }
  auto labels = keysAndValuesToLabels(message, kv);
  if (err) {
    if (auto it = labels.find("error"); it != labels.end()) {
      const Value rec[] = {"msg", message, "Original error", it->second};
      stateLogger_.Error(Error(), "error label is already set, overwriting it", rec);
    }
    // The error text replaces any "error" label passed in kv.
    labels["error"] = err.Message();
  }
  Entry e{.Severity = applogger::kSeverityError, .Payload = message, .Labels = std::move(labels),
          .Timestamp = Time::Now()};
  cloudLogger_->Log(std::move(e));
}

void ConfigurableLogger::TriggerUpdate() {
  stateLogger_.Info("TriggerUpdate", {});
  // When a trigger is already pending, this one is dropped; Discard's logger has no channel.
  if (trigger_) trigger_->TrySend(true);
}

Status ConfigurableLogger::Close() {
  std::call_once(close_, [this] {
    stateLogger_.Info("Close", {});
    // Cancelling makes the watcher's Receive return false, ending its loop, which retires the
    // sink; Close always returns Ok, and later calls skip this body.
    if (cancel_) cancel_();
    if (done_) (void)done_->Receive();
  });
  return Ok();
}

bool ConfigurableLogger::Equal(const ConfigurableLogger* o) const {
  if (o == nullptr) return false;
  if (o == this) return true;
  // Sinks are compared by pointer, so two loggers are equal only while they share one sink object.
  return stateLogger_.SameSink(o->stateLogger_) && CurrentSink() == o->CurrentSink();
}

bool Equal(const ConfigurableLogger* a, const ConfigurableLogger* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(b);
}

std::shared_ptr<Logger> ConfigurableLogger::CurrentSink() const {
  std::lock_guard lock(lmu_);
  return cloudLogger_;
}

void ConfigurableLogger::closeCloudLogger(const filelogger::Handle& log) {
  log.Info("Closing cloud logger", {});
  std::shared_ptr<Logger> old;
  {
    std::lock_guard lock(lmu_);
    // Swapped under the lock and closed outside it, so a slow close does not block Log callers;
    // entries arriving meanwhile go to the NopLogger. Resetting current_ makes the next non-empty
    // config count as new.
    old = std::move(cloudLogger_);
    cloudLogger_ = std::make_shared<NopLogger>();
    current_ = Config();
  }
  if (Status st = old->Close(); !st) log.Error(st.error(), "cloudLogger.Close()", {});
}

void ConfigurableLogger::handleConfigurations(const Context& ctx) {
  for (;;) {
    // Returns false once ctx is cancelled; each true means one re-read.
    if (!trigger_->Receive(ctx)) break;
    auto cfg = configStore_->Get();
    if (!cfg) {
      stateLogger_.Error(cfg.error(), "configStore.Get()", {});
      // A failed read keeps the current sink.
      continue;
    }
    // Unchanged settings leave the current sink in place and log nothing.
    if (cfg->Equal(current_)) continue;
    const Value pair[] = {"config", *cfg};
    const filelogger::Handle log = stateLogger_.HasSink() ? stateLogger_.WithValues(pair)
                                                          : stateLogger_;
    log.Info("New configuration", {});
    // Taken before the close so a pending init buffer can be replayed below; it lives only for
    // this pass, so if no sink is made now, the buffered entries are gone.
    std::shared_ptr<Logger> remembered = CurrentSink();
    closeCloudLogger(log);
    // The NopLogger stays, and current_ is now empty, which equals a disabled Config, so later
    // disabled reads are skipped.
    if (cfg->Disabled()) {
      log.Info("Disabled", {});
      continue;
    }
    // An invalid config also leaves the NopLogger; current_ stays empty, so the same settings are
    // tried again on the next trigger.
    if (Status st = cfg->Validate(); !st) {
      log.Error(st.error(), "Validate()", {});
      continue;
    }
    auto sink = factory_(ctx, log, *cfg);
    if (!sink) {
      log.Error(sink.error(), "factory()", {});
      continue;
    }
    {
      std::lock_guard lock(lmu_);
      cloudLogger_ = *sink;
      current_ = *cfg;
    }
    // Only the first sink replaces the InitBufferedLogger; later swaps remember a real sink or a
    // NopLogger and replay nothing.
    if (auto* buffered = dynamic_cast<InitBufferedLogger*>(remembered.get())) {
      buffered->Flush(**sink);
    }
    log.Info("New cloud logger", {});
  }
  // Retires whatever sink is current when the task stops.
  closeCloudLogger(stateLogger_);
  stateLogger_.Info("Done handling configurations", {});
}

}  // namespace kavet::cloudlogger
