/*
 * Tests the WMI asset URL and the WMI collection config built from it. The URL tests check that
 * String never carries the password, that WithoutCredentials keeps only the host and the
 * collection flags, and that a connection error still reaches its cause through an outer wrap. The
 * config tests check that each Load draws a fresh 36-character id shared by the temp folder and
 * every registry value name. They also check that performance mode switches each name to its
 * performance variant, and which URL flags each mode keeps.
 */
#include "shared/collect/wmi/url.h"

#include <gtest/gtest.h>

#include <set>

#include "base/format.h"
#include "shared/collect/wmi/client/client.h"
#include "shared/collect/wmi/config.h"

namespace kavet::wmiurl {
namespace {

TEST(WMIURLTest, StringNeverHoldsThePassword) {
  // The cases cover a user name, no user name (then no "user:@" part at all), and a domain user
  // whose backslash is kept verbatim.
  struct Case {
    std::string user;
    bool performance, network;
    std::string want;
  } cases[] = {
      {"admin", true, false, "wmi-script://admin:@10.0.0.5&Performance=true&Network=false"},
      {"", true, false, "wmi-script://10.0.0.5&Performance=true&Network=false"},
      {"CORP\\svc", false, true, "wmi-script://CORP\\svc:@10.0.0.5&Performance=false&Network=true"},
  };
  for (const Case& c : cases) {
    URL u;
    u.ServerHost = "10.0.0.5";
    u.UserName = c.user;
    // The password is non-empty in every case, so any leak into String would break the expected
    // text.
    u.Password = "s3cret";
    u.Performance = c.performance;
    u.Network = c.network;
    EXPECT_EQ(u.String(), c.want);
    EXPECT_EQ(u.Scheme(), "wmi-script");
  }
}

TEST(WMIURLTest, WithoutCredentialsKeepsOnlyHostAndCollectionShape) {
  // Every field is set to a non-default value, so the checks below show exactly which ones
  // WithoutCredentials copies and which fall back to their defaults.
  URL u;
  u.ServerHost = "h";
  u.UserName = "admin";
  u.Password = "pw";
  u.Performance = true;
  u.Network = true;
  u.DBEngine = "sqlserver";
  u.DBManualUniqueID = "db1";
  u.ForceTarCollectionScriptResult = true;
  u.DisableCsharpCompilation = true;
  u.LowPriority = true;
  u.CollectStats = true;
  u.Remote = true;
  auto c = std::dynamic_pointer_cast<const URL>(u.WithoutCredentials());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ServerHost, "h");
  EXPECT_TRUE(c->Performance);
  EXPECT_TRUE(c->Network);
  EXPECT_TRUE(c->ForceTarCollectionScriptResult);
  EXPECT_EQ(c->UserName, "");
  EXPECT_EQ(c->Password, "");
  EXPECT_EQ(c->DBEngine, "");
  EXPECT_EQ(c->DBManualUniqueID, "");
  EXPECT_FALSE(c->Remote);
  EXPECT_FALSE(c->LowPriority);
  EXPECT_FALSE(c->DisableCsharpCompilation);
  EXPECT_FALSE(c->CollectStats);
}

TEST(WMIURLTest, ConnectionErrorWrapsItsCause) {
  Error cause = NewError("The RPC server is unavailable.");
  // The cause is wrapped twice, first by MakeConnectionError and then by Errorf with %w. As still
  // finds the ConnectionError under the outer layer, and IsErr reaches the cause through both
  // layers.
  Error err = Errorf("WMI collection failed: %w", contract::MakeConnectionError(cause));
  const auto* ce = As<contract::ConnectionError>(err);
  ASSERT_NE(ce, nullptr);
  // The message of the connection error is its fixed prefix followed by the cause's text.
  EXPECT_EQ(ce->Message(), "WMI connectivity failure: The RPC server is unavailable.");
  EXPECT_EQ(ce->Err(), cause);
  EXPECT_TRUE(IsErr(err, cause));
}

}  // namespace
}  // namespace kavet::wmiurl

