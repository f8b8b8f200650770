// The fake guest under the real client and the real command lines: connections and their
// failures, queries, the registry, and the script transfer channel round trip down to the
// fingerprints of the archive the guest's script wrote.
#include "shared/collect/wmi/testing/fake_guest.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "featureextractors/powershell/extractor.h"
#include "shared/collect/wmi/config.h"
#include "shared/collect/wmi/script/commands.h"
#include "shared/collect/wmi/script/wmi.h"
#include "shared/collect/wmi/url.h"

namespace kavet::wmi::testing {
namespace {

using client::Variant;

// The channel's transfer key below HKLM, the same path the make-folder and key commands create, so
// tests can read it back through the guest's KeyExists, KeyVolatile, KeyAccess and ValueNames.
constexpr char kKey[] = "SOFTWARE\\Velmora\\Collector\\data";

// Each call loads a new guest from the description file named by KAVET_FAKE_GUEST, so faults,
// hooks, command logs and script runs of one case never reach another. A load error records a
// non-fatal failure and yields null, which callers stop on with ASSERT_TRUE.
std::shared_ptr<FakeWmiGuest> Guest() {
  auto g = LoadFakeWmiGuest(KAVET_FAKE_GUEST);
  if (!g) ADD_FAILURE() << g.error().Message();
  return g ? *g : nullptr;
}

// Connects through the guest's own client factory with the host and credentials the description
// accepts. On failure it records the error and returns null, so the caller's ASSERT_TRUE ends the
// test.
std::unique_ptr<contract::Client> Connect(FakeWmiGuest& g) {
  auto c = g.Factory()(Background(), "10.0.0.5", "admin", "secret-from-env");
  if (!c) ADD_FAILURE() << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// Entry name -> content of an archive of any of the three forms.
std::map<std::string, std::string> Entries(const std::string& data) {
  // Reads the archive from memory with every format and filter libarchive supports, so zip, tar.gz
  // and plain tar go through one path. Names are kept as stored, which is why callers count both
  // the "/" and the "\" spelling. A read error ends the data loop and keeps what was read so far.
  std::map<std::string, std::string> out;
  ::archive* a = archive_read_new();
  archive_read_support_format_all(a);
  archive_read_support_filter_all(a);
  EXPECT_EQ(archive_read_open_memory(a, data.data(), data.size()), ARCHIVE_OK);
  ::archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string content;
    char buf[4096];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) content.append(buf, n);
    out[archive_entry_pathname(e)] = content;
  }
  archive_read_free(a);
  return out;
}

// The extractor's tables are initialised before each extraction, so this works from any test in
// any order. Each fingerprint is kept as its text value under its id. When extraction fails, a
// non-fatal expectation reports it and the map comes back empty.
std::map<std::string, std::string> Fingerprints(const std::string& archive) {
  featureextractors::powershell::InitTables();
  auto fps = featureextractors::powershell::ExtractFingerprints(Background(), archive, "vm");
  EXPECT_TRUE(fps) << fps.error().Message();
  std::map<std::string, std::string> out;
  if (fps) {
    for (const auto& [id, f] : *fps) out[id] = *f->Value.Get<std::string>();
  }
  return out;
}

// The exact map every successful collection of the description's guest must yield: no more ids and
// no other values.
const std::map<std::string, std::string> kGuestFingerprints = {
    {"Fingerprint-NICs", "00:50:56:9a:1b:2c,00:50:56:9a:7e:01"},
    {"Fingerprint-SMBIOSUUID", "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8"}};

// Builds the configuration the real collection uses from a URL with the guest's host and
// credentials. `stats` drives both CollectStats and LowPriority, so the default call asks for the
// statistics lines that ScriptCollectionRoundTrips looks for. `network` only changes what the
// performance script collects.
wmiconfig::Config ScriptConfig(bool performance, bool stats = true, bool network = false) {
  wmiurl::URL u;
  u.ServerHost = "10.0.0.5";
  u.UserName = "admin";
  u.Password = "secret-from-env";
  u.Performance = performance;
  u.CollectStats = stats;
  u.LowPriority = stats;
  u.Network = network;
  return wmiconfig::Load(u);
}

// Lists the guest's command log in the order it was received. Refused lines appear as "refused: "
// plus the reason, so a refusal shows up as a visible mismatch in the compared list instead of
// being dropped.
std::vector<std::string> Steps(const FakeWmiGuest& g) {
  std::vector<std::string> out;
  for (const CommandRecord& c : g.Commands()) {
    out.push_back(c.step ? std::string(StepName(*c.step)) : "refused: " + c.problem);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

TEST(FakeWmiGuestTest, Connecting) {
  // When `error` is set it is the client's connection-failure prefix followed by the guest's own
  // text for that failure.
  struct Case {
    const char* name;
    std::string host, user, password;
    std::string error;  // "" when the connection succeeds
  } cases[] = {
      {"right credentials", "10.0.0.5", "admin", "secret-from-env", ""},
      {"account names ignore case and a local prefix", "10.0.0.5", ".\\ADMIN", "secret-from-env",
       ""},
      {"wrong password", "10.0.0.5", "admin", "secret",
       "WMI connectivity failure: Access is denied."},
      {"unknown user", "10.0.0.5", "guest", "secret-from-env",
       "WMI connectivity failure: Access is denied."},
      {"another host", "10.0.0.6", "admin", "secret-from-env",
       "WMI connectivity failure: The RPC server is unavailable."},
  };
  auto g = Guest();
  ASSERT_TRUE(g);
  for (const Case& c : cases) {
    auto client = g->Factory()(Background(), c.host, c.user, c.password);
    if (c.error.empty()) {
      // The second case passes because the guest compares account names without case and drops a
      // ".\" prefix.
      EXPECT_TRUE(client) << c.name << ": " << client.error().Message();
    } else {
      ASSERT_FALSE(client) << c.name;
      EXPECT_EQ(client.error().Message(), c.error) << c.name;
      // A rejection must also be typed as contract::ConnectionError, the type callers branch on;
      // the right text alone is not enough.
      EXPECT_TRUE(Is<contract::ConnectionError>(client.error())) << c.name;
    }
  }
}

TEST(FakeWmiGuestTest, InjectedConnectionFailuresAndAMissingNamespace) {
  auto g = Guest();
  ASSERT_TRUE(g);
  // With count 1 the fault hits only the first connect to root\cimv2. The factory's first attempt
  // therefore fails, and the later Connect succeeds with the fault used up.
  g->AddFault(Fault{.op = "connect",
                    .nameSpace = "root\\cimv2",
                    .error = std::string(kRPCServerUnavailable),
                    .count = 1});
  auto first = g->Factory()(Background(), "10.0.0.5", "admin", "secret-from-env");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "WMI connectivity failure: The RPC server is unavailable.");
  // The fault hit once; a failure of the second namespace is no connection failure.
  g->AddFault(Fault{
      .op = "connect", .nameSpace = "Root\\StandardCimv2", .error = std::string(kAccessDenied)});
  // The connection succeeds even though every connect to Root\StandardCimv2 now fails. That
  // failure appears only when a query needs the namespace, and the client words it as a namespace
  // not found rather than passing on the guest's access-denied text.
  auto c = Connect(*g);
  ASSERT_TRUE(c);
  auto rows = c->WMIObject(Background(), "Root\\StandardCimv2", "MSFT_NetTCPConnection", {"State"});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Message(),
            "error obtaining WMI service, cannot execute query \"SELECT State FROM "
            "MSFT_NetTCPConnection\": namespace \"Root\\\\StandardCimv2\" not found");
}

TEST(FakeWmiGuestTest, Queries) {
  auto g = Guest();
  ASSERT_TRUE(g);
  // The empty namespace name is passed through as it is; the "" cases below query these classes
  // under the same empty name, and the errors echo it as execQuery("").
  g->AddClass("", "Win32_Empty", {"Name"});
  // The null-result flag is set before the class exists. AddInstance then declares Win32_Nothing
  // with its Name property, yet ExecQuery still returns null, so that case expects no rows at all,
  // not even a header.
  g->SetNullResult("", "Win32_Nothing", true);
  g->AddInstance("", "Win32_Nothing", {{"Name", Variant("x")}});
  // The lower-case class filter matches the query for Win32_Service, because fault filters compare
  // names without case.
  g->AddFault(
      Fault{.op = "query", .className = "win32_service", .error = std::string(kAccessDenied)});
  auto c = Connect(*g);
  ASSERT_TRUE(c);
  // Expected rows start with a header in the requested order and spelling ("physicaladapter" stays
  // lower case). Values follow as the client renders them: arrays joined with ";", null as "",
  // booleans as "true" and "false".
  struct Case {
    const char* name;
    std::string ns, cls;
    std::vector<std::string> fields;
    contract::Rows rows;
    std::string error{};
  } cases[] = {
      {"arrays join with ; and null is empty",
       "",
       "Win32_NetworkAdapterConfiguration",
       {"InterfaceIndex", "IPAddress", "DNSDomain"},
       {{"InterfaceIndex", "IPAddress", "DNSDomain"},
        {"6", "10.0.0.5;fe80::5c1d:3b2a:9f4e:1a2b", "velmora.example"},
        {"12", "192.168.50.12", ""}}},
      {"booleans, and names without case",
       "",
       "win32_networkadapter",
       {"MACAddress", "physicaladapter"},
       {{"MACAddress", "physicaladapter"},
        {"", "false"},
        {"00:50:56:9A:1B:2C", "true"},
        {"1E:0C:20:52:41:53", "false"},
        {"00:50:56:9A:7E:01", "true"}}},
      {"second namespace",
       "Root\\StandardCimv2",
       "MSFT_NetTCPConnection",
       {"LocalPort", "State"},
       {{"LocalPort", "State"}, {"135", "2"}, {"1433", "2"}, {"1433", "5"}, {"80", "2"}}},
      {"no instances: the header only", "", "Win32_Empty", {"Name"}, {{"Name"}}},
      {"a null result: no rows at all", "", "Win32_Nothing", {"Name"}, {}},
      {"unknown class",
       "",
       "Win32_Nope",
       {"Name"},
       {},
       "execQuery(\"\", \"SELECT Name FROM Win32_Nope\"): Invalid class"},
      {"unknown property",
       "",
       "Win32_BIOS",
       {"Name", "Colour"},
       {},
       "execQuery(\"\", \"SELECT Name,Colour FROM Win32_BIOS\"): Invalid query"},
      {"injected",
       "",
       "Win32_Service",
       {"Name"},
       {},
       "execQuery(\"\", \"SELECT Name FROM Win32_Service\"): Access is denied."},
  };
  // All cases share one connection; only the fault on Win32_Service changes any outcome, and it
  // hits that class alone.
  for (const Case& k : cases) {
    auto rows = c->WMIObject(Background(), k.ns, k.cls, k.fields);
    if (k.error.empty()) {
      ASSERT_TRUE(rows) << k.name << ": " << rows.error().Message();
      EXPECT_EQ(*rows, k.rows) << k.name;
    } else {
      ASSERT_FALSE(rows) << k.name;
      EXPECT_EQ(rows.error().Message(), k.error) << k.name;
    }
  }
}

TEST(FakeWmiGuestTest, RegistryReads) {
  auto g = Guest();
  ASSERT_TRUE(g);
  auto c = Connect(*g);
  ASSERT_TRUE(c);
  const std::vector<std::string> fields = {"DisplayName", "DisplayVersion", "InstanceId"};
  // Each subkey of Uninstall becomes a row of the requested values. A value the subkey lacks, such
  // as the first row's InstanceId, comes back as an empty field rather than an error.
  auto apps = c->InstalledApplicationsFromRegistry(
      Background(), "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", fields);
  ASSERT_TRUE(apps) << apps.error().Message();
  // Subkeys come sorted; the key without values gives no row.
  EXPECT_EQ(*apps, (contract::Rows{fields,
                                   {"7-Zip 22.01 (x64)", "22.01", ""},
                                   {"Microsoft SQL Server 2019 (64-bit)", "15.0.2000.5",
                                    "MSSQL15.MSSQLSERVER"}}));
  auto sql = c->SQLServerFromRegistry(Background(), "SOFTWARE\\Microsoft\\Microsoft SQL Server");
  ASSERT_TRUE(sql) << sql.error().Message();
  EXPECT_EQ(*sql, (contract::Rows{
                      {"InstanceID", "SKUName", "Edition"},
                      {"MSSQL15.MSSQLSERVER", "Standard Edition (64-bit)", "Standard Edition"}}));
  // The Wow6432Node tree lacks the "Instance Names\SQL" key, so the read's StdRegProv return code
  // 2 reaches the caller's message unchanged.
  auto none = c->SQLServerFromRegistry(Background(),
                                       "SOFTWARE\\Wow6432Node\\Microsoft\\Microsoft SQL Server");
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().Message(),
      "failed getting sql server instances from key \"SOFTWARE\\\\Wow6432Node\\\\Microsoft\\\\"
      "Microsoft SQL Server\\\\Instance Names\\\\SQL\": with code: 2");
}

