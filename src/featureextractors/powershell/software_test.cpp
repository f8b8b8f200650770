// The software, runtime and connection providers over small archives, and their values on the
// generator's full fixture.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "featureextractors/powershell/extractor.h"
#include "featureextractors/powershell/providers.h"
#include "featureextractors/powershell/testing/winarch_builder.h"
#include "featureextractors/testutil_test.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"

namespace kavet::featureextractors::powershell {
namespace {

using testing::Entries;

// A zip archive views its bytes, so they are kept for the whole run: callers keep the archive
// (or copies of it) after this returns.
archive files(Entries entries) {
  // A deque, so appending never relocates the earlier strings that previously returned archives
  // still view.
  static std::deque<std::string> kept;
  // Every archive gets an empty "windows" entry ahead of the test's own entries.
  entries.insert(entries.begin(), {"windows", ""});
  Result<archive> a =
      parseWDTArchive(kept.emplace_back(testing::BuildArchive(testing::Kind::kZip, entries)));
  EXPECT_TRUE(a) << a.error().Message();
  // On a parse failure the expectation is recorded and an empty archive returned, so the test
  // keeps running.
  return a ? std::move(*a) : archive();
}

// A logger whose records are dropped, for tests that do not inspect logging.
const applogger::Logger kLog = applogger::Discard();

template <class T>
const T& valueOf(const Result<FeaturePtr>& f) {
  // One default value per T, returned by reference when the feature is absent or of another type,
  // so callers always get a live reference while the failure is recorded.
  static const T kNone{};
  EXPECT_TRUE(f) << f.error().Message();
  if (!f) return kNone;
  // Null when the feature holds no value or a value of another type.
  const T* v = (*f)->Value.Get<T>();
  EXPECT_NE(v, nullptr);
  return v ? *v : kNone;
}

std::string errorOf(const Result<FeaturePtr>& f) {
  // Records a failure when f holds a value and then returns an empty message.
  EXPECT_FALSE(f);
  return f ? std::string() : f.error().Message();
}

bool isMissing(const Result<FeaturePtr>& f, std::string_view id) {
  // True only for the missing-data error of this exact id; any other error or a value gives false.
  return !f && IsErr(f.error(), features::NewErrorFeatureDataMissing(id));
}

// A CSV text with the given header line and rows (CRLF ends).
std::string csv(const std::string& header, const std::vector<std::string>& rows) {
  std::string out = header + "\r\n";
  for (const auto& r : rows) out += r + "\r\n";
  return out;
}

// One service row per case; only State and StartMode vary, so every other field can be checked
// against fixed values.
TEST(SoftwareTest, ServiceStateAndStartModeMapping) {
  struct Case {
    const char* state;
    const char* mode;
    const char* wantState;
    const char* wantMode;
  };
  const Case cases[] = {
      {"Running", "Auto", "Active", "Auto"},
      {"Start Pending", "Boot", "Active", "Boot"},
      {"Stopped", "Manual", "Stopped", "Manual"},
      {"Stop Pending", "System", "Stopped", "System"},
      {"Paused", "Disabled", "Paused", "Disabled"},
      {"Pause Pending", "Auto", "Paused", "Auto"},
      {"Continue Pending", "auto", "", ""},
      {"running", "Unknown", "", ""},
      {"", "", "", ""},
  };
  std::vector<std::string> rows;
  for (const Case& c : cases) {
    rows.push_back(Sprintf("svc,%s,%s,OK,LocalSystem,42,C:\\svc.exe", c.state, c.mode));
  }
  Result<FeaturePtr> f = services(
      files({{"wmi\\services.csv",
              csv("DisplayName,State,StartMode,Status,StartName,ProcessId,PathName", rows)}}),
      kLog);
  const auto& list = valueOf<features::ServiceCollection>(f);
  // Unknown states and modes still produce a row; nothing is dropped.
  ASSERT_EQ(list.size(), std::size(cases));
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(Sprintf("%s / %s", cases[i].state, cases[i].mode));
    EXPECT_EQ(list[i].State, features::ServiceState(cases[i].wantState));
    EXPECT_EQ(list[i].StartMode, features::StartMode(cases[i].wantMode));
    EXPECT_EQ(list[i].ServiceName, "svc");
    EXPECT_EQ(list[i].Path, "C:\\svc.exe");
    EXPECT_EQ(list[i].Pid, 42);
    // The provider never sets CmdLine, so it stays empty.
    EXPECT_EQ(list[i].CmdLine, "");
  }
  EXPECT_EQ((*f)->Evidence, "Win32_Service");
  EXPECT_EQ((*f)->Confidence, 4u);
  // With no services file the reader's missing-data error comes through.
  EXPECT_TRUE(isMissing(services(files({}), kLog), features::kServiceList));
}

TEST(SoftwareTest, ProcessesFromOneSourceDeduplicatedByCommandLine) {
  const std::string wmi = csv("ProcessId,CommandLine,ExecutablePath,Name",
                              {"4,,,System", "8,,C:\\a.exe,a.exe", "12,a -x,C:\\a.exe,a.exe",
                               "16,a -x,C:\\a.exe,a.exe"});
  const std::string ps = csv("Id,Path", {"100,C:\\p.exe", "101,C:\\p.exe", "102,C:\\p.exe",
                                         "103,C:\\p.exe", "104,C:\\p.exe"});

  // wmi/processes.csv alone, when present.
  Result<FeaturePtr> f =
      processes(files({{"wmi\\processes.csv", wmi}, {"ps\\processes.csv", ps}}), kLog);
  const auto& list = valueOf<features::ProcessesCollection>(f);
  // Pids 4 and 8 share the empty command line, as do 12 and 16 with "a -x", so only the first of
  // each pair remains.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Pid, 4);
  EXPECT_EQ(list[0].CommandDetails, "");
  EXPECT_EQ(list[1].Pid, 12);
  EXPECT_EQ(list[1].Command, "C:\\a.exe");
  EXPECT_EQ(list[1].CommandDetails, "a -x");
  EXPECT_EQ((*f)->Evidence, "wmi/processes.csv");
  EXPECT_EQ((*f)->Confidence, 5u);

  // Even a failing wmi/processes.csv is the source.
  f = processes(files({{"wmi\\processes.csv", "ProcessId\r\n1,2\r\n"}, {"ps\\processes.csv", ps}}),
                kLog);
  EXPECT_FALSE(f);

  f = processes(files({{"ps\\processes.csv", ps}}), kLog);
  const auto& fromPS = valueOf<features::ProcessesCollection>(f);
  // All five rows share one path, so only pid 100 survives deduplication.
  ASSERT_EQ(fromPS.size(), 1u);
  EXPECT_EQ(fromPS[0].Pid, 100);
  EXPECT_EQ(fromPS[0].Command, "C:\\p.exe");
  EXPECT_EQ(fromPS[0].CommandDetails, "C:\\p.exe");
  EXPECT_EQ((*f)->Evidence, "Get-Process");

  // Header only: a feature without value, evidence or confidence, and no error.
  f = processes(files({{"ps\\processes.csv", "Id,Path\r\n"}}), kLog);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_FALSE((*f)->Value.HasValue());
  EXPECT_EQ((*f)->Evidence, "");
  EXPECT_EQ((*f)->Confidence, 0u);

  EXPECT_TRUE(isMissing(processes(files({}), kLog), features::kProcessList));
  // The collector's error beside the missing file.
  EXPECT_EQ(errorOf(processes(files({{"ps\\processes.csv.error", "Access is denied."}}), kLog)),
            "collecting ps/processes.csv data: Access is denied.");
}

// The column order of the uninstall exports; InstallLocation is left empty in the install-date
// rows below.
const char kUninstallHeader[] =
    "DisplayName,InstallSource,Publisher,DisplayVersion,InstallLocation,InstallDate,InstanceId";

TEST(SoftwareTest, InstallDatesInBothFormsAndTheZeroTime) {
  struct Case {
    const char* date;
    const char* want;  // RFC 3339
  };
  const Case cases[] = {
      {"20240102", "2024-01-02T00:00:00Z"},
      {"1/5/2023", "2023-01-05T00:00:00Z"},
      {"12/31/1999", "1999-12-31T00:00:00Z"},
      {"01/05/2023", "2023-01-05T00:00:00Z"},
      {"2023-01-15", "0001-01-01T00:00:00Z"},
      {"20241301", "0001-01-01T00:00:00Z"},
      {"2024010", "0001-01-01T00:00:00Z"},
      {"5/1/23", "0001-01-01T00:00:00Z"},
      {"", "0001-01-01T00:00:00Z"},
  };
  std::vector<std::string> rows;
  // InstallLocation is empty in each row, so Path falls back to "src".
  for (const Case& c : cases) rows.push_back(Sprintf("App,src,Vendor,1.0,,%s,", c.date));
  Result<FeaturePtr> f = applications(files({{"reg\\uninstall.csv", csv(kUninstallHeader, rows)}}),
                                      kLog);
  const auto& list = valueOf<features::ApplicationCollection>(f);
  ASSERT_EQ(list.size(), std::size(cases));
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(FormatRFC3339(list[i].InstallTime), cases[i].want) << cases[i].date;
    EXPECT_EQ(list[i].Path, "src");  // no InstallLocation: the source
  }
}

