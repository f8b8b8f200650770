// The settings store behind the cloud log sink: turns the installed-mode settings into the
// sink's configuration (the tenant project, the log "KAVET-<client ID>" and the stored key when
// the user allows log copies; the empty, disabled configuration otherwise). Holds no state;
// called from the sink's watcher task. The database object meets SettingsGetter (see Over).
#pragma once

#include <memory>

#include "base/error.h"
#include "logging/cloud/config/config.h"
#include "service/internal/settings/settings.h"

namespace kavet::configstore {

class SettingsGetter {
 public:
  virtual ~SettingsGetter() = default;
  virtual Result<settings::InstalledModeSettings> GetInstalledModeSettings() = 0;
  virtual bool IsOpen() const = 0;
};

// SettingsGetter over any store with those two operations; the store must outlive it.
template <class Store>
class StoreSettings final : public SettingsGetter {
 public:
  explicit StoreSettings(Store& s) : s_(s) {}
  Result<settings::InstalledModeSettings> GetInstalledModeSettings() override {
    return s_.GetInstalledModeSettings();
  }
  bool IsOpen() const override { return s_.IsOpen(); }

 private:
  Store& s_;
};
template <class Store>
std::shared_ptr<SettingsGetter> Over(Store& s) {
  return std::make_shared<StoreSettings<Store>>(s);
}

class ConfigStore final : public cloudlogger::ConfigStore {
 public:
  explicit ConfigStore(std::shared_ptr<SettingsGetter> db) : DB(std::move(db)) {}
  // "DB is not open yet"; "GetInstalledModeSettings: <error>".
  Result<cloudlogger::Config> Get() override;

  std::shared_ptr<SettingsGetter> DB;
};

}  // namespace kavet::configstore