TEST(FakeWmiGuestTest, RegistryTransferValues) {
  auto g = Guest();
  ASSERT_TRUE(g);
  auto c = Connect(*g);
  ASSERT_TRUE(c);
  const Context ctx = Background();
  // Before the key exists, the existence check succeeds with false rather than failing. The value
  // write that follows fails with code 2, because SetBinaryValue does not create a missing key.
  auto exists = c->TargetMachineRegistryKeyExists(ctx, kKey);
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  auto set = c->SetTargetMachineRegistryKey(ctx, kKey, "v", {1, 2});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(),
            "Set registry value error (2) The system cannot find the file specified.");

  // The key is made on the guest directly, so the writes below go through the client's
  // SetBinaryValue against an existing key.
  g->CreateKey(kKey);
  ASSERT_TRUE(c->SetTargetMachineRegistryKey(ctx, kKey, "v", {0, 255, 7}));
  // An empty byte vector is stored as an empty value and reads back as empty, not as missing.
  ASSERT_TRUE(c->SetTargetMachineRegistryKey(ctx, kKey, "empty", {}));
  g->SetValue(kKey, "text", RegValue{RegValue::Type::kString, "abc"});
  auto v = c->RetrieveTargetMachineRegistryKey(ctx, kKey, "v");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<uint8_t>{0, 255, 7}));
  auto empty = c->RetrieveTargetMachineRegistryKey(ctx, kKey, "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto missing = c->RetrieveTargetMachineRegistryKey(ctx, kKey, "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "Get registry value error (2) The system cannot find the file specified.");
  auto wrongType = c->RetrieveTargetMachineRegistryKey(ctx, kKey, "text");
  ASSERT_FALSE(wrongType);
  // A REG_SZ value read as binary returns kRegTypeMismatch, 0x80041005, which prints as the signed
  // -2147217403. No system message text follows the code.
  EXPECT_EQ(wrongType.error().Message(), "Get registry value error (-2147217403) ");

  // The value filter ends in "*", so it is a prefix: "kavet-x" matches. Return code 5 is a return
  // value, not an error, and the client words it as access denied.
  g->AddFault(Fault{.op = "SetBinaryValue", .value = "kavet-*", .returnValue = 5});
  // The key filter is a prefix of kKey. The existence check enumerates keys through EnumKey, so it
  // now fails with the injected text.
  g->AddFault(Fault{
      .op = "EnumKey", .key = "SOFTWARE\\Velmora*", .error = std::string(kRPCServerUnavailable)});
  set = c->SetTargetMachineRegistryKey(ctx, kKey, "kavet-x", {1});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "Set registry value error (5) Access is denied.");
  exists = c->TargetMachineRegistryKeyExists(ctx, kKey);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().Message(),
            "Failed checking registry access: The RPC server is unavailable.");
}