TEST(SoftwareTest, ApplicationsFromBothUninstallFiles) {
  // The all-empty second row has no DisplayName and is dropped; "B" has no install location, so
  // its path comes from InstallSource.
  const std::string first = csv(kUninstallHeader, {"A,,Va,1,C:\\A\\,20240102,", ",,,,,,",
                                                   "B,D:\\setup,Vb,2,,,"});
  const std::string second = csv(kUninstallHeader, {"C,,Vc,3,C:\\C\\,,"});
  Result<FeaturePtr> f = applications(
      files({{"reg\\uninstall.csv", first}, {"reg\\uninstall_wow64.csv", second}}), kLog);
  const auto& list = valueOf<features::ApplicationCollection>(f);
  ASSERT_EQ(list.size(), 3u);  // the row without a name is dropped
  EXPECT_EQ(list[0].ApplicationName, "A");
  EXPECT_EQ(list[0].Vendor, "Va");
  EXPECT_EQ(list[0].Version, "1");
  EXPECT_EQ(list[0].Path, "C:\\A\\");
  EXPECT_EQ(list[1].Path, "D:\\setup");
  EXPECT_EQ(list[2].ApplicationName, "C");
  EXPECT_EQ((*f)->Evidence,
            "Registry values in: HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall, "
            "HKLM:\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
  EXPECT_EQ((*f)->Confidence, 4u);

  // One file absent: the other's rows alone.
  f = applications(files({{"reg\\uninstall_wow64.csv", second}}), kLog);
  // Only the wow64 file exists, so the result is its single row, "C".
  ASSERT_EQ(valueOf<features::ApplicationCollection>(f).size(), 1u);

  // Both absent: missing data; one failing for real: its error wins over the missing one.
  EXPECT_TRUE(isMissing(applications(files({}), kLog), features::kApplicationList));
  // Only one export fails for real while the other is absent; the real failure is reported alone.
  EXPECT_EQ(errorOf(applications(files({{"reg\\uninstall.csv.error", "denied"}}), kLog)),
            "collecting reg/uninstall.csv data: denied");
  // Both fail for real: the combined error lists each entry path with its message, in path order.
  EXPECT_EQ(errorOf(applications(files({{"reg\\uninstall.csv.error", "denied"},
                                        {"reg\\uninstall_wow64.csv.error", "gone"}}),
                                 kLog)),
            "could not extract feature from any source:\n"
            "reg/uninstall.csv: collecting reg/uninstall.csv data: denied\n"
            "reg/uninstall_wow64.csv: collecting reg/uninstall_wow64.csv data: gone");
}

TEST(SoftwareTest, LicencesByExactInstanceID) {
  // Application IDs vary in case and completeness to check exact, case-sensitive matching; "No
  // instance" has an empty ID.
  const std::string apps =
      csv(kUninstallHeader, {"SQL 2019,,V,15,,,MSSQL15.MSSQLSERVER", "SQL lower,,V,15,,,mssql15.mssqlserver",
                             "SQL Express,,V,15,,,MSSQL15.SQLEXPRESS", "SQL Dev,,V,15,,,MSSQL15.DEV",
                             "No instance,,V,1,,,", "Other,,V,1,,,OTHER"});
  // Registry rows: Edition beats SKUName for MSSQLSERVER, SQLEXPRESS falls back to its SKU, DEV
  // has no licence and is skipped, and the empty ID carries "Empty SKU".
  const std::string reg = csv("InstanceID,SKUName,Edition",
                              {"MSSQL15.MSSQLSERVER,Standard SKU,Standard Edition",
                               "MSSQL15.SQLEXPRESS,Express SKU,", "MSSQL15.DEV,,", ",Empty SKU,"});
  const std::string wow = csv("InstanceID,SKUName,Edition", {"MSSQL15.SQLEXPRESS,,Express Edition"});
  // The sqlserver folder export; used only when no registry export exists.
  const std::string skus = csv("InstanceID,SKUNAME",
                               {"MSSQL15.MSSQLSERVER,Developer Edition", "OTHER,Other SKU"});
  struct Case {
    const char* name;
    Entries entries;
    std::vector<std::string> want;  // licences in application order
  };
  const Case cases[] = {
      // Edition before SKUName, exact and case-sensitive IDs (the empty one included), rows
      // without a licence skipped, and the sqlserver folder ignored beside the registry.
      {"registry",
       {{"reg\\sqlservers.csv", reg}, {"sqlserver\\sqlservers.csv", skus}},
       {"Standard Edition", "", "Express SKU", "", "Empty SKU", ""}},
      {"the wow64 export replaces an earlier row",
       {{"reg\\sqlservers.csv", reg}, {"reg\\sqlservers_wow64.csv", wow}},
       {"Standard Edition", "", "Express Edition", "", "Empty SKU", ""}},
      {"wow64 export alone", {{"reg\\sqlservers_wow64.csv", wow}, {"sqlserver\\sqlservers.csv", skus}},
       {"", "", "Express Edition", "", "", ""}},
      {"sqlserver folder", {{"sqlserver\\sqlservers.csv", skus}},
       {"Developer Edition", "", "", "", "", "Other SKU"}},
      // A failing lookup leaves every licence empty and the feature standing.
      {"registry export that fails",
       {{"reg\\sqlservers.csv", "InstanceID\r\na,b\r\n"}, {"sqlserver\\sqlservers.csv", skus}},
       {"", "", "", "", "", ""}},
      {"no licences at all", {}, {"", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entries entries = c.entries;
    entries.push_back({"reg\\uninstall.csv", apps});
    auto mirror = std::make_shared<testutil::RecordingMirror>();
    const Context ctx = testutil::RecordingContext(mirror);
    Result<FeaturePtr> f = applications(files(entries), applogger::FromContextOrDiscard(ctx));
    const auto& list = valueOf<features::ApplicationCollection>(f);
    std::vector<std::string> got;
    for (const auto& a : list) got.push_back(a.License);
    EXPECT_EQ(got, c.want);
    // A missing folder file also counts as a failed lookup, so the case with no entries logs once
    // as well.
    const bool failed = std::string_view(c.name).find("fails") != std::string_view::npos ||
                        c.entries.empty();
    EXPECT_EQ(mirror->Find("couldn't get SQL Server licenses").size(), failed ? 1u : 0u);
  }

  // An empty ID in the sqlserver folder matches an application without an instance.
  Result<licenceMap> m = sqlServersLicenses(
      files({{"sqlserver\\sqlservers.csv", csv("InstanceID,SKUNAME", {",Folder SKU", "X,"})}}),
      kLog);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, (licenceMap{{"", "Folder SKU"}, {"X", ""}}));
}

TEST(SoftwareTest, BitLockerVolumes) {
  const std::string text = csv("MountPoint,VolumeStatus", {"C:,FullyEncrypted", "D:,FullyDecrypted"});
  Result<FeaturePtr> f = bitLockerVolumes(files({{"ps\\bitlocker_volumes.csv", text}}), kLog);
  const auto& list = valueOf<features::BitLockerVolumesCollection>(f);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].MountPoint, "D:");
  EXPECT_EQ(list[1].VolumeStatus, "FullyDecrypted");
  // BitLocker evidence is the whole CSV text.
  EXPECT_EQ((*f)->Evidence, text);
  EXPECT_EQ((*f)->Confidence, 5u);
  EXPECT_TRUE(isMissing(bitLockerVolumes(files({}), kLog), features::kBitLockerVolumes));
}

