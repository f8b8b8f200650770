// The cloud log sink: sits behind the application logger (as its Mirror) and copies accepted
// records to the hosted log service when the settings allow it. A watcher task re-reads the
// settings from a ConfigStore whenever TriggerUpdate is called and swaps the current sink when
// they changed; until the first real sink exists, the first 50 records wait in a buffer and are
// replayed into it. The sink's own messages go to the file log only, under "CloudLogger".
// Thread safety: Log, LogError and TriggerUpdate may be called from any thread; Close once
// by the owner (later calls return at once). Owned through std::shared_ptr.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/applogger/applogger.h"
#include "logging/cloud/config/config.h"
#include "logging/cloud/shipping/shipping.h"
#include "logging/filelogger/filelogger.h"

namespace kavet::cloudlogger {

// One log entry: severity (100, 200, 400, 500), the message as payload, labels.
using Entry = logshipping::Entry;
using Value = filelogger::Value;

inline constexpr size_t kInitBufferSize = 50;
inline constexpr size_t kEntryCountThreshold = 60;
inline constexpr Duration kSendTimeout = std::chrono::seconds(10);

// A sink.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual Status Close() = 0;
  virtual void Log(Entry e) = 0;
};

class NopLogger final : public Logger {
 public:
  Status Close() override { return Ok(); }
  void Log(Entry) override {}
};

// Holds the first maxSize entries; later ones are dropped. Close sends nothing.
class InitBufferedLogger final : public Logger {
 public:
  explicit InitBufferedLogger(size_t maxSize = kInitBufferSize) : maxSize_(maxSize) {}
  Status Close() override { return Ok(); }
  void Log(Entry e) override;
  // Hands every held entry, oldest first, to target and empties the list.
  void Flush(Logger& target);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  size_t maxSize_;
};

// Makes the sink for a configuration; `stateLogger` carries the pass's "config" pair.
using Factory = std::function<Result<std::shared_ptr<Logger>>(
    const Context& ctx, const filelogger::Handle& stateLogger, const Config& cfg)>;

// What the log-shipping client uses when the configuration does not say.
struct ClientDefaults {
  std::string endpoint;                // the hosted log service's address; none: nothing is sent
  httpclient::Client* http = nullptr;  // none: the process's default client
};

// The default factory (createCloudLogger) over the given client defaults.
Factory CloudLoggerFactory(ClientDefaults defaults = {});

struct options {
  Factory factory;
};
using Option = std::function<void(options&)>;
Option WithFactory(Factory f);

class ConfigurableLogger final : public applogger::Mirror {
 public:
  // Starts the watcher; the current sink is a fresh 50-entry buffer. `fileLog` is named
  // "CloudLogger" for the sink's own messages.
  static std::shared_ptr<ConfigurableLogger> New(const filelogger::Handle& fileLog,
                                                 std::shared_ptr<ConfigStore> configStore,
                                                 std::span<const Option> opts = {});
  // A sink that drops everything and whose Close returns at once.
  static std::shared_ptr<ConfigurableLogger> Discard();
  ~ConfigurableLogger() override;

  // `kv` alternates keys and values; each becomes a label (both in their %v form).
  void Log(int severity, const std::string& message, std::span<const Value> kv) override;
  // Severity 500; the error's text is the label "error".
  void LogError(const Error& err, const std::string& message,
                std::span<const Value> kv) override;
  // Asks the watcher to re-read the settings; never blocks.
  void TriggerUpdate();
  // Stops the watcher (retiring the current sink, which sends what it holds) and waits for it.
  Status Close() override;

  // The same state logger and the same current sink.
  bool Equal(const ConfigurableLogger* o) const;

  // For tests: the current sink.
  std::shared_ptr<Logger> CurrentSink() const;

 private:
  ConfigurableLogger() = default;
  std::map<std::string, std::string> keysAndValuesToLabels(const std::string& message,
                                                           std::span<const Value> kv) const;
  void handleConfigurations(const Context& ctx);
  void closeCloudLogger(const filelogger::Handle& log);

  filelogger::Handle stateLogger_;
  Factory factory_;
  mutable std::mutex lmu_;
  std::shared_ptr<Logger> cloudLogger_;
  Config current_;
  std::shared_ptr<ConfigStore> configStore_;
  std::shared_ptr<Channel<bool>> trigger_;
  std::shared_ptr<Channel<bool>> done_;
  CancelFunc cancel_;
  std::once_flag close_;
};

// Both null, or the same state logger and current sink.
bool Equal(const ConfigurableLogger* a, const ConfigurableLogger* b);

}  // namespace kavet::cloudlogger
