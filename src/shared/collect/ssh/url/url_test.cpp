/*
 * Tests the ssh URL part: its display string, what WithoutCredentials keeps and drops, and the
 * stored JSON round trip through the multi-part asset URL. Full builds a URL with every field set
 * to a non-default value, so each field that survives or vanishes can be checked.
 */
#include "shared/collect/ssh/url/url.h"

#include <gtest/gtest.h>

#include "shared/assets/url/asseturl.h"

namespace kavet::sshurl {
namespace {

// Each field differs from its default so a dropped or kept field is visible; the key passphrase
// "s3cret-pass" is the text later searched for in the JSON.
std::shared_ptr<URL> Full() {
  auto u = std::make_shared<URL>();
  u->ServerHost = "10.0.0.5";
  u->ServerPort = 22;
  u->CollectScriptPath = "/opt/c.sh";
  u->UserName = "admin";
  u->ProxyAddress = "127.0.0.1:1080";
  auto conf = std::make_shared<EmbeddedClient>();
  conf->Auth = std::make_shared<auth::PrivateKey>(Bytes{'k', 'e', 'y'}, "s3cret-pass");
  u->ClientConf = conf;
  u->ExtraSSHArgs = {"-v"};
  u->ConnectTimeout = 7;
  u->Verbose = true;
  u->Performance = true;
  u->Network = true;
  u->RunScriptWithLowPriority = true;
  u->PrintStats = true;
  u->DBEngine = "mysql";
  u->DBManualUniqueID = "db-1";
  u->TempDirBase = "~/.kavet-temp";
  return u;
}

TEST(SSHURLTest, String) {
  struct Case {
    const char* name;
    std::function<void(URL&)> set;
    const char* want;
  };
  // Every case starts from a URL whose ServerHost the loop sets to "host", so the bare case shows
  // the fixed tail that String always appends.
  const Case cases[] = {
      {"bare", [](URL&) {}, "ssh://host?ProxyAddress=&Performance=false&Network=false"},
      {"user, port and built-in client",
       [](URL& u) {
         u.UserName = "admin";
         u.ServerHost = "10.0.0.5";
         u.ServerPort = 22;
         u.ClientConf = EmbeddedClientWithPassword("pw-never-shown");
       },
       "ssh://admin:@10.0.0.5:22?ClientType=EmbeddedClient&ProxyAddress=&Performance=false&"
       "Network=false"},
      {"proxy and flags",
       [](URL& u) {
         u.ProxyAddress = "p:1080";
         u.Performance = true;
         u.Network = true;
       },
       "ssh://host?ProxyAddress=p:1080&Performance=true&Network=true"},
      {"native client",
       [](URL& u) {
         auto n = std::make_shared<NativeClient>();
         n->IdentityFilePath = "/k";
         u.ClientConf = n;
       },
       "ssh://host?ClientType=NativeClient&ProxyAddress=&Performance=false&Network=false"},
  };
  for (const Case& c : cases) {
    URL u;
    u.ServerHost = "host";
    c.set(u);
    EXPECT_EQ(u.String(), c.want) << c.name;
    // Checks on every case that the password given to EmbeddedClientWithPassword never appears in
    // the display string.
    EXPECT_EQ(u.String().find("pw-never-shown"), std::string::npos) << c.name;
  }
}

TEST(SSHURLTest, WithoutCredentialsKeepsDatabaseAndClientKind) {
  auto u = Full();
  // WithoutCredentials returns the AssetURL base, so the cast both reaches the fields and checks
  // that the copy is still an ssh URL.
  auto stripped = std::dynamic_pointer_cast<const URL>(u->WithoutCredentials());
  ASSERT_TRUE(stripped);
  EXPECT_EQ(stripped->ServerHost, "10.0.0.5");
  EXPECT_EQ(stripped->ServerPort, 22);
  EXPECT_EQ(stripped->CollectScriptPath, "/opt/c.sh");
  EXPECT_EQ(stripped->ProxyAddress, "127.0.0.1:1080");
  EXPECT_EQ(stripped->ConnectTimeout, 7);
  EXPECT_TRUE(stripped->Verbose && stripped->Performance && stripped->Network &&
              stripped->RunScriptWithLowPriority && stripped->PrintStats);
  EXPECT_EQ(stripped->DBEngine, "mysql");
  EXPECT_EQ(stripped->DBManualUniqueID, "db-1");
  // The database fields survive, so a stripped URL still chooses database collection.
  EXPECT_TRUE(stripped->ShouldCollectAsDatabase());
  EXPECT_TRUE(stripped->UserName.empty());
  EXPECT_TRUE(stripped->TempDirBase.empty());
  EXPECT_TRUE(stripped->ExtraSSHArgs.empty());
  auto conf = std::dynamic_pointer_cast<const EmbeddedClient>(stripped->ClientConf);
  ASSERT_TRUE(conf);
  EXPECT_FALSE(conf->Auth);
  EXPECT_NE(stripped->String().find("ClientType=EmbeddedClient"), std::string::npos);
  // The original keeps its credential.
  EXPECT_TRUE(std::dynamic_pointer_cast<const EmbeddedClient>(u->ClientConf)->Auth);
}

TEST(SSHURLTest, StoredFormRoundTrip) {
  // The second call must neither fail nor register the kind twice.
  Register();
  Register();  // idempotent
  auto u = Full();
  auto mp = asseturl::NewMultiPartURL(u);
  auto json = mp->MarshalJSON();
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  // UserName and TempDirBase are stored empty although Full sets them, matching what
  // WithoutCredentials drops; ClientConf and ExtraSSHArgs have no key at all.
  EXPECT_EQ(*json,
            R"([{"scheme":"ssh","object":{"ServerHost":"10.0.0.5","ServerPort":22,)"
            R"("CollectScriptPath":"/opt/c.sh","UserName":"","ProxyAddress":"127.0.0.1:1080",)"
            R"("ConnectTimeout":7,"Verbose":true,"Performance":true,"Network":true,)"
            R"("RunScriptWithLowPriority":true,"PrintStats":true,"DBEngine":"mysql",)"
            R"("DBManualUniqueID":"db-1","TempDirBase":""}}])");
  // The private key's passphrase must not leak into the stored form by any path.
  EXPECT_EQ(json->find("s3cret"), std::string::npos);
  EXPECT_EQ(json->find("ClientConf"), std::string::npos);
  EXPECT_EQ(json->find("ExtraSSHArgs"), std::string::npos);

  asseturl::MultiPartURL back;
  ASSERT_TRUE(back.UnmarshalJSON(*json).has_value());
  // The URL has one part, so LastPart is the ssh part decoded back into a URL.
  auto part = std::dynamic_pointer_cast<const URL>(back.LastPart());
  ASSERT_TRUE(part);
  // The client configuration is never stored, so it cannot come back from JSON.
  EXPECT_FALSE(part->ClientConf);
  // With no user and no ClientConf after decoding, the display string has neither "admin:@" nor a
  // ClientType entry.
  EXPECT_EQ(part->String(),
            "ssh://10.0.0.5:22?ProxyAddress=127.0.0.1:1080&Performance=true&Network=true");
  // A stored raw item still says it is a database.
  EXPECT_TRUE(part->ShouldCollectAsDatabase());
  EXPECT_EQ(part->DBManualUniqueID, "db-1");
}

TEST(SSHURLTest, UserNameAndTempDirBaseDoNotChangeTheStoredForm) {
  auto a = Full();
  auto b = Full();
  b->UserName = "other";
  b->TempDirBase = "/var/tmp";
  // Differing only in UserName and TempDirBase must give byte-equal JSON.
  EXPECT_EQ(*asseturl::NewMultiPartURL(a)->MarshalJSON(),
            *asseturl::NewMultiPartURL(b)->MarshalJSON());
  auto c = Full();
  // Clearing DBEngine alone switches the URL from database to VM collection.
  c->DBEngine.clear();
  EXPECT_TRUE(c->ShouldCollectAsVM());
  EXPECT_FALSE(c->ShouldCollectAsDatabase());
}

}  // namespace
}  // namespace kavet::sshurl