TEST(SoftwareTest, Counters) {
  struct Case {
    const char* name;
    featureProviderFunc provider;
    std::string_view id;
    const char* entry;
    std::string text;
    // Values used here are exact in binary, so plain equality of doubles holds.
    double want;          // when ok
    const char* error;    // "" for a value, "missing", or the error text
  };
  const std::string procHead = "Name,PercentProcessorTime";
  const std::string diskHead = "Name,DiskTransfersPerSec";
  const std::string memHead = "Name,PercentCommittedBytesInUse";
  const Case cases[] = {
      {"cpu total", cpuUtilization, features::kCPUUtilization, "performance\\processors.csv",
       csv(procHead, {"0,10", "_Total,12.5", "_Total,99"}), 12.5, ""},
      {"cpu no total", cpuUtilization, features::kCPUUtilization, "performance\\processors.csv",
       csv(procHead, {"0,10", "1,20", "_total,5"}), 0, "missing"},
      {"cpu empty total", cpuUtilization, features::kCPUUtilization, "performance\\processors.csv",
       csv(procHead, {"_Total,"}), 0, "missing"},
      {"cpu no rows", cpuUtilization, features::kCPUUtilization, "performance\\processors.csv",
       csv(procHead, {}), 0, "missing"},
      {"cpu NaN", cpuUtilization, features::kCPUUtilization, "performance\\processors.csv",
       csv(procHead, {"_Total,NaN"}), 0, "strconv.ParseFloat: parsing \"NaN\": not a finite number"},
      {"cpu Inf", cpuUtilization, features::kCPUUtilization, "performance\\processors.csv",
       csv(procHead, {"_Total,+Inf"}), 0, "strconv.ParseFloat: parsing \"+Inf\": not a finite number"},
      {"cpu comma is text", cpuUtilization, features::kCPUUtilization,
       "performance\\processors.csv", csv(procHead, {"_Total,\"12,5\""}), 0,
       "strconv.ParseFloat: parsing \"12,5\": invalid syntax"},
      {"disk total", diskIOPS, features::kDiskIOPS, "performance\\physicalDisks.csv",
       csv(diskHead, {"0 C:,1", "_Total,3"}), 3, ""},
      {"disk infinity", diskIOPS, features::kDiskIOPS, "performance\\physicalDisks.csv",
       csv(diskHead, {"_Total,infinity"}), 0,
       "strconv.ParseFloat: parsing \"infinity\": not a finite number"},
      {"disk overflow", diskIOPS, features::kDiskIOPS, "performance\\physicalDisks.csv",
       csv(diskHead, {"_Total,1e999"}), 0, "strconv.ParseFloat: parsing \"1e999\": value out of range"},
      {"memory", memoryUtilization, features::kMemoryUtilization, "performance\\memory.csv",
       csv(memHead, {",41.5"}), 41.5, ""},
      {"memory two rows", memoryUtilization, features::kMemoryUtilization,
       "performance\\memory.csv", csv(memHead, {",41.5", ",bad"}), 0,
       "archive file \"performance/memory.csv\" contained multiple entries"},
      {"memory empty", memoryUtilization, features::kMemoryUtilization, "performance\\memory.csv",
       csv(memHead, {","}), 0, "missing"},
      {"memory no rows", memoryUtilization, features::kMemoryUtilization,
       "performance\\memory.csv", csv(memHead, {}), 0, "missing"},
      {"memory nan", memoryUtilization, features::kMemoryUtilization, "performance\\memory.csv",
       csv(memHead, {",nan"}), 0, "strconv.ParseFloat: parsing \"nan\": not a finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FeaturePtr> f = c.provider(files({{c.entry, c.text}}), kLog);
    if (std::string_view(c.error).empty()) {
      EXPECT_EQ(valueOf<double>(f), c.want);
      // Evidence is the entry path in its normalized form.
      EXPECT_EQ((*f)->Evidence, normalizeFilePath(c.entry));
      EXPECT_EQ((*f)->Confidence, 5u);
    } else if (std::string_view(c.error) == "missing") {
      EXPECT_TRUE(isMissing(f, c.id)) << (f ? "a value" : f.error().Message());
    } else {
      EXPECT_EQ(errorOf(f), c.error);
    }
    // Every counter provider reports missing data for an empty archive.
    EXPECT_TRUE(isMissing(c.provider(files({}), kLog), c.id));
  }
}

TEST(SoftwareTest, NetworkUsageAddsEveryRow) {
  const std::string head = "Name,BytesSentPerSec,BytesReceivedPersec";
  Result<FeaturePtr> f = networkUsage(
      files({{"performance\\networkInterfaces.csv", csv(head, {"a,100,300", "_Total,50,0"})}}), kLog);
  const auto& s = valueOf<features::NetworkUsageSample>(f);
  EXPECT_EQ(s.EgressBPS, 150);
  EXPECT_EQ(s.IgressBPS, 300);
  EXPECT_EQ((*f)->Evidence, "performance/networkInterfaces.csv");
  EXPECT_EQ((*f)->Confidence, 5u);

  // Float cells take the decimal comma; NaN, infinities and a sum past the largest double are
  // this feature's error, never a value.
  f = networkUsage(files({{"performance\\networkInterfaces.csv", csv(head, {"a,\"1,5\",2"})}}), kLog);
  EXPECT_EQ(valueOf<features::NetworkUsageSample>(f).EgressBPS, 1.5);
  // The third string holds two rows through its embedded CRLF; 1e308 + 1e308 overflows to
  // infinity.
  for (const char* row : {"a,NaN,1", "a,1,-Inf", "a,1e308,0\r\nb,1e308,0"}) {
    SCOPED_TRACE(row);
    f = networkUsage(files({{"performance\\networkInterfaces.csv", csv(head, {row})}}), kLog);
    EXPECT_FALSE(f);
  }
  EXPECT_TRUE(isMissing(
      networkUsage(files({{"performance\\networkInterfaces.csv", csv(head, {})}}), kLog),
      features::kNetworkUsage));
  EXPECT_TRUE(isMissing(networkUsage(files({}), kLog), features::kNetworkUsage));
}

TEST(SoftwareTest, TheTwelveTCPStatesAndUnknown) {
  const char* const kStates[] = {"CLOSE",      "LISTEN",    "SYN_SENT",  "SYN_RECV",
                                 "ESTABLISHED", "FIN_WAIT1", "FIN_WAIT2", "CLOSE_WAIT",
                                 "CLOSING",    "LAST_ACK",  "TIME_WAIT", "UNKNOWN"};
  std::vector<std::string> rows;
  // States 0 to 13: 1 to 12 map to names and 0 and 13 to "UNKNOWN"; local and foreign addresses
  // are joined with their ports.
  for (int s = 0; s <= 13; ++s) rows.push_back(Sprintf("884,%d,10.0.0.5,%d,10.0.0.9,50122", s, s));
  // IPv6 addresses are bracketed before the port, and out-of-range state 100 is "UNKNOWN".
  rows.push_back("884,100,::,135,::,0");
  // The zone suffix stays inside the brackets; pid 7 has no process row, so its program name stays
  // empty.
  rows.push_back("7,2,fe80::1%12,80,0.0.0.0,0");
  const Entries entries = {
      {"wmi\\tcpConnections.csv",
       csv("OwningProcess,State,LocalAddress,LocalPort,RemoteAddress,RemotePort", rows)},
      {"wmi\\processes.csv", csv("ProcessId,CommandLine,ExecutablePath,Name",
                                 {"884,,,old.exe", "884,,,svchost.exe"})},
      {"cmds\\netstat_all.txt", "never read"},
  };
  Result<FeaturePtr> f = netstat(files(entries), kLog);
  const auto& list = valueOf<features::ConnectionsCollection>(f);
  // One connection per table row, none dropped.
  ASSERT_EQ(list.size(), rows.size());
  for (int s = 0; s <= 13; ++s) {
    EXPECT_EQ(list[s].State, s >= 1 && s <= 12 ? kStates[s - 1] : "UNKNOWN") << s;
    EXPECT_EQ(list[s].LocalAddress, Sprintf("10.0.0.5:%d", s));
    EXPECT_EQ(list[s].ForeignAddress, "10.0.0.9:50122");
  }
  const features::ConnectionInfo& v6 = list[14];
  EXPECT_EQ(v6.Protocol, "TCP");
  EXPECT_EQ(v6.LocalAddress, "[::]:135");
  EXPECT_EQ(v6.ForeignAddress, "[::]:0");
  EXPECT_EQ(v6.State, "UNKNOWN");
  EXPECT_EQ(v6.PID, "884");
  EXPECT_EQ(v6.ProgramName, "svchost.exe");  // the later process row wins
  EXPECT_EQ(v6.RecvQ, "");
  EXPECT_EQ(v6.SendQ, "");
  EXPECT_EQ(list[15].LocalAddress, "[fe80::1%12]:80");
  EXPECT_EQ(list[15].ProgramName, "");
  EXPECT_EQ((*f)->Evidence, "cmds/netstat_all.txt");
  EXPECT_EQ((*f)->Confidence, 5u);

  // The WMI table needs the processes too.
  f = netstat(files({entries[0]}), kLog);
  EXPECT_TRUE(isMissing(f, features::kNetStat));
  for (int s : {1, 12}) EXPECT_EQ(tcpStateName(s), kStates[s - 1]);
  EXPECT_EQ(tcpStateName(-1), "UNKNOWN");
}

// Four header lines: empty, title, empty, column headings; the body starts after them.
const char kNetstatHeader[] =
    "\r\nActive Connections\r\n\r\n"
    "  Proto  Local Address          Foreign Address        State           PID\r\n";

TEST(SoftwareTest, NetstatText) {
  // The bracketed lines name the latest parsed connection, while "[System]" precedes any
  // connection and is logged instead.
  const std::string text = std::string(kNetstatHeader) +
                           "[System]\r\n"
                           "  TCP    0.0.0.0:135  0.0.0.0:0  LISTENING  884\r\n"
                           "  RpcSs\r\n"
                           " [svchost.exe]\r\n"
                           "  UDP    [::]:123  *:*  1320\r\n"
                           " [w32time.dll]\r\n"
                           "  TCPv6  [::]:445  [::]:0  LISTENING  4\r\n"
                           "  TCP    10.0.0.5:49700  10.0.0.9:443  ESTABLISHED\r\n"
                           "  [lost] [after] a failed line\r\n"
                           "  udp    0.0.0.0:500  *:*  1200  extra\r\n"
                           " [no closing bracket\r\n"
                           "  tcp    1.2.3.4:1  5.6.7.8:2  TIME_WAIT  0  trailing words\r\n"
                           " Can not obtain ownership information\r\n"
                           "\r\n";
  auto mirror = std::make_shared<testutil::RecordingMirror>();
  const Context ctx = testutil::RecordingContext(mirror);
  Result<features::ConnectionsCollection> list =
      parseNetstatText(text, applogger::FromContextOrDiscard(ctx));
  ASSERT_TRUE(list) << list.error().Message();
  // Only the TCP line with pid 884, the first UDP line and the lower-case tcp line parse; the
  // others are logged.
  ASSERT_EQ(list->size(), 3u);
  const features::ConnectionInfo& tcp = (*list)[0];
  EXPECT_EQ(tcp.Protocol, "TCP");
  EXPECT_EQ(tcp.LocalAddress, "0.0.0.0:135");
  EXPECT_EQ(tcp.ForeignAddress, "0.0.0.0:0");
  EXPECT_EQ(tcp.State, "LISTENING");
  EXPECT_EQ(tcp.PID, "884");
  EXPECT_EQ(tcp.ProgramName, "svchost.exe");
  const features::ConnectionInfo& udp = (*list)[1];
  EXPECT_EQ(udp.State, "UNCONN");
  EXPECT_EQ(udp.LocalAddress, "[::]:123");
  EXPECT_EQ(udp.ForeignAddress, "*:*");
  EXPECT_EQ(udp.PID, "1320");
  // Program lines after failed lines still name the latest parsed connection, from the first
  // "[" to the last "]".
  EXPECT_EQ(udp.ProgramName, "lost] [after");
  const features::ConnectionInfo& last = (*list)[2];
  // Protocols are matched regardless of case but kept as written.
  EXPECT_EQ(last.Protocol, "tcp");
  EXPECT_EQ(last.PID, "0  trailing words");  // the fifth field keeps the rest of the line

  auto lineOf = [](const testutil::RecordingMirror::Record& r) {
    for (size_t i = 0; i + 1 < r.pairs.size(); ++i) {
      if (r.pairs[i] == "line") return r.pairs[i + 1];
    }
    return std::string();
  };
  // Each logged problem is checked once, together with the line it was logged for.
  const auto noConn = mirror->Find("failed parsing netstat record no matching connection");
  ASSERT_EQ(noConn.size(), 1u);
  EXPECT_EQ(lineOf(noConn[0]), "[System]");
  const auto v6 = mirror->Find("unsupported protocol: TCPv6");
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(lineOf(v6[0]), "TCPv6  [::]:445  [::]:0  LISTENING  4");
  EXPECT_EQ(mirror->Find("netstat TCP connection record unexpected number of parts: 4").size(), 1u);
  EXPECT_EQ(mirror->Find("netstat UDP connection record unexpected number of parts: 5").size(), 1u);
  const auto bad = mirror->Find("failed parsing netstat record");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(lineOf(bad[0]), "[no closing bracket");
}

TEST(SoftwareTest, NetstatTextHeadersAndLineBound) {
  // Exactly four lines: an empty list; three: the header error, also without a final line end.
  Result<features::ConnectionsCollection> list = parseNetstatText(kNetstatHeader, kLog);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // Three lines, three without a final line end, or nothing at all are too few header lines.
  for (const char* text : {"a\r\nb\r\nc\r\n", "a\nb\nc", ""}) {
    list = parseNetstatText(text, kLog);
    ASSERT_FALSE(list) << text;
    EXPECT_EQ(list.error().Message(), "not enough header lines got");
  }
  // Four lines without a final line end are enough.
  EXPECT_TRUE(parseNetstatText("a\nb\nc\nd", kLog));

  // A line of 65,535 bytes is read; a longer one ends the reading, keeping what came before.
  const std::string tcp = "TCP 1.1.1.1:1 2.2.2.2:2 LISTENING 1";
  // Exactly 65,535 bytes; the next line is read as well, giving two connections.
  const std::string fits = tcp + std::string(65'535 - tcp.size(), ' ');
  list = parseNetstatText(std::string(kNetstatHeader) + fits + "\n" + tcp + "\n", kLog);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  // One extra space makes 65,536 bytes, which ends reading; only the connection before it is kept
  // and the result is still a success.
  list = parseNetstatText(std::string(kNetstatHeader) + tcp + "\n" + fits + " \n" + tcp + "\n", kLog);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  // In the header, the long line leaves too few header lines.
  list = parseNetstatText("a\n" + std::string(70'000, 'x') + "\nc\nd\n" + tcp + "\n", kLog);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "not enough header lines got");

  // Through the provider: the text is the source without the WMI table.
  Result<FeaturePtr> f = netstat(files({{"cmds\\netstat_all.txt", "x\r\n"}}), kLog);
  EXPECT_EQ(errorOf(f), "not enough header lines got");
  EXPECT_TRUE(isMissing(netstat(files({}), kLog), features::kNetStat));
}

TEST(SoftwareTest, AWSIdentityDocument) {
  const char kPath[] = "aws\\instance_identity_document.json";
  Result<FeaturePtr> region =
      awsRegion(files({{kPath, R"({"region":"eu-west-3","accountId":"123456789012"})"}}), kLog);
  EXPECT_EQ(valueOf<std::string>(region), "eu-west-3");
  EXPECT_EQ((*region)->Evidence, "EC2 Instance Identity Document");
  EXPECT_EQ((*region)->Confidence, 4u);

  const archive noAccount = files({{kPath, R"({"region":"us-east-1"})"}});
  EXPECT_EQ(valueOf<std::string>(awsRegion(noAccount, kLog)), "us-east-1");
  EXPECT_TRUE(isMissing(awsAccountID(noAccount, kLog), features::kAWSAccountID));

  // Truncated JSON, an array and non-JSON text all fail with the same prefix for both providers.
  for (const char* bad : {"{\"region\":", "[1]", "not json"}) {
    SCOPED_TRACE(bad);
    const archive a = files({{kPath, bad}});
    for (const auto& provider : {awsRegion, awsAccountID}) {
      EXPECT_EQ(errorOf(provider(a, kLog)).rfind(
                    "failed to unmarshal AWS' Instance Identity Document json: ", 0),
                0u);
    }
  }
  // A value the text feature cannot hold is its error, not a value of another type.
  EXPECT_EQ(errorOf(awsAccountID(files({{kPath, R"({"accountId":123456789012})"}}), kLog)),
            "accountId in AWS' Instance Identity Document is not a text");
  // A "null" document has no keys, so the region is missing data rather than an error.
  EXPECT_TRUE(isMissing(awsRegion(files({{kPath, "null"}}), kLog), features::kAWSRegion));
  EXPECT_TRUE(isMissing(awsRegion(files({}), kLog), features::kAWSRegion));
  EXPECT_TRUE(isMissing(awsAccountID(files({}), kLog), features::kAWSAccountID));
}

// The generator's archive: what the driver's checks read, in every container.
TEST(SoftwareTest, TheFixture) {
  // The same generated fixture in each container format must give the same feature values.
  for (const char* kind : {"zip", "tgz", "tar"}) {
    SCOPED_TRACE(kind);
    Result<dataitem::FeatureOrErrorMap> m = ExtractFeatures(testing::Generate(kind), kLog);
    ASSERT_TRUE(m) << m.error().Message();
    auto get = [&](std::string_view id) -> Result<FeaturePtr> {
      // Get yields a feature and an error; the lambda turns the pair into one Result.
      auto [f, err] = m->at(std::string(id))->Get();
      if (err) return err;
      return f;
    };
    const auto& procs = valueOf<features::ProcessesCollection>(get(features::kProcessList));
    // The fixture's process rows after deduplication by command line.
    ASSERT_EQ(procs.size(), 121u);
    EXPECT_EQ(procs[0].Pid, 4);
    EXPECT_EQ(valueOf<double>(get(features::kCPUUtilization)), 12.5);
    EXPECT_EQ(valueOf<double>(get(features::kDiskIOPS)), 3);
    // The fixture's memory cell uses a decimal comma, which the counter parse rejects.
    EXPECT_EQ(errorOf(get(features::kMemoryUtilization)),
              "strconv.ParseFloat: parsing \"41,5\": invalid syntax");
    const auto& usage = valueOf<features::NetworkUsageSample>(get(features::kNetworkUsage));
    EXPECT_EQ(usage.EgressBPS, 150);
    EXPECT_EQ(usage.IgressBPS, 300);
    const auto& conns = valueOf<features::ConnectionsCollection>(get(features::kNetStat));
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0].LocalAddress, "[::]:135");
    // The WMI table gives the short state names, unlike the "LISTENING" of the netstat text.
    EXPECT_EQ(conns[0].State, "LISTEN");
    EXPECT_EQ(valueOf<std::string>(get(features::kAWSRegion)), "eu-west-3");
    EXPECT_EQ(valueOf<std::string>(get(features::kAWSAccountID)), "123456789012");
    const auto& apps = valueOf<features::ApplicationCollection>(get(features::kApplicationList));
    ASSERT_EQ(apps.size(), 2u);
    // The registry export takes precedence over the sqlserver folder's licence.
    EXPECT_EQ(apps[0].License, "Standard Edition");  // the registry, not "Developer Edition"
    EXPECT_EQ(apps[1].License, "");
    const auto& svcs = valueOf<features::ServiceCollection>(get(features::kServiceList));
    ASSERT_EQ(svcs.size(), 1u);
    EXPECT_EQ(svcs[0].State, features::ServiceState("Active"));
    EXPECT_EQ(valueOf<features::BitLockerVolumesCollection>(get(features::kBitLockerVolumes)).size(),
              1u);
  }

  // The netstat text of --netstat-text is the source without the WMI table.
  Result<dataitem::FeatureOrErrorMap> m = ExtractFeatures(
      testing::Generate("zip", {"--drop", "wmi/tcpConnections.csv", "--netstat-text"}), kLog);
  ASSERT_TRUE(m) << m.error().Message();
  auto [f, err] = m->at(std::string(features::kNetStat))->Get();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(f->Evidence, "cmds/netstat_all.txt");
  const auto& conns = *f->Value.Get<features::ConnectionsCollection>();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].State, "LISTENING");
  EXPECT_EQ(conns[0].ProgramName, "svchost.exe");
  EXPECT_EQ(conns[1].State, "UNCONN");
  EXPECT_EQ(conns[1].ProgramName, "w32time.dll");
}

}  // namespace
}  // namespace kavet::featureextractors::powershell