// The real command lines of the transfer channel, run by the guest's shells: the collection
// script writes its archive, the channel carries it back, and the guest is left clean.
TEST(FakeWmiGuestTest, ScriptCollectionRoundTrips) {
  // Each case names its archive form by the leading bytes: a zip's local header or gzip's magic at
  // offset 0, or for a plain tar "ustar" at offset 257. `network` only matters for the performance
  // script.
  struct Case {
    const char* name;
    bool performance;
    bool forceTar;
    ScriptBehaviour behaviour;
    std::string magic;  // the archive's first bytes (a tar's "ustar" at 257)
    bool network = false;
  } cases[] = {
      {"full, zip", false, false, {}, "PK\x03\x04"},
      {"performance, zip", true, false, {}, "PK\x03\x04"},
      {"performance with connections, zip", true, false, {}, "PK\x03\x04", true},
      {"full, forced tar.gz", false, true, {}, "\x1F\x8B"},
      {"full, no zip support: tar.gz", false, false, ScriptBehaviour{.zipUnavailable = true},
       "\x1F\x8B"},
      {"full, gzip fails: tar", false, true, ScriptBehaviour{.compressionFails = true}, "ustar"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new guest per case keeps Commands, ScriptRuns and the key's values to this case alone.
    auto g = Guest();
    ASSERT_TRUE(g);
    ScriptBehaviour b = k.behaviour;
    // 45 seconds replaces each case's own runSeconds. It stays under the 180-second job timeout
    // that a 181-second run exceeds in ScriptCollectionFailures, so every case here must end with
    // an archive.
    b.runSeconds = 45;
    g->SetScriptBehaviour(b);
    wmiconfig::Config cfg = ScriptConfig(k.performance, true, k.network);
    // An empty CollectionScript means the configuration found no script, and the collection below
    // would prove nothing.
    ASSERT_FALSE(cfg.CollectionScript.empty());
    cfg.ForceTarCollectionScriptResult = k.forceTar;
    auto c = Connect(*g);
    ASSERT_TRUE(c);
    auto archive = wmiscript::CollectWindowsScript(Background(), *c, "10.0.0.5", cfg);
    ASSERT_TRUE(archive) << archive.error().Message();
    // For a plain tar the first bytes are a file name, so the comparison starts at the header's
    // magic field, 257.
    EXPECT_EQ(archive->substr(k.magic == "ustar" ? 257 : 0, k.magic.size()), k.magic);
    // No refusals: every command line the real templates produced was one the guest's interpreter
    // understood.
    EXPECT_EQ(g->Problems(), std::vector<std::string>{});
    // Exactly five steps and no create-key line, because the make-folder command carries the key
    // command itself.
    EXPECT_EQ(Steps(*g), (std::vector<std::string>{"make-folder", "registry-to-file", "run",
                                                   "result-to-registry", "clean-up"}));

    std::map<std::string, std::string> fps = Fingerprints(*archive);
    EXPECT_EQ(fps, kGuestFingerprints);
    auto entries = Entries(*archive);
    // Both entries must be present; neither has a separator, so each counts once.
    EXPECT_EQ(entries.count("windows") + entries.count("timestamp"), 2u);
    EXPECT_EQ(entries.count("version/version.txt") + entries.count("version\\version.txt"),
              k.performance ? 0u : 1u);
    // Netstat output: the full script always, the performance script only when asked.
    EXPECT_EQ(entries.count("cmds/netstat_all.txt") + entries.count("cmds\\netstat_all.txt"),
              !k.performance || k.network ? 1u : 0u);

    // One collection means exactly one run of the script by the run step.
    std::vector<ScriptRun> runs = g->ScriptRuns();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].performance, k.performance);
    // The guest records the arguments it parsed out of the run command line. They must equal what
    // ScriptArguments produced, so the quoting survives both cmd and PowerShell parsing.
    EXPECT_EQ(runs[0].arguments, wmiscript::ScriptArguments(cfg));
    // Only the full script prints statistics lines, and only with --stats.
    EXPECT_EQ(runs[0].output.find("ScriptStats: 2026-03-01 14:05:09,start,") != std::string::npos,
              !k.performance);

    // Clean: the folder and the three values are gone; the key stays.
    EXPECT_FALSE(g->PathExists(cfg.RemoteTempDir));
    // Clean-up removes the values but not the key, so the key is still there with no value names
    // left.
    EXPECT_TRUE(g->KeyExists(kKey));
    EXPECT_EQ(g->ValueNames(kKey), std::vector<std::string>{});
  }
}

