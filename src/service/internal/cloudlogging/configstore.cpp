/*
 * Builds the cloud log sink's configuration from the installed-mode settings, after checking that
 * the store is open and wrapping any read failure.
 */
#include "service/internal/cloudlogging/configstore.h"

#include "base/format.h"

namespace kavet::configstore {

Result<cloudlogger::Config> ConfigStore::Get() {
  if (!DB->IsOpen()) return NewError("DB is not open yet");
  auto s = DB->GetInstalledModeSettings();
  if (!s) return Errorf("GetInstalledModeSettings: %v", s.error());
  cloudlogger::Config cfg;
  // With consent off, the default configuration is returned even when a key is stored; the tests
  // treat it as disabled.
  if (!s->CollectCloudLogging) return cfg;
  cfg.ProjectID = s->TenantProjectID;
  cfg.LoggerID = Sprintf("KAVET-%s", s->DiscoveryClientID);
  if (!s->SAKey.empty()) {
    cfg.Auth = std::make_shared<const cloudlogger::JSONKey>(cloudlogger::JSONKey{s->SAKey});
  }
  return cfg;
}

}  // namespace kavet::configstore
