/*
 * Tests the installed-mode settings store on the row the fixture seeds. It covers reading that
 * row, updating one field at a time while comparing every raw column, the plaintext password
 * fallback, expiry time round trips, and failures on an empty table or an undecryptable secret.
 * Raw columns are read with SQL to see what is stored, not only what the store converts back.
 */
#include "service/internal/settings/settings.h"

#include <gtest/gtest.h>

#include <map>

#include "shared/dataaccess/model/encrypted_string.h"
#include "shared/dataaccess/sqlite/inventory_fixture_test.h"

namespace kavet::sqlite {
namespace {

using settings::InstalledModeSettings;

class SettingsTest : public testing::StoreTest {
 protected:
  // Every column as stored, by name (blobs and texts as bytes, numbers as text).
  std::map<std::string, std::string> RawRow() {
    auto rows = Query("SELECT * FROM installed_mode_settings");
    // The table should hold exactly one row; with none, the map stays empty.
    EXPECT_EQ(rows.size(), 1u);
    std::map<std::string, std::string> out;
    if (rows.empty()) return out;
    for (const std::string& col : rows[0].Columns()) {
      // NULL is written as "<null>" so it differs from an empty text.
      out[col] = rows[0].IsNull(col) ? "<null>" : rows[0].Text(col);
    }
    return out;
  }
  InstalledModeSettings Get() {
    auto s = db_->GetInstalledModeSettings();
    EXPECT_TRUE(s) << s.error().Message();
    // A failed read is recorded and default settings are returned, so the test goes on.
    return s ? *s : InstalledModeSettings{};
  }
  void Update(const std::function<void(InstalledModeSettings&)>& fn) {
    auto st = db_->UpdateInstalledModeSettings(Background(), fn);
    // ASSERT_TRUE here returns only from this helper; the calling test keeps running.
    ASSERT_TRUE(st) << st.error().Message();
  }
};

bool Encrypted(const std::string& raw) {
  // True when the stored bytes carry the encryption marker.
  return model::HasMagicNumber(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

TEST_F(SettingsTest, SeededRowReadsBack) {
  InstalledModeSettings s = Get();
  EXPECT_TRUE(s.SAKey.empty());  // NULL key reads as empty
  EXPECT_TRUE(s.CollectAnalytics);
  EXPECT_TRUE(s.CollectCloudLogging);
  EXPECT_FALSE(s.ProxyEnabled);
  EXPECT_FALSE(s.ExpireTime.has_value());
  EXPECT_EQ(s.DiscoveryClientState, settings::kStateOffline);
  // The fixture seeds a client id 32 characters long.
  EXPECT_EQ(s.DiscoveryClientID.size(), 32u);
}

TEST_F(SettingsTest, UpdateOfOneFieldKeepsEveryOtherColumn) {
  const Time expiry = Time::FromDate(2031, 5, 6, 7, 8, 9, 0, 3600, "");
  // Every field is first set to a non-default value, so each case below that clears or changes one
  // field makes its column differ.
  Update([&](InstalledModeSettings& s) {
    s.SAKey = Bytes{'{', '}'};
    s.ExportProject = "proj";
    s.DisplayName = "name";
    s.TRVSourcePath = "projects/p/locations/r/sources/s";
    s.TRVDiscoveryClientPath = "projects/p/locations/r/discoveryClients/d";
    s.CollectAnalytics = true;
    s.CollectCloudLogging = true;
    s.ProxyURL = "http://proxy:3128";
    s.ProxyUsername = "user";
    s.ProxyPassword = "secret";
    s.ProxyEnabled = true;
    s.ExpireTime = expiry;
    s.DiscoveryClientState = settings::kStateActive;
    s.TenantProjectID = "tenant";
  });
  const InstalledModeSettings base = Get();
  // Kept to check that no case changes the stored id, including the one that sets
  // DiscoveryClientID.
  const std::string client_id = base.DiscoveryClientID;

  struct Case {
    std::string name;
    std::function<void(InstalledModeSettings&)> change;
    std::string column;  // the one column that may differ ("" for none)
  };
  const Case cases[] = {
      {"ProxyEnabled off", [](auto& s) { s.ProxyEnabled = false; }, "proxy_enabled"},
      {"analytics off", [](auto& s) { s.CollectAnalytics = false; }, "collect_analytics"},
      {"empty display name", [](auto& s) { s.DisplayName.clear(); }, "display_name"},
      {"state", [](auto& s) { s.DiscoveryClientState = settings::kStateDeleted; },
       "discovery_client_state"},
      {"no expiry", [](auto& s) { s.ExpireTime.reset(); }, "expire_time"},
      {"client id is never rewritten", [](auto& s) { s.DiscoveryClientID = "changed"; }, ""},
      {"nothing", [](auto&) {}, ""},
  };
  // The cases change the same row in turn, so each starts from the state the previous one left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = RawRow();
    const InstalledModeSettings read_before = Get();
    Update(c.change);
    const auto after = RawRow();
    for (const auto& [col, value] : before) {
      if (col == "sa_key" || col == "proxy_password") {
        // Re-encrypted with a new nonce on every write; the plaintext stays.
        EXPECT_TRUE(Encrypted(after.at(col))) << col;
        continue;
      }
      // Only the named column may change. With column "", every column but the two secrets must
      // stay byte for byte.
      if (col == c.column) {
        EXPECT_NE(after.at(col), value) << col;
      } else {
        EXPECT_EQ(after.at(col), value) << col;
      }
    }
    const InstalledModeSettings s = Get();
    // The secrets read back unchanged even though their stored bytes are rewritten.
    EXPECT_EQ(s.SAKey, read_before.SAKey);
    EXPECT_EQ(s.ProxyPassword, read_before.ProxyPassword);
    EXPECT_EQ(s.DiscoveryClientID, client_id);
  }
  const InstalledModeSettings s = Get();
  EXPECT_EQ(s.SAKey, (Bytes{'{', '}'}));
  EXPECT_EQ(s.ProxyPassword, "secret");
  EXPECT_EQ(s.ExportProject, "proj");
  // The "no expiry" case cleared ExpireTime, which is stored as NULL.
  EXPECT_FALSE(s.ExpireTime.has_value());
  EXPECT_EQ(RawRow().at("expire_time"), "<null>");
}

TEST_F(SettingsTest, PlaintextProxyPasswordIsReadAndThenStoredEncrypted) {
  // Written directly as plain text, without the marker.
  Exec("UPDATE installed_mode_settings SET proxy_password = ?", "legacy-pass");
  EXPECT_EQ(Get().ProxyPassword, "legacy-pass");
  // An update of another field rewrites the password encrypted, so the plaintext no longer appears
  // in the stored bytes.
  Update([](InstalledModeSettings& s) { s.ProxyEnabled = true; });
  const std::string raw = RawRow().at("proxy_password");
  EXPECT_TRUE(Encrypted(raw));
  EXPECT_EQ(raw.find("legacy-pass"), std::string::npos);
  EXPECT_EQ(Get().ProxyPassword, "legacy-pass");
}

TEST_F(SettingsTest, ExpireTimeReadsBackAsTheSameInstant) {
  // A non-UTC offset is used; Equal compares instants, so the stored form need not keep the zone.
  const Time expiry = Time::FromDate(2030, 1, 2, 3, 4, 5, 600, -5 * 3600, "");
  Update([&](InstalledModeSettings& s) { s.ExpireTime = expiry; });
  auto s = Get();
  ASSERT_TRUE(s.ExpireTime.has_value());
  EXPECT_TRUE(s.ExpireTime->Equal(expiry));
}

TEST_F(SettingsTest, EmptyTableIsRecordNotFoundAndNoRowIsCreated) {
  Exec("DELETE FROM installed_mode_settings");
  auto s = db_->GetInstalledModeSettings();
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsErr(s.error(), ErrRecordNotFound()));
  bool called = false;
  // The read fails before the callback runs, and the unwrapped error has no method prefix. No row
  // is inserted.
  auto st = db_->UpdateInstalledModeSettings(Background(),
                                             [&](InstalledModeSettings&) { called = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "record not found");
  EXPECT_FALSE(called);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM installed_mode_settings"), 0);
}

TEST_F(SettingsTest, UndecryptableSecretFailsBothOperations) {
  Bytes bad(model::kMagicNumber.begin(), model::kMagicNumber.end());
  bad.push_back(0);
  bad.resize(bad.size() + 40, 7);  // marker, encoder 0, garbage ciphertext
  // display_name is set in the same statement, so the failed update shows as the column still
  // holding 'kept'.
  Exec("UPDATE installed_mode_settings SET sa_key = ?, display_name = 'kept'", bad);
  // Both operations fail on decrypting sa_key, and the update stops before writing.
  EXPECT_FALSE(db_->GetInstalledModeSettings());
  EXPECT_FALSE(db_->UpdateInstalledModeSettings(
      Background(), [](InstalledModeSettings& s) { s.DisplayName = "changed"; }));
  EXPECT_EQ(RawRow().at("display_name"), "kept");
}

}  // namespace
}  // namespace kavet::sqlite