// Collections of one guest at the same time share the key but not their folders or values.
TEST(FakeWmiGuestTest, ConcurrentCollectionsOfOneGuest) {
  // Three collections, two full and one performance, share one guest. Each builds its own client
  // from the factory, and all of them share the key.
  auto g = Guest();
  ASSERT_TRUE(g);
  std::vector<wmiconfig::Config> cfgs = {ScriptConfig(false), ScriptConfig(true), ScriptConfig(false)};
  // Every result starts as a "not run" error, so a thread whose connection fails leaves a failure
  // that the assertion below reports.
  std::vector<Result<std::string>> results(cfgs.size(), Result<std::string>(NewError("not run")));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cfgs.size(); ++i) {
    // Thread i writes only results[i], and every thread is joined before any result is read.
    threads.emplace_back([&, i] {
      auto c = g->Factory()(Background(), "10.0.0.5", "admin", "secret-from-env");
      if (!c) return;
      results[i] = wmiscript::CollectWindowsScript(Background(), **c, "10.0.0.5", cfgs[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().Message();
    EXPECT_EQ(Fingerprints(*results[i]), kGuestFingerprints) << i;
  }
  EXPECT_EQ(g->Problems(), std::vector<std::string>{});
  EXPECT_EQ(g->ScriptRuns().size(), 3u);
  EXPECT_EQ(g->ValueNames(kKey), std::vector<std::string>{});
  // No folder or file of any of the three runs is left under C:\temp.
  EXPECT_EQ(g->PathsBelow("C:\\temp"), std::vector<std::string>{});
}

// The folder and the transfer key grant Administrators and SYSTEM only; the key is volatile.
TEST(FakeWmiGuestTest, TheChannelRestrictsItsFolderAndKey) {
  auto g = Guest();
  ASSERT_TRUE(g);
  wmiconfig::Config cfg = ScriptConfig(false);
  auto c = Connect(*g);
  ASSERT_TRUE(c);
  // Only the make-folder command runs here, through the same RunOnMachine the collection uses.
  auto mk = wmiscript::MakeFolderAndKeyCommand(cfg);
  ASSERT_TRUE(mk);
  ASSERT_TRUE(c->RunOnMachine(Background(), *mk));
  const Access only = {"BUILTIN\\Administrators", "NT AUTHORITY\\SYSTEM"};
  EXPECT_EQ(g->PathAccess(cfg.RemoteTempDir), only);
  EXPECT_EQ(g->KeyAccess(kKey), only);
  // The key command creates the missing parent keys volatile as well. SOFTWARE existed before it
  // ran and stays non-volatile.
  EXPECT_TRUE(g->KeyVolatile(kKey));
  EXPECT_TRUE(g->KeyVolatile("SOFTWARE\\Velmora"));
  EXPECT_FALSE(g->KeyVolatile("SOFTWARE"));
  // C:\temp keeps the machine's inherited access, users included.
  EXPECT_NE(g->PathAccess("C:\\temp"), only);

  auto r2f = wmiscript::RegistryToFileCommand(cfg);
  ASSERT_TRUE(r2f);
  // The client writes the script value, and the registry-to-file step copies those bytes verbatim
  // into the script file. The file takes the folder's restricted access.
  ASSERT_TRUE(c->SetTargetMachineRegistryKey(Background(), kKey, cfg.RegistryCollectionScriptValue,
                                             {'a', 'b'}));
  ASSERT_TRUE(c->RunOnMachine(Background(), *r2f));
  EXPECT_EQ(g->FileContent(cfg.RemoteCollectionScriptPath), "ab");
  EXPECT_EQ(g->PathAccess(cfg.RemoteCollectionScriptPath), only);
}

TEST(FakeWmiGuestTest, ScriptCollectionFailures) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    ScriptBehaviour behaviour;
    std::string error;  // "" when the collection succeeds
    std::vector<std::string> steps;
  } cases[] = {
      {"make-folder cannot start: no clean-up",
       Fault{.op = "CreateProcess",
             .step = Step::kMakeFolder,
             .error = std::string(kRPCServerUnavailable)},
       {},
       "failed to create temp folder and volatile registry key: Win32_Process::Create: The RPC "
       "server is unavailable.",
       {"make-folder"}},
      {"the script value cannot be written: clean-up still runs",
       Fault{.op = "SetBinaryValue", .value = "kavet-windows-collect-script-*", .returnValue = 5},
       {},
       "failed to set target machine registry key: Set registry value error (5) Access is denied.",
       {"make-folder", "clean-up"}},
      {"the output value is unreadable: the collection goes on",
       Fault{.op = "GetBinaryValue",
             .value = "kavet-windows-collect-output-*",
             .error = std::string(kAccessDenied)},
       {},
       "",
       {"make-folder", "registry-to-file", "run", "result-to-registry", "clean-up"}},
      {"the script outlives the job's timeout: an empty result",
       std::nullopt,
       ScriptBehaviour{.runSeconds = 181},
       "machine registry key was empty, collection script output: ",
       {"make-folder", "registry-to-file", "run", "result-to-registry", "clean-up"}},
      {"the key command fails on the guest: the script value has no key",
       Fault{.op = "CreateProcess", .step = Step::kMakeFolder, .guestFailure = true},
       {},
       "failed to set target machine registry key: Set registry value error (2) The system cannot "
       "find the file specified.",
       {"make-folder", "clean-up"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto g = Guest();
    ASSERT_TRUE(g);
    g->SetScriptBehaviour(k.behaviour);
    if (k.fault) g->AddFault(*k.fault);
    wmiconfig::Config cfg = ScriptConfig(false);
    auto c = Connect(*g);
    ASSERT_TRUE(c);
    auto archive = wmiscript::CollectWindowsScript(Background(), *c, "10.0.0.5", cfg);
    if (k.error.empty()) {
      ASSERT_TRUE(archive) << archive.error().Message();
      EXPECT_EQ(Fingerprints(*archive), kGuestFingerprints);
    } else {
      ASSERT_FALSE(archive);
      EXPECT_EQ(archive.error().Message(), k.error);
    }
    EXPECT_EQ(Steps(*g), k.steps);
    EXPECT_EQ(g->Problems(), std::vector<std::string>{});
  }
}

// Command lines that are not the channel's own are refused, so a wrong template fails its test.
TEST(FakeWmiGuestTest, UnexpectedCommandsAreRefused) {
  // The run command is built with the same arguments and a 180-second timeout, the shape the
  // collection sends.
  wmiconfig::Config cfg = ScriptConfig(false);
  const std::string run =
      wmiscript::RunCommand(cfg.RemoteCollectionScriptPath, wmiscript::ScriptArguments(cfg), 180,
                            cfg.RemoteOutputPath, cfg.RegistryOutputValue, true);
  auto cleanup = wmiscript::CleanupCommand(cfg);
  ASSERT_TRUE(cleanup);
  auto r2f = wmiscript::RegistryToFileCommand(cfg);
  ASSERT_TRUE(r2f);
  // Replaces the first occurrence only. When `from` is absent the expectation fails and the
  // command is returned unchanged, so a template change surfaces here rather than as a wrong case.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  // Each case alters one real command line as little as possible; `problem` is a substring of the
  // guest's refusal reason.
  struct Case {
    const char* name;
    std::string command;
    std::string problem;  // a part of the refusal
  } cases[] = {
      {"misspelt cmdlet", replace(run, "Start-Job", "Start-Jobs"), "Start-Jobs"},
      {"unknown parameter", replace(*cleanup, "-Recurse", "-Recurce"), "Recurce"},
      {"no /c", replace(*cleanup, "/c ", ""), "no /c"},
      {"a pipe", replace(*cleanup, "Powershell", "type x | Powershell"), "pipes"},
      {"another program", "cmd /q /c del /s C:\\temp", "'del' is not recognized"},
      {"a step of another shape", replace(run, "Remove-Job $j -Force", "Receive-Job $j"),
       "none of the transfer channel's steps"},
      {"an unclosed quote", replace(*cleanup, "-Force -Recurse;", "-Force -Recurse; 'x"),
       "not closed"},
      {"a double-quoted string", replace(run, "-FilePath '", "-FilePath \\\"x\\\"'"),
       "double-quoted"},
      {"an encoded command that is not the key script",
       "Powershell -EncodedCommand " + wmiscript::encodeToBase64UTF16LE("Remove-Item C:\\x"),
       "not the key-creation script"},
      {"the run without its redirection", replace(run, "\" > ", "\" & echo "),
       "'echo' is not recognized"},
  };
  // A new guest per case, so Problems holds exactly this case's one refusal.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto g = Guest();
    ASSERT_TRUE(g);
    auto c = Connect(*g);
    ASSERT_TRUE(c);
    // A refused line makes Win32_Process.Create itself fail. RunOnMachine therefore returns the
    // refusal text instead of starting a process that does nothing.
    Status st = c->RunOnMachine(Background(), k.command);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("Win32_Process::Create: fake guest refused the command: "),
              std::string::npos)
        << st.error().Message();
    EXPECT_NE(st.error().Message().find(k.problem), std::string::npos) << st.error().Message();
    ASSERT_EQ(g->Problems().size(), 1u);
  }
}

// The connectivity check's command alone: the key appears, and twice is as good as once.
TEST(FakeWmiGuestTest, KeyCommandAlone) {
  auto g = Guest();
  ASSERT_TRUE(g);
  auto c = Connect(*g);
  ASSERT_TRUE(c);
  // The hook sees each command line before the guest runs it, outside the guest's lock.
  std::vector<std::pair<std::string, bool>> seen;
  g->SetCommandHook(
      [&](const Context&, const std::string& cmd) { seen.emplace_back(cmd, g->KeyExists(kKey)); });
  // The second key command finds the key already there and still succeeds. The value written twice
  // stays a single name.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c->RunOnMachine(Background(), wmiscript::CreateKeyCommand()));
    auto exists = c->TargetMachineRegistryKeyExists(Background(), kKey);
    ASSERT_TRUE(exists);
    EXPECT_TRUE(*exists);
    ASSERT_TRUE(c->SetTargetMachineRegistryKey(Background(), kKey, "ConnectivityCheck",
                                               {'C', 'h', 'e', 'c', 'k'}));
  }
  EXPECT_EQ(g->ValueNames(kKey), std::vector<std::string>{"ConnectivityCheck"});
  EXPECT_EQ(Steps(*g), (std::vector<std::string>{"create-key", "create-key"}));
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, bool>>{{wmiscript::CreateKeyCommand(), false},
                                                       {wmiscript::CreateKeyCommand(), true}}));
  // The hook refers to the locals `seen` and `g`. Clearing it stops the guest, which the client
  // also holds, from keeping a hook to locals that end before it.
  g->SetCommandHook(nullptr);

  // A command that starts but does nothing on the guest leaves no key.
  auto other = Guest();
  ASSERT_TRUE(other);
  // With guestFailure, Create succeeds and RunOnMachine reports success, but the command had no
  // effect. The existence check therefore still finds no key.
  other->AddFault(Fault{.op = "CreateProcess", .step = Step::kCreateKey, .guestFailure = true});
  auto oc = Connect(*other);
  ASSERT_TRUE(oc);
  ASSERT_TRUE(oc->RunOnMachine(Background(), wmiscript::CreateKeyCommand()));
  auto exists = oc->TargetMachineRegistryKeyExists(Background(), kKey);
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
}

