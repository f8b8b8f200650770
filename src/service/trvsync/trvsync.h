// The heartbeat sync: once per period it reads this client's discovery client from Trevanta,
// stores in the settings whether the client is active, expired or deleted and where its
// signals go, asks the cloud log sink to reload, and sends a heartbeat with the program
// version. Every settings change is a read-modify-write in one store transaction that first
// checks the stored discovery client path is still the one fetched, so a sync that overlaps a
// new registration never overwrites it. Runs never overlap (a due run waits for the previous).
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/cron.h"
#include "base/error.h"
#include "base/time.h"
#include "service/internal/settings/settings.h"
#include "trv/client/auth/auth.h"
#include "trv/client/trvclient/trvclient.h"

namespace kavet::trvsync {

// The store as the sync sees it.
class DB : public auth::DB {
 public:
  virtual Status UpdateInstalledModeSettings(
      const Context& ctx, const std::function<void(settings::InstalledModeSettings&)>& fn) = 0;
};

// Asks the cloud log sink to read its settings again (without waiting).
class LoggerUpdater {
 public:
  virtual ~LoggerUpdater() = default;
  virtual void TriggerUpdate() = 0;
};

struct options {
  Duration frequency = std::chrono::seconds(300);
  Clock* clock = nullptr;  // the present moment (expiry checks); default the real clock
};
using Option = std::function<void(options&)>;
Option WithFrequency(Duration d);
// For tests: where the sync reads the present moment.
Option WithClock(Clock& clock);

class Manager {
 public:
  Manager(std::shared_ptr<DB> db, trvclient::Client& client,
          std::shared_ptr<LoggerUpdater> loggerUpdater, options o)
      : db_(std::move(db)),
        client_(client),
        loggerUpdater_(std::move(loggerUpdater)),
        o_(o) {}

  // One sync: fetchConfig then sendHeartbeat; only missing call options end it with an error.
  Status run(const Context& ctx);
  Status fetchConfig(const Context& ctx, const trvclient::ClientOptions& opts);
  Status sendHeartbeat(const Context& ctx, const trvclient::ClientOptions& opts);

  CronScheduler::EntryID entryID = 0;

 private:
  Time now() const { return o_.clock != nullptr ? o_.clock->Now() : Time::Now(); }

  std::shared_ptr<DB> db_;
  trvclient::Client& client_;
  std::shared_ptr<LoggerUpdater> loggerUpdater_;
  options o_;
};

// The logger of ctx named further "TRVSync".
Context RunContext(const Context& ctx);

std::shared_ptr<Manager> NewManager(std::shared_ptr<DB> db, trvclient::Client& client,
                                    std::shared_ptr<LoggerUpdater> loggerUpdater,
                                    std::span<const Option> opts = {});
// Builds the manager and registers its job (the first run one period from now); a failed run
// is logged "Syncing with TRV".
std::shared_ptr<Manager> Start(const Context& ctx, std::shared_ptr<DB> db,
                               trvclient::Client& client, CronScheduler& cron,
                               std::shared_ptr<LoggerUpdater> loggerUpdater,
                               std::span<const Option> opts = {});

template <class Store>
class StoreDB final : public DB {
 public:
  explicit StoreDB(Store& s) : s_(s) {}
  Result<settings::InstalledModeSettings> GetInstalledModeSettings() override {
    return s_.GetInstalledModeSettings();
  }
  Status UpdateInstalledModeSettings(
      const Context& ctx,
      const std::function<void(settings::InstalledModeSettings&)>& fn) override {
    return s_.UpdateInstalledModeSettings(ctx, fn);
  }

 private:
  Store& s_;
};
template <class Store>
std::shared_ptr<DB> Over(Store& s) {
  return std::make_shared<StoreDB<Store>>(s);
}

}  // namespace kavet::trvsync
