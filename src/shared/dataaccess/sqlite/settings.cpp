// The installed-mode settings row: read it (secrets decrypted), and change it in one
// read-modify-write transaction that rewrites every column but the client id.
#include "service/internal/settings/settings.h"

#include "shared/dataaccess/sqlite/convert/convert.h"
#include "shared/dataaccess/sqlite/db.h"
#include "shared/dataaccess/sqlite/inlist.h"

namespace kavet::sqlite {
namespace {

// Reads the only row, using LIMIT 1. A query failure is returned as is, no row gives the
// record-not-found error, and a secret that cannot be decrypted fails the read before any result
// is built.
Result<settings::InstalledModeSettings> ReadSettings(sqlite::Conn& c) {
  auto row = c.QueryRow(
      "SELECT sa_key, export_project, display_name, trv_source_path, trv_discovery_client_path, "
      "collect_analytics, collect_cloud_logging, proxy_url, proxy_username, proxy_password, "
      "proxy_enabled, expire_time, discovery_client_state, discovery_client_id, "
      "tenant_project_id FROM installed_mode_settings LIMIT 1");
  if (!row) return row.error();
  if (!*row) return ErrRecordNotFound();
  const Row& r = **row;
  const model::EncryptionSettings& enc = c.Encryption();
  // Decrypted with the connection's encryption settings; a NULL key reads as empty bytes.
  auto sa_key = r.Encrypted("sa_key").Bytes(enc);
  if (!sa_key) return sa_key.error();
  // A value without the encryption marker is a password stored before it was encrypted: it
  // reads as itself, and the next update writes it encrypted.
  auto proxy_password = r.Encrypted("proxy_password").String(enc);
  if (!proxy_password) return proxy_password.error();

  settings::InstalledModeSettings s;
  s.SAKey = std::move(*sa_key);
  s.ExportProject = r.Text("export_project");
  s.DisplayName = r.Text("display_name");
  s.TRVSourcePath = r.Text("trv_source_path");
  s.TRVDiscoveryClientPath = r.Text("trv_discovery_client_path");
  s.CollectAnalytics = r.Bool("collect_analytics");
  s.CollectCloudLogging = r.Bool("collect_cloud_logging");
  s.ProxyURL = r.Text("proxy_url");
  s.ProxyUsername = r.Text("proxy_username");
  s.ProxyPassword = std::move(*proxy_password);
  s.ProxyEnabled = r.Bool("proxy_enabled");
  s.ExpireTime = r.OptTime("expire_time");
  s.DiscoveryClientState = r.Text("discovery_client_state");
  s.DiscoveryClientID = r.Text("discovery_client_id");
  s.TenantProjectID = r.Text("tenant_project_id");
  return s;
}

}  // namespace

// Reads on a reader connection, outside any transaction.
Result<settings::InstalledModeSettings> DB::GetInstalledModeSettings() {
  return WithReader([](sqlite::Conn& c) { return ReadSettings(c); });
}

Status DB::UpdateInstalledModeSettings(
    const Context& ctx, const dataaccess::Mutator<settings::InstalledModeSettings>& fn) {
  // The read and the write run on one writer connection inside one transaction, so fn sees the row
  // the update replaces. A failed read returns before fn runs, and nothing is written.
  return InTransaction(ctx, [&](DB& tx) -> Status {
    return tx.WithWriter([&](sqlite::Conn& c) -> Status {
      auto s = ReadSettings(c);
      if (!s) return s.error();
      // fn changes the read copy in place; every field it leaves alone is written back with the
      // value just read.
      fn(*s);
      // Both secrets are encrypted again on every update, changed or not, so a plaintext value
      // read through the fallback is stored encrypted from then on.
      const auto sa_key = model::EncryptedString::FromPlaintext(s->SAKey);
      const auto proxy_password = model::EncryptedString::FromPlaintext(s->ProxyPassword);
      // One row by construction; discovery_client_id is never rewritten.
      return c.Exec(
          "UPDATE installed_mode_settings SET sa_key = ?, export_project = ?, display_name = ?, "
          "trv_source_path = ?, trv_discovery_client_path = ?, collect_analytics = ?, "
          "collect_cloud_logging = ?, proxy_url = ?, proxy_username = ?, proxy_password = ?, "
          "proxy_enabled = ?, expire_time = ?, discovery_client_state = ?, "
          "tenant_project_id = ?",
          sa_key, s->ExportProject, s->DisplayName, s->TRVSourcePath, s->TRVDiscoveryClientPath,
          s->CollectAnalytics, s->CollectCloudLogging, s->ProxyURL, s->ProxyUsername,
          proxy_password, s->ProxyEnabled, convert::StoreTime(s->ExpireTime),
          s->DiscoveryClientState, s->TenantProjectID);
    });
  });
}

}  // namespace kavet::sqlite