TEST(FakeWmiGuestTest, ScriptOutputAndArchiveLayout) {
  auto g = Guest();
  ASSERT_TRUE(g);
  wmiconfig::Config cfg = ScriptConfig(false);
  auto c = Connect(*g);
  ASSERT_TRUE(c);
  auto archive = wmiscript::CollectWindowsScript(Background(), *c, "10.0.0.5", cfg);
  ASSERT_TRUE(archive) << archive.error().Message();
  const std::string out = g->ScriptRuns().at(0).output;
  // With --skip-print-file-location no zipping line; stages in the script's order.
  EXPECT_EQ(out.find("Zipping folder"), std::string::npos);
  // Each search starts at the previous stage's position, so the stages must appear in this order,
  // not merely all appear.
  size_t at = 0;
  for (const char* stage : {",start,", ",version,", ",wmi,", ",reg,", ",end,"}) {
    size_t next = out.find(stage, at);
    ASSERT_NE(next, std::string::npos) << stage << " in " << out;
    at = next;
  }
  auto e = Entries(*archive);
  // Export-Csv's form: UTF-8 with a byte-order mark, every field quoted.
  ASSERT_TRUE(e.count("wmi/services.csv"));
  EXPECT_EQ(e["wmi/services.csv"].substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(
      e["wmi/services.csv"].find("\"SQL Server (MSSQLSERVER)\",\"Running\",\"Auto\",\"OK\",\"NT "
                                 "Service\\MSSQLSERVER\",\"2216\","),
      std::string::npos);
  // Out-File's form: UTF-16LE with a byte-order mark.
  EXPECT_EQ(e["timestamp"].substr(0, 4), std::string("\xFF\xFE"
                                                     "2\0",
                                                     4));
  // The description's guest has SQL Server, IIS and 32-bit uninstall entries. The default
  // behaviour has no BitLocker cmdlet, so only an .error file is written; no AWS instance id, so
  // no aws entry; and one NUMA node.
  EXPECT_TRUE(e.count("sqlserver/sqlservers.csv"));
  EXPECT_TRUE(e.count("iis/installed"));
  EXPECT_TRUE(e.count("reg/uninstall_wow64.csv"));
  EXPECT_TRUE(e.count("ps/bitlocker_volumes.csv.error"));
  EXPECT_FALSE(e.count("aws/instance-id"));
  EXPECT_EQ(e["numa/nodes_count.txt"], "1");

  // Not an administrator: the script stops at its start check and leaves no archive.
  auto plain = Guest();
  ASSERT_TRUE(plain);
  // Every other behaviour member keeps its default; only the administrator role is withdrawn.
  plain->SetScriptBehaviour(ScriptBehaviour{.administrator = false});
  auto pc = Connect(*plain);
  ASSERT_TRUE(pc);
  auto none = wmiscript::CollectWindowsScript(Background(), *pc, "10.0.0.5", cfg);
  ASSERT_FALSE(none);
  // The channel carries back an empty result value, and the script's console output in the message
  // is empty too.
  EXPECT_EQ(none.error().Message(), "machine registry key was empty, collection script output: ");
  auto errors = plain->GuestErrors();
  EXPECT_NE(
      std::find(errors.begin(), errors.end(), "This script must be executed as Administrator."),
      errors.end());
}

// The scripts' tar layout, read back by libarchive.
TEST(FakeWmiGuestTest, WindowsTarLayout) {
  // 69 + 1 + 80 = 150 characters, too long for the 100-byte name field alone.
  const std::string longName = std::string(69, 'p') + "\\" + std::string(80, 'n');  // 150
  auto tar = WriteWindowsTar({{"windows", ""},
                              {"wmi\\os.csv", std::string(512, 'x')},
                              {"ps\\firmware.txt", std::string(513, 'y')},
                              {longName, "z"}});
  ASSERT_TRUE(tar) << tar.error().Message();
  // 4 headers, 0 + 512 + 1024 + 512 bytes of data, 1024 trailing NULs.
  EXPECT_EQ(tar->size(), 4 * 512u + 512 + 1024 + 512 + 1024);
  const std::string first = tar->substr(0, 512);
  // The mode field at offset 100 is "000777" and two NULs.
  EXPECT_EQ(first.substr(100, 8), std::string("000777\0\0", 8));
  // The size field at offset 124 holds an empty file's size as a bare "0", with no leading zeros,
  // followed by NULs.
  EXPECT_EQ(first.substr(124, 12), std::string("0\0\0\0\0\0\0\0\0\0\0\0", 12));
  // The checksum field runs from 148 to 155; its last two bytes are the NULs after the six octal
  // digits.
  EXPECT_EQ(first.substr(154, 2), std::string("\0\0", 2));
  EXPECT_EQ(first.substr(257, 8), std::string("ustar\0"
                                              "00",
                                              8));
  // Recomputes the ustar checksum: the sum of all header bytes, with the checksum field's eight
  // bytes counted as spaces. The stored six octal digits must equal it.
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(first[i]);
  EXPECT_EQ(std::stoul(first.substr(148, 6), nullptr, 8), sum);
  // The long name: 80 characters after the "\" in the name field, 69 before it in the prefix.
  const std::string last = tar->substr(512 + 512 + 512 + 512 + 1024, 512);
  // The name's last 100 characters start at index 50, inside the p's. Their first "\" is at 69, so
  // the name field holds the 80 characters after it.
  EXPECT_EQ(last.substr(0, 81), std::string(80, 'n') + '\0');
  // The prefix field at 345 holds the 69 characters before that "\", NUL-terminated.
  EXPECT_EQ(last.substr(345, 70), std::string(69, 'p') + '\0');

  auto e = Entries(*tar);
  EXPECT_EQ(e.size(), 4u);
  EXPECT_EQ(e["wmi\\os.csv"], std::string(512, 'x'));
  // libarchive joins the prefix and the name with "/". A "\" inside a short name stays as it is.
  EXPECT_EQ(e[std::string(69, 'p') + "/" + std::string(80, 'n')], "z");

  // GNU tar reads it too: names with their "\" and the prefix joined by "/".
  char path[] = "/tmp/kavet-wintar-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, tar->data(), tar->size()), static_cast<ssize_t>(tar->size()));
  close(fd);
  std::string listing;
  // stderr is merged into the listing, so any warning from GNU tar breaks the equality below as
  // well as a non-zero exit.
  if (FILE* p =
          popen(("tar --quoting-style=literal -tf " + std::string(path) + " 2>&1").c_str(), "r")) {
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) listing.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << listing;
  }
  unlink(path);
  EXPECT_EQ(listing, "windows\nwmi\\os.csv\nps\\firmware.txt\n" + std::string(69, 'p') + "/" +
                         std::string(80, 'n') + "\n");

  // 120 characters with no "\" cannot be split into prefix and name, and the name field holds at
  // most 100, so the writer refuses it.
  auto bad = WriteWindowsTar({{std::string(120, 'a'), ""}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            std::string(120, 'a') + " is too long a name to be stored in a tar");
}

// Errors name the offending member by its path, with dotted member names and [index] for list
// elements.
TEST(FakeWmiGuestTest, DescriptionErrors) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  } cases[] = {
      {"unknown member", R"({"host":"h","user":"u","password":"p","colour":1})",
       "guest: unknown member \"colour\""},
      {"no password", R"({"host":"h","user":"u"})", "guest: member \"password\" is required"},
      {"bad value",
       R"({"host":"h","user":"u","password":"p","namespaces":{"root\\cimv2":{"C":[{"a":{}}]}}})",
       "namespaces.root\\cimv2.C[0].a: a value must be null, a boolean, a number, a text or a "
       "list"},
      {"bad fault",
       R"({"host":"h","user":"u","password":"p","faults":[{"op":"explode","error":"x"}]})",
       "faults[0]: unknown op \"explode\""},
      {"typed member", R"({"host":"h","user":"u","password":"p","script":{"runSeconds":"long"}})",
       "script.runSeconds: must be an integer"},
  };
  for (const Case& k : cases) {
    auto g = FakeWmiGuest::FromJSON(k.json);
    ASSERT_FALSE(g) << k.name;
    EXPECT_EQ(g.error().Message(), k.error) << k.name;
  }
  // A missing file is reported with its path, before any JSON is read.
  auto missing = LoadFakeWmiGuest("/nonexistent/guest.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "reading fake guest \"/nonexistent/guest.json\": cannot open the file");
}

}  // namespace
}  // namespace kavet::wmi::testing