namespace kavet::wmiconfig {
namespace {

TEST(WMIConfigTest, EveryLoadHasItsOwnFolderAndValueNames) {
  wmiurl::URL u;
  u.ServerHost = "h";
  // Loading the same URL twice must give different folders and value names, because each Load
  // draws a new id.
  Config a = Load(u), b = Load(u);
  EXPECT_NE(a.RemoteTempDir, b.RemoteTempDir);
  EXPECT_NE(a.RegistryOutputValue, b.RegistryOutputValue);
  // The id is whatever follows "C:\temp\" and must be 36 characters long. Every name below is
  // rebuilt from that same id, so all names of one Load share it.
  const std::string id = a.RemoteTempDir.substr(std::string("C:\\temp\\").size());
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(a.RemoteTempDir, "C:\\temp\\" + id);
  EXPECT_EQ(a.RegistryOutputValue, "kavet-windows-collect-output-" + id);
  EXPECT_EQ(a.RegistryCollectionScriptValue, "kavet-windows-collect-script-" + id);
  EXPECT_EQ(a.RegistryCollectionScriptResultValue, "kavet-windows-collect-result-" + id);
  EXPECT_EQ(a.RemoteOutputPath, a.RemoteTempDir + "\\kavet-windows-collect-output.txt");
  EXPECT_EQ(a.RemoteCollectionScriptPath, a.RemoteTempDir + "\\kavet-windows-collect.ps1");
  EXPECT_EQ(a.RemoteCollectionScriptResultPath, a.RemoteTempDir + "\\kavet-windows-collect-result");
  // Only the full config's timeout is checked here.
  EXPECT_EQ(a.TimeoutSeconds, 180);

  // The same URL switched to performance yields a third id, pid, and the "-performance" form of
  // every file and value name.
  u.Performance = true;
  Config p = Load(u);
  const std::string pid = p.RemoteTempDir.substr(std::string("C:\\temp\\").size());
  EXPECT_EQ(p.RegistryOutputValue, "kavet-windows-collect-performance-output-" + pid);
  EXPECT_EQ(p.RegistryCollectionScriptValue, "kavet-windows-collect-performance-script-" + pid);
  EXPECT_EQ(p.RegistryCollectionScriptResultValue,
            "kavet-windows-collect-performance-result-" + pid);
  EXPECT_EQ(p.RemoteCollectionScriptPath,
            p.RemoteTempDir + "\\kavet-windows-collect-performance.ps1");
  EXPECT_EQ(p.RemoteOutputPath, p.RemoteTempDir + "\\kavet-windows-collect-performance-output.txt");
  EXPECT_EQ(p.RemoteCollectionScriptResultPath,
            p.RemoteTempDir + "\\kavet-windows-collect-performance-result");
}

TEST(WMIConfigTest, FlagsReachOnlyTheScriptThatKnowsThem) {
  struct Case {
    bool performance;
    std::string type;
    bool netstat, forceTar, noCsharp, lowPriority, stats, remote;
  } cases[] = {
      // Every URL flag set; the mode decides which survive.
      {false, "WMIScript", false, true, true, true, true, true},
      {true, "WMIPerformanceScript", true, true, false, false, false, true},
  };
  for (const Case& c : cases) {
    wmiurl::URL u;
    u.Performance = c.performance;
    u.Network = true;
    u.ForceTarCollectionScriptResult = true;
    u.DisableCsharpCompilation = true;
    u.LowPriority = true;
    u.CollectStats = true;
    u.Remote = true;
    Config cfg = Load(u);
    // Labels any failure with the collection type of the case being run.
    SCOPED_TRACE(c.type);
    EXPECT_EQ(cfg.CollectionType, c.type);
    EXPECT_EQ(cfg.CollectNetstat, c.netstat);
    EXPECT_EQ(cfg.ForceTarCollectionScriptResult, c.forceTar);
    EXPECT_EQ(cfg.DisableCsharpCompilation, c.noCsharp);
    EXPECT_EQ(cfg.RunScriptWithLowPriority, c.lowPriority);
    EXPECT_EQ(cfg.CollectStats, c.stats);
    EXPECT_EQ(cfg.Remote, c.remote);
  }
}

}  // namespace
}  // namespace kavet::wmiconfig
