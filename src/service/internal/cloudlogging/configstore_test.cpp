/*
 * Drives ConfigStore::Get through one fake store whose fields change between calls: store closed,
 * read error, consent off with a key, then consent on with and without a key.
 */
#include "service/internal/cloudlogging/configstore.h"

#include <gtest/gtest.h>

namespace kavet::configstore {
namespace {

// Fake store: GetInstalledModeSettings fails with err when it is set and returns s otherwise;
// IsOpen reports open.
struct FakeSettings : SettingsGetter {
  Result<settings::InstalledModeSettings> GetInstalledModeSettings() override {
    if (err) return err;
    return s;
  }
  bool IsOpen() const override { return open; }
  bool open = true;
  Error err;
  settings::InstalledModeSettings s;
};

TEST(ConfigStoreTest, Get) {
  auto db = std::make_shared<FakeSettings>();
  ConfigStore store(db);
  db->s.DiscoveryClientID = "0123456789abcdef0123456789abcdef";
  db->s.TenantProjectID = "tenant";

  db->open = false;
  EXPECT_EQ(store.Get().error().Message(), "DB is not open yet");
  db->open = true;

  db->err = NewError("disk I/O error");
  EXPECT_EQ(store.Get().error().Message(), "GetInstalledModeSettings: disk I/O error");
  // Clearing err makes the later reads succeed again.
  db->err = Error();

  // A stored key alone must not turn a disabled configuration on.
  db->s.CollectCloudLogging = false;
  db->s.SAKey = Bytes{'k'};
  auto off = store.Get();
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->Disabled());

  db->s.CollectCloudLogging = true;
  auto on = store.Get();
  ASSERT_TRUE(on);
  EXPECT_EQ(on->ProjectID, "tenant");
  EXPECT_EQ(on->LoggerID, "KAVET-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(on->Endpoint, "");
  ASSERT_NE(on->Auth, nullptr);
  EXPECT_EQ(on->Auth->JSONKey, Bytes{'k'});

  // Consent on, no key stored: project and log name, no key.
  db->s.SAKey.clear();
  auto nokey = store.Get();
  ASSERT_TRUE(nokey);
  EXPECT_EQ(nokey->ProjectID, "tenant");
  EXPECT_EQ(nokey->Auth, nullptr);
  EXPECT_FALSE(nokey->Disabled());
}

}  // namespace
}  // namespace kavet::configstore
