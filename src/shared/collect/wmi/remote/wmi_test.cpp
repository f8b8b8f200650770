// The query collection against the fake guest; archives are read back with the zip reader the
// Windows extractor uses.
#include "shared/collect/wmi/remote/wmi.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "shared/collect/wmi/testing/fake_guest.h"
#include "shared/collect/wmi/testutil_test.h"
#include "util/zip/zip.h"

namespace kavet::wmiremote {
namespace {

using client::Scalar;
using client::Variant;
using wmi::testing::FakeWmiGuest;
using wmi::testing::Fault;
using wmi::testing::RegValue;
using wmi::testutil::FaultOf;

// Shared by the fake guest and client::New so the connection matches the guest.
constexpr char kHost[] = "10.0.0.5";

// Reads every entry fully, in archive order, into name/text pairs. An unreadable archive fails the
// test and yields none, and a read error just ends that entry's text.
std::vector<std::pair<std::string, std::string>> readZip(const std::string& data) {
  std::vector<std::pair<std::string, std::string>> out;
  auto reader = zip::Reader::Open(data);
  EXPECT_TRUE(reader) << reader.error().Message();
  if (!reader) return out;
  for (size_t i = 0; i < (*reader)->Entries().size(); ++i) {
    auto s = (*reader)->OpenEntry(i);
    std::string text;
    char buf[4096];
    for (;;) {
      Result<size_t> n = (*s)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      text.append(buf, *n);
    }
    out.emplace_back((*reader)->Entries()[i].name, text);
  }
  return out;
}

// Keeps only the entry names, in order, for comparing against the query tables.
std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> out;
  for (const auto& [n, _] : entries) out.push_back(n);
  return out;
}

// A guest with the classes of both query tables filled in.
std::shared_ptr<FakeWmiGuest> windowsGuest() {
  // Every class of both tables is registered, so no query fails for a missing class. Only two
  // classes get an instance, and the registry gets a single Uninstall subkey.
  auto g = std::make_shared<FakeWmiGuest>(kHost, "admin", "pw");
  for (const auto* table : {&fullObjects(), &performanceObjects()}) {
    for (const object& o : *table) {
      // An empty namespace in the tables is registered as root\cimv2, matching how the tables
      // treat "".
      g->AddClass(o.nameSpace.empty() ? "root\\cimv2" : o.nameSpace, o.className, o.fields);
    }
  }
  g->AddInstance("root\\cimv2", "Win32_Process",
                 {{"ProcessId", Variant(4242)},
                  {"CommandLine", Variant("C:\\app.exe --a=1,2 \"x\"")},
                  {"ExecutablePath", Variant("C:\\app.exe")},
                  {"Name", Variant("app.exe")}});
  g->AddInstance(
      "root\\cimv2", "Win32_NetworkAdapterConfiguration",
      {{"InterfaceIndex", Variant(7)},
       {"IPAddress", Variant(std::vector<Scalar>{std::string("10.0.0.5"), std::string("fe80::1")})},
       {"IPSubnet", Variant()}});
  const std::string un = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  g->CreateKey(un + "\\App1");
  g->SetValue(un + "\\App1", "DisplayName", RegValue{RegValue::Type::kString, "Tool"});
  return g;
}

std::unique_ptr<contract::Client> connect(FakeWmiGuest& g) {
  auto c = client::New(Background(), g, kHost, "admin", "pw");
  EXPECT_TRUE(c) << c.error().Message();
  return std::move(*c);
}

// Load draws a new UUID on each call, so two configs never share names.
wmiconfig::Config configFor(bool performance) {
  wmiurl::URL u;
  u.Performance = performance;
  u.Remote = true;
  return wmiconfig::Load(u);
}

TEST(CollectWMITest, AFullArchiveHoldsTheTablesInOrderThenTheMarkers) {
  auto g = windowsGuest();
  auto c = connect(*g);
  auto rec = wmi::testutil::NewRecorder();
  // A fixed clock: its time must come back as the timestamp entry, and its unmoving steady time
  // gives the elapsed 0 checked at the end.
  FakeClock clock(Time::FromUnix(1772373909));
  Result<std::string> got =
      CollectWMI(wmi::testutil::WithRecorder(Background(), rec), *c, configFor(false), clock);
  ASSERT_TRUE(got) << got.error().Message();
  auto entries = readZip(*got);
  std::vector<std::string> want;
  // Every full-table entry is expected even for classes with no instances; such a table holds just
  // the header row, as memory.csv shows.
  for (const object& o : fullObjects()) want.push_back(o.target);
  // No Wow6432Node keys and no SQL Server on this guest.
  want.insert(want.end(), {"reg/uninstall.csv", "windows", "timestamp"});
  EXPECT_EQ(names(entries), want);

  std::map<std::string, std::string> byName(entries.begin(), entries.end());
  EXPECT_EQ(byName["wmi/processes.csv"],
            "ProcessId,CommandLine,ExecutablePath,Name\r\n"
            "4242,\"C:\\app.exe --a=1,2 \"\"x\"\"\",C:\\app.exe,app.exe\r\n");
  EXPECT_EQ(
      byName["wmi/networkAdapterConfig.csv"],
      "InterfaceIndex,IPAddress,IPSubnet,DHCPEnabled,DNSDomain,DNSHostName,DefaultIPGateway\r\n"
      "7,10.0.0.5;fe80::1,,,,,\r\n");
  EXPECT_EQ(byName["wmi/memory.csv"], "Capacity\r\n");
  EXPECT_EQ(byName["reg/uninstall.csv"],
            "DisplayName,InstallSource,Publisher,DisplayVersion,InstallLocation,InstallDate,"
            "InstanceId\r\nTool,,,,,,\r\n");
  EXPECT_EQ(byName["windows"], "");
  Result<Time> ts = ParseRFC3339(byName["timestamp"]);
  ASSERT_TRUE(ts) << byName["timestamp"];
  EXPECT_EQ(ts->Unix(), 1772373909);
  // Checked both as an instant and as exact local text.
  EXPECT_EQ(byName["timestamp"], FormatRFC3339(Time::FromUnix(1772373909).Local()));
  EXPECT_TRUE(rec->Has("raw: WMI collection finished successfully, elapsed MS: 0\n"));
}

TEST(CollectWMITest, FailedReadsOnlyLeaveTheirEntriesOut) {
  auto g = windowsGuest();
  // Removing the namespace fails the TCP query, and the fault denies the service query; each must
  // drop only its own entry.
  g->RemoveNamespace("Root\\StandardCimv2");
  g->AddFault(FaultOf("query").className("Win32_Service").error("Access is denied."));
  auto c = connect(*g);
  Result<std::string> got = CollectWMI(Background(), *c, configFor(false));
  ASSERT_TRUE(got) << got.error().Message();
  auto n = names(readZip(*got));
  EXPECT_EQ(std::count(n.begin(), n.end(), "wmi/tcpConnections.csv"), 0);
  EXPECT_EQ(std::count(n.begin(), n.end(), "wmi/services.csv"), 0);
  EXPECT_EQ(std::count(n.begin(), n.end(), "wmi/processes.csv"), 1);
  // The markers still close the archive.
  EXPECT_EQ(std::vector<std::string>(n.end() - 2, n.end()),
            (std::vector<std::string>{"windows", "timestamp"}));
}

TEST(CollectWMITest, APerformanceArchiveHasNoRegistryTables) {
  auto g = windowsGuest();
  auto c = connect(*g);
  Result<std::string> got = CollectWMI(Background(), *c, configFor(true));
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> want;
  for (const object& o : performanceObjects()) want.push_back(o.target);
  want.insert(want.end(), {"windows", "timestamp"});
  // Only the performance entries and the markers appear, because the registry reads are never
  // made.
  EXPECT_EQ(names(readZip(*got)), want);
}

TEST(CollectWMITest, AnEndedContextStillGivesTheMarkers) {
  auto g = windowsGuest();
  auto c = connect(*g);
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call, so every query fails and is skipped, yet the collection succeeds
  // with just the markers.
  cancel();
  Result<std::string> got = CollectWMI(ctx, *c, configFor(false));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(names(readZip(*got)), (std::vector<std::string>{"windows", "timestamp"}));
}

}  // namespace
}  // namespace kavet::wmiremote
