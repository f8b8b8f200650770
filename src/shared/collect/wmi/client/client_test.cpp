// The client's rules and texts against the fake guest's session layer.
#include "shared/collect/wmi/client/client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "shared/collect/wmi/script/commands.h"
#include "shared/collect/wmi/testing/fake_guest.h"
#include "shared/collect/wmi/testutil_test.h"

namespace kavet::client {
namespace {

using wmi::testing::FakeWmiGuest;
using wmi::testing::Fault;
using wmi::testing::RegValue;
using wmi::testutil::FaultOf;

constexpr char kHost[] = "10.0.0.5";

// Each test gets a fresh guest, so classes, keys and faults added in one test never reach another.
// The host, user and password match those that connect() passes, so New succeeds against this
// guest.
std::shared_ptr<FakeWmiGuest> newGuest() {
  return std::make_shared<FakeWmiGuest>(kHost, "admin", "pw");
}

// The fake guest serves as the Locator here. On failure, EXPECT_TRUE records the error text and
// nullptr comes back, which is why every caller follows with ASSERT_TRUE(c) before using the
// client.
std::unique_ptr<contract::Client> connect(FakeWmiGuest& g, const Context& ctx = Background()) {
  auto c = New(ctx, g, kHost, "admin", "pw");
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// Builds a string-typed registry value for the fake guest's SetValue.
RegValue sz(std::string s) { return RegValue{RegValue::Type::kString, std::move(s)}; }

// Traces the rules of VariantToString. Null gives "". 64-bit values and date-times arrive as texts
// and pass through unchanged. Array elements are joined by ";", so a null element leaves an empty
// last field ("1;true;"), and an empty array gives "".
TEST(VariantToStringTest, NaturalTextsAndArraysJoinedBySemicolons) {
  struct Case {
    Variant v;
    std::string want;
  } cases[] = {
      {Variant(), ""},
      {Variant(true), "true"},
      {Variant(false), "false"},
      {Variant(std::int64_t{-42}), "-42"},
      {Variant("18446744073709551615"), "18446744073709551615"},  // uint64 comes as text
      {Variant("20260301140509.000000+060"), "20260301140509.000000+060"},
      {Variant(std::vector<Scalar>{std::string("10.0.0.5"), std::string("fe80::1")}),
       "10.0.0.5;fe80::1"},
      {Variant(std::vector<Scalar>{std::int64_t{1}, true, std::monostate{}}), "1;true;"},
      {Variant(std::vector<Scalar>{}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(VariantToString(c.v), c.want);
}

// Only a failure to reach root\cimv2 fails New as a ConnectionError. A failure on
// Root\StandardCimv2 is only logged, so New still succeeds and the failure surfaces later as an
// ordinary error from queries on that namespace.
TEST(ClientConnectTest, OnlyTheFirstNamespaceFailureIsAConnectionError) {
  auto g = newGuest();
  struct Case {
    std::string host, user, pass, want;
  } cases[] = {
      {"10.9.9.9", "admin", "pw", "WMI connectivity failure: The RPC server is unavailable."},
      {kHost, "admin", "wrong", "WMI connectivity failure: Access is denied."},
  };
  for (const Case& c : cases) {
    auto r = New(Background(), *g, c.host, c.user, c.pass);
    ASSERT_FALSE(r);
    // Is<> finds the kind through the wrapping chain. The message is the "WMI connectivity
    // failure: " prefix followed by the session's own text.
    EXPECT_TRUE(Is<contract::ConnectionError>(r.error()));
    EXPECT_EQ(r.error().Message(), c.want);
  }

  // Removing the second namespace before connecting makes the second ConnectServer inside New
  // fail, yet connect() still returns a client.
  g->RemoveNamespace("Root\\StandardCimv2");
  auto c = connect(*g);
  ASSERT_TRUE(c);
  auto rows = c->WMIObject(Background(), "Root\\StandardCimv2", "MSFT_NetTCPConnection",
                           {"LocalAddress", "LocalPort"});
  ASSERT_FALSE(rows);
  EXPECT_FALSE(Is<contract::ConnectionError>(rows.error()));
  // The message quotes the WQL, with the fields joined by "," and no spaces, and quotes the
  // namespace with its backslashes escaped.
  EXPECT_EQ(rows.error().Message(),
            "error obtaining WMI service, cannot execute query \"SELECT LocalAddress,LocalPort "
            "FROM MSFT_NetTCPConnection\": namespace \"Root\\\\StandardCimv2\" not found");
}

TEST(ClientWMIObjectTest, RowsStartWithTheFieldsAndHoldTheValuesAsText) {
  auto g = newGuest();
  const std::vector<std::string> fields = {"InterfaceIndex", "IPAddress", "DHCPEnabled",
                                           "DNSDomain"};
  g->AddClass("root\\cimv2", "Win32_NetworkAdapterConfiguration", fields);
  g->AddInstance(
      "root\\cimv2", "Win32_NetworkAdapterConfiguration",
      {{"InterfaceIndex", Variant(7)},
       {"IPAddress", Variant(std::vector<Scalar>{std::string("10.0.0.5"), std::string("fe80::1")})},
       {"DHCPEnabled", Variant(true)},
       {"DNSDomain", Variant()}});
  g->AddClass("root\\cimv2", "Win32_PhysicalMemory", {"Capacity"});
  g->AddClass("root\\cimv2", "Win32_BIOS", {"Name"});
  g->SetNullResult("root\\cimv2", "Win32_BIOS", true);
  auto c = connect(*g);
  ASSERT_TRUE(c);

  auto rows = c->WMIObject(Background(), "", "Win32_NetworkAdapterConfiguration", fields);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(*rows, (contract::Rows{fields, {"7", "10.0.0.5;fe80::1", "true", ""}}));

  // A class with no instances yields just the header row. A null query result (Win32_BIOS below)
  // yields no rows at all, not even the header.
  auto none = c->WMIObject(Background(), "root\\cimv2", "Win32_PhysicalMemory", {"Capacity"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (contract::Rows{{"Capacity"}}));

  auto null = c->WMIObject(Background(), "", "Win32_BIOS", {"Name"});
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->empty());

  // An empty field list is rejected with "no fields provided", even for a class the guest has.
  auto noFields = c->WMIObject(Background(), "", "Win32_BIOS", {});
  EXPECT_EQ(noFields.error().Message(), "no fields provided");

  // A class the guest lacks fails inside execQuery. Only the prefix is pinned: it carries the
  // namespace argument exactly as passed ("") and the query. rfind(..., 0) == 0 tests for that
  // prefix.
  auto missing = c->WMIObject(Background(), "", "Win32_Nothing", {"Name"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().Message().rfind("execQuery(\"\", \"SELECT Name FROM Win32_Nothing\"): ", 0),
      0u)
      << missing.error().Message();

  // An ended context stops the client before it asks the guest.
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call: the client checks the context before asking the guest and returns
  // ErrCanceled.
  cancel();
  auto ended = c->WMIObject(ctx, "", "Win32_PhysicalMemory", {"Capacity"});
  ASSERT_FALSE(ended);
  EXPECT_TRUE(IsErr(ended.error(), ErrCanceled()));
}

TEST(ClientRegistryTest, ReturnCodesBecomeResultsOrTheirTexts) {
  auto g = newGuest();
  const std::string key = wmiscript::kRegistryKey;
  auto c = connect(*g);
  ASSERT_TRUE(c);

  // A missing key reads as false with no error, because EnumKey's not-found codes are taken as
  // "does not exist".
  auto missing = c->TargetMachineRegistryKeyExists(Background(), key);
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(*missing);

  g->CreateKey(key);
  EXPECT_TRUE(*c->TargetMachineRegistryKeyExists(Background(), key));
  // The bytes 0 and 255 cover both ends of the byte range in the round trip.
  const std::vector<std::uint8_t> data = {0, 1, 2, 255};
  ASSERT_TRUE(c->SetTargetMachineRegistryKey(Background(), key, "v", data));
  EXPECT_EQ(*c->RetrieveTargetMachineRegistryKey(Background(), key, "v"), data);
  // A value of zero bytes reads back as an empty list with no error.
  ASSERT_TRUE(c->SetTargetMachineRegistryKey(Background(), key, "empty", {}));
  auto empty = c->RetrieveTargetMachineRegistryKey(Background(), key, "empty");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  // once() limits the fault to the next matching call. ret(5) makes the method return 5, and the
  // client adds its system text after "(5)". error(...) makes the call itself fail instead, and
  // that text is wrapped with a different prefix.
  g->AddFault(FaultOf("EnumKey").ret(5).once());
  EXPECT_EQ(c->TargetMachineRegistryKeyExists(Background(), key).error().Message(),
            "Could not access registry. Error (5) Access is denied.");
  g->AddFault(FaultOf("EnumKey").error("The RPC server is unavailable.").once());
  EXPECT_EQ(c->TargetMachineRegistryKeyExists(Background(), key).error().Message(),
            "Failed checking registry access: The RPC server is unavailable.");
  g->AddFault(FaultOf("SetBinaryValue").ret(5).once());
  EXPECT_EQ(c->SetTargetMachineRegistryKey(Background(), key, "v", data).error().Message(),
            "Set registry value error (5) Access is denied.");
  // Code 2 on a read is an error, not an empty list. Only the existence check turns a not-found
  // code into false.
  g->AddFault(FaultOf("GetBinaryValue").ret(2).once());
  EXPECT_EQ(c->RetrieveTargetMachineRegistryKey(Background(), key, "v").error().Message(),
            "Get registry value error (2) The system cannot find the file specified.");
}

TEST(ClientRunOnMachineTest, CreateFailuresAndTheEndOfTheContext) {
  auto g = newGuest();
  auto c = connect(*g);
  ASSERT_TRUE(c);
  // The command creates kRegistryKey on the guest, so the test can see that the command ran
  // through KeyExists.
  const std::string& cmd = wmiscript::CreateKeyCommand();
  ASSERT_TRUE(c->RunOnMachine(Background(), cmd));
  EXPECT_TRUE(g->KeyExists(wmiscript::kRegistryKey));

  struct Case {
    Fault fault;
    std::string want;
  } cases[] = {
      {FaultOf("CreateProcess").ret(9), "Win32_Process.Create error (9) Path not found"},
      {FaultOf("CreateProcess").ret(2), "Win32_Process.Create error (2) Access denied"},
      {FaultOf("CreateProcess").ret(1), "Win32_Process.Create error (1) "},
      {FaultOf("CreateProcess").error("Access is denied."),
       "Win32_Process::Create: Access is denied."},
  };
  // Codes 9 and 2 get named texts. Any other code, such as 1, leaves the text after "(1) " empty.
  // A failed call is wrapped as "Win32_Process::Create: ".
  for (const Case& k : cases) {
    Fault f = k.fault;
    // Setting count = 1 limits each fault to one call, so every case starts from a guest that
    // creates processes normally.
    f.count = 1;
    g->AddFault(f);
    Status st = c->RunOnMachine(Background(), cmd);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), k.want);
  }

  // The context ends while the guest runs the process.
  auto [ctx, cancel] = WithCancel(Background());
  // The hook cancels the context while the guest runs the command. The process was created, but
  // the wait sees the ended context and RunOnMachine returns ErrCanceled.
  g->SetCommandHook([cancel = cancel](const Context&, const std::string&) { cancel(); });
  Status st = c->RunOnMachine(ctx, cmd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsErr(st.error(), ErrCanceled()));
}

TEST(ClientRegistryTablesTest, InstalledApplicationsAndSQLServerInstances) {
  auto g = newGuest();
  const std::string un = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  g->CreateKey(un + "\\App1");
  g->SetValue(un + "\\App1", "DisplayName", sz("Tool, Pro"));
  g->SetValue(un + "\\App1", "Publisher", sz("Velmora"));
  // A subkey with no values gives no row, so the expected three rows are the header, App1 and
  // App2.
  g->CreateKey(un + "\\NoValues");
  g->CreateKey(un + "\\App2");
  g->SetValue(un + "\\App2", "DisplayVersion", sz("2.1"));
  // A value not named in fields ("Other") is ignored. Fields a subkey lacks become "".
  g->SetValue(un + "\\App2", "Other", sz("x"));
  const std::string sql = "SOFTWARE\\Microsoft\\Microsoft SQL Server";
  g->CreateKey(sql + "\\Instance Names\\SQL");
  g->SetValue(sql + "\\Instance Names\\SQL", "MSSQLSERVER", sz("MSSQL15.MSSQLSERVER"));
  g->CreateKey(sql + "\\MSSQL15.MSSQLSERVER\\Setup");
  g->SetValue(sql + "\\MSSQL15.MSSQLSERVER\\Setup", "SKUName", sz("STANDARD"));
  g->SetValue(sql + "\\MSSQL15.MSSQLSERVER\\Setup", "Edition", sz("Standard Edition"));
  auto c = connect(*g);
  ASSERT_TRUE(c);

  const std::vector<std::string> fields = {"DisplayName", "Publisher", "DisplayVersion"};
  auto apps = c->InstalledApplicationsFromRegistry(Background(), un, fields);
  ASSERT_TRUE(apps) << apps.error().Message();
  ASSERT_EQ(apps->size(), 3u);
  EXPECT_EQ(apps->front(), fields);
  contract::Rows body(apps->begin() + 1, apps->end());
  // The test does not fix the order in which subkeys are listed, so the body rows are sorted
  // before comparing. "Tool, Pro" stays in one cell, comma included.
  std::sort(body.begin(), body.end());
  EXPECT_EQ(body, (contract::Rows{{"", "", "2.1"}, {"Tool, Pro", "Velmora", ""}}));

  // This key does not exist on the guest. Listing applications turns code 2 into an error, unlike
  // the existence check.
  auto wow = c->InstalledApplicationsFromRegistry(
      Background(), "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall", fields);
  ASSERT_FALSE(wow);
  EXPECT_EQ(wow.error().Message(),
            "failed getting installed applications from key "
            "\"SOFTWARE\\\\Wow6432Node\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\": "
            "with code 2");

  // The Instance Names\SQL value data ("MSSQL15.MSSQLSERVER") becomes InstanceID. SKUName and
  // Edition come from that name's Setup subkey.
  auto instances = c->SQLServerFromRegistry(Background(), sql);
  ASSERT_TRUE(instances) << instances.error().Message();
  EXPECT_EQ(*instances, (contract::Rows{{"InstanceID", "SKUName", "Edition"},
                                        {"MSSQL15.MSSQLSERVER", "STANDARD", "Standard Edition"}}));
  auto none = c->SQLServerFromRegistry(Background(),
                                       "SOFTWARE\\Wow6432Node\\Microsoft\\Microsoft SQL Server");
  ASSERT_FALSE(none);
  // The error names the Instance Names\SQL subkey, not the key passed in, and reads "with code: 2"
  // with a colon, unlike the applications message.
  EXPECT_EQ(none.error().Message(),
            "failed getting sql server instances from key "
            "\"SOFTWARE\\\\Wow6432Node\\\\Microsoft\\\\Microsoft SQL Server\\\\Instance "
            "Names\\\\SQL\": with code: 2");
}

}  // namespace
}  // namespace kavet::client
