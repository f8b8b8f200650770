// The database extractor: when it runs (the wmi-script URL's engine, in memory only), the
// engine, name and identity rules, the SQL Server instance rule and the disk sums, on archives
// built in memory and on the fixture generator's.
#include "featureextractors/powershell/db.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "featureextractors/powershell/testing/winarch_builder.h"
#include "featureextractors/testutil_test.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/ssh/url/url.h"
#include "shared/collect/wmi/url.h"

namespace kavet::featureextractors::powershell {
namespace {

using testing::BuildArchive;
using testing::Entries;
using testing::Kind;
using testutil::RecordingContext;
using testutil::RecordingMirror;

// Quotes every field, joins the fields with commas and ends each row with CRLF, e.g. {"a","b"}
// gives "a","b" and then \r\n; quotes inside a value are not escaped.
std::string csv(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) out += (i ? ",\"" : "\"") + r[i] + "\"";
    out += "\r\n";
  }
  return out;
}

// InstanceId is the column that sqlServers matches against the licence InstanceIDs.
const std::vector<std::string> kUninstallHeader = {"DisplayName", "DisplayVersion", "InstanceId"};

// A database host: one licensed SQL Server, two fixed disks.
Entries hostEntries() {
  // The E: row (drive type 5, empty sizes) adds nothing: the expected totals, 161061273600
  // capacity and 32212254720 free, come from C: and D: alone.
  return {
      {"windows", ""},
      {"cmds\\hostname.txt", "WIN-SQL01\r\n"},
      {"wmi\\diskPartitions.csv",
       csv({{"Caption", "DriveType", "DeviceID", "FileSystem", "Size", "FreeSpace"},
            {"C:", "3", "C:", "NTFS", "107374182400", "10737418240"},
            {"D:", "3", "D:", "NTFS", "53687091200", "21474836480"},
            {"E:", "5", "E:", "", "", ""}})},
      {"reg\\uninstall.csv", csv({kUninstallHeader,
                                  {"SQL Server 2019", "15.0.2000.5", "MSSQL15.MSSQLSERVER"},
                                  {"7-Zip", "23.01", ""}})},
      {"reg\\uninstall_wow64.csv", csv({kUninstallHeader})},
      {"reg\\sqlservers.csv", csv({{"InstanceID", "SKUName", "Edition"},
                                   {"MSSQL15.MSSQLSERVER", "", "Standard Edition"}})},
  };
}

// Works on a copy. The named entry is removed and then appended again with the new content, or
// left out when content is an empty optional, which is how the missing-file cases are made.
Entries with(Entries e, const std::string& name, std::optional<std::string> content) {
  std::erase_if(e, [&](const auto& kv) { return kv.first == name; });
  if (content) e.emplace_back(name, *content);
  return e;
}

// Host and credentials are fixed; only the engine and the manual ID vary between cases.
std::shared_ptr<wmiurl::URL> wmiURL(std::string engine, std::string id = "") {
  auto u = std::make_shared<wmiurl::URL>();
  u->ServerHost = "win01";
  u->UserName = "admin";
  u->Password = "secret";
  u->DBEngine = std::move(engine);
  u->DBManualUniqueID = std::move(id);
  return u;
}

dataitem::RawDataItemPtr rawItem(dataitem::URLPtr url, const std::string& data) {
  return dataitem::NewRawDataItem(std::move(url), dataitem::kGuestWindows,
                                  Bytes(data.begin(), data.end()));
}

// Feature ID to "value" (its JSON) or "error: text".
std::map<std::string, std::string> outcome(const dataitem::ParsedDataItem& pdi) {
  std::map<std::string, std::string> out;
  for (const auto& [id, e] : pdi.Features) {
    auto [f, err] = e->Get();
    if (err) {
      out[id] = "error: " + err.Message();
    } else {
      Result<std::string> json = features::MarshalFeatureValueToJSON(f->Value);
      // A value that cannot be encoded shows as a marker string instead of aborting the
      // comparison.
      out[id] = json ? *json : "unencodable";
    }
  }
  return out;
}

struct Outcome {
  Status status;
  std::vector<dataitem::ParsedDataItemPtr> pdis;
  std::shared_ptr<RecordingMirror> mirror;
};

// Calls DBExtractor directly, without a registry, so no fingerprint filtering applies. The context
// records log lines into the mirror, and the extractor must add no relations of either kind.
Outcome extract(dataitem::URLPtr url, const std::string& data) {
  Outcome r{Ok(), {}, std::make_shared<RecordingMirror>()};
  dataitem::RawDataItemPtr rdi = rawItem(std::move(url), data);
  ExtractionResult res(rdi);
  r.status = DBExtractor(RecordingContext(r.mirror), *rdi, res);
  r.pdis = res.PDIs();
  EXPECT_TRUE(res.PDIRelations().empty());
  EXPECT_TRUE(res.SelfRDIRelations().empty());
  return r;
}

// Must match the rows listed in InitDBTables and the count stated in the header.
TEST(DBExtractorTest, TableHasTwelveRows) { EXPECT_EQ(DBdispatchTable().size(), 12u); }

TEST(DBExtractorTest, RunsOnlyForAWMIScriptURLWithAnEngine) {
  // Registered before the JSON round trip below, whose last part must come back as a wmi URL.
  wmiurl::Register();
  const std::string data = BuildArchive(Kind::kZip, hostEntries());
  // Carries an engine but is not a wmi URL, so the dynamic_cast in DBExtractor rejects it.
  auto ssh = std::make_shared<sshurl::URL>();
  ssh->ServerHost = "linux01";
  ssh->DBEngine = "sqlserver";
  // The stored form of a URL drops the database members, so a raw item read back from the
  // store never describes a database.
  auto stored = std::make_shared<asseturl::MultiPartURL>();
  // Starts with an engine and a manual ID; after UnmarshalJSON the last part is still a wmi URL
  // but has no engine.
  Result<std::string> json = asseturl::NewMultiPartURL(wmiURL("sqlserver", "db-1"))->MarshalJSON();
  ASSERT_TRUE(json);
  ASSERT_TRUE(stored->UnmarshalJSON(*json));
  ASSERT_NE(dynamic_cast<const wmiurl::URL*>(stored->LastPart().get()), nullptr);
  struct Case {
    const char* name;
    dataitem::URLPtr url;
    bool item;
  } cases[] = {
      {"no URL", nullptr, false},
      {"no parts",
       asseturl::NewMultiPartURL(std::vector<std::shared_ptr<const asseturl::AssetURL>>{}), false},
      {"wmi-script without engine", asseturl::NewMultiPartURL(wmiURL("")), false},
      {"ssh URL with engine", asseturl::NewMultiPartURL(ssh), false},
      {"wmi-script before another part", asseturl::NewMultiPartURL(wmiURL("sqlserver"), ssh),
       false},
      {"stored URL", stored, false},
      {"wmi-script with engine", asseturl::NewMultiPartURL(wmiURL("sqlserver")), true},
      {"wmi-script last of two", asseturl::NewMultiPartURL(ssh, wmiURL("mysql")), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = extract(c.url, data);
    ASSERT_TRUE(r.status) << r.status.error().Message();
    // Skipped cases must still succeed, with no item and no info log line.
    ASSERT_EQ(r.pdis.size(), c.item ? 1u : 0u);
    const auto info = r.mirror->Find("WDT DB: Extracting features for DB");
    EXPECT_EQ(info.size(), c.item ? 1u : 0u);
    if (!c.item) continue;
    // The info log's last value is the engine of the URL's last part, e.g. "mysql" in the two-part
    // case.
    EXPECT_EQ(info[0].pairs.back(), dynamic_cast<const wmiurl::URL&>(*c.url->LastPart()).DBEngine);
    EXPECT_EQ(r.pdis[0]->ParsedDataType, dataitem::kPDTDatabase);
    EXPECT_EQ(r.pdis[0]->AssetType, dataitem::kAssetDatabase);
    // All twelve rows appear, failed rows included.
    EXPECT_EQ(r.pdis[0]->Features.size(), 12u);
  }
}

// Engine text is compared exactly, so "SQLServer" fails DatabaseEngine and DatabaseVersion yet
// still builds a name. An unsupported engine fails only the engine-specific rows, while
// DatabasePlatform still succeeds.
TEST(DBExtractorTest, EngineNameAndIdentityRules) {
  const std::string host = BuildArchive(Kind::kZip, hostEntries());
  // The zip, tgz and tar archives run the same entries through each archive reader; this one holds
  // a host file of white space only.
  const std::string blankHost =
      BuildArchive(Kind::kTgz, with(hostEntries(), "cmds\\hostname.txt", " \r\n\t"));
  const std::string noHost =
      BuildArchive(Kind::kTar, with(hostEntries(), "cmds\\hostname.txt", {}));
  // The error dbHostName reports when the host file is absent.
  const std::string kMissing =
      "error: " + features::NewErrorFeatureDataMissing(features::kDatabaseName).Message();
  struct Case {
    const char* name;
    std::string engine, id;
    const std::string* data;
    std::map<std::string, std::string> want;  // a subset of the outcome
  } cases[] = {
      {"sqlserver",
       "sqlserver",
       "",
       &host,
       {{"DatabaseEngine", R"("SQL Server")"},
        {"DatabaseName", R"("WIN-SQL01-sqlserver")"},
        {"DatabaseGeneratedID", R"("WIN-SQL01-sqlserver")"},
        {"DatabaseManualUniqueID", "error: manual unique ID is empty"},
        {"DatabasePlatform", R"("Non Managed")"},
        {"DatabaseVersion", R"("15.0.2000.5")"},
        {"DatabaseEdition", R"("Standard Edition")"},
        {"DatabaseDiskAllocatedBytes", "161061273600"},
        {"DatabaseDiskFreeBytes", "32212254720"}}},
      {"manual ID",
       "sqlserver",
       "db-42",
       &host,
       {{"DatabaseName", R"("WIN-SQL01-sqlserver")"},
        {"DatabaseGeneratedID", R"("db-42")"},
        {"DatabaseManualUniqueID", R"("db-42")"}}},
      {"white-space host",
       "sqlserver",
       "",
       &blankHost,
       {{"DatabaseName", R"("-sqlserver")"}, {"DatabaseGeneratedID", R"("-sqlserver")"}}},
      {"postgresql",
       "postgresql",
       "",
       &host,
       {{"DatabaseEngine", R"("PostgreSQL")"},
        {"DatabaseName", R"("WIN-SQL01-postgresql")"},
        {"DatabaseVersion", "error: version detection is not supported for engine \"postgresql\""},
        {"DatabaseEdition",
         "error: edition detection is not supported for engine \"postgresql\""}}},
      {"mysql", "mysql", "", &host, {{"DatabaseEngine", R"("MySQL")"}}},
      {"engine in another case",
       "SQLServer",
       "",
       &host,
       {{"DatabaseEngine", "error: unsupported database engine \"SQLServer\""},
        {"DatabaseName", R"("WIN-SQL01-SQLServer")"},
        {"DatabaseVersion", "error: version detection is not supported for engine \"SQLServer\""}}},
      {"oracle",
       "oracle",
       "",
       &host,
       {{"DatabaseEngine", "error: unsupported database engine \"oracle\""},
        {"DatabasePlatform", R"("Non Managed")"}}},
      {"no host file, manual ID",
       "sqlserver",
       "db-42",
       &noHost,
       {{"DatabaseName", kMissing},
        {"DatabaseGeneratedID", R"("db-42")"},
        {"DatabaseManualUniqueID", R"("db-42")"},
        {"DatabaseVersion", R"("15.0.2000.5")"}}},
      {"no host file, no ID",
       "sqlserver",
       "",
       &noHost,
       {{"DatabaseName", kMissing}, {"DatabaseGeneratedID", kMissing}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = extract(asseturl::NewMultiPartURL(wmiURL(c.engine, c.id)), *c.data);
    ASSERT_TRUE(r.status) << r.status.error().Message();
    ASSERT_EQ(r.pdis.size(), 1u);
    const auto got = outcome(*r.pdis[0]);
    // Only the listed IDs are compared; at() throws if an expected ID is missing from the item.
    for (const auto& [id, want] : c.want) EXPECT_EQ(got.at(id), want) << id;
  }
}

TEST(DBExtractorTest, MachineRowsKeepTheirEvidence) {
  // Uses the fixture generator's zip archive instead of one built from hostEntries.
  Outcome r = extract(asseturl::NewMultiPartURL(wmiURL("sqlserver")), testing::Generate("zip"));
  ASSERT_TRUE(r.status);
  ASSERT_EQ(r.pdis.size(), 1u);
  const auto& m = r.pdis[0]->Features;
  auto [cores, coresErr] = m.at(std::string(features::kDatabaseCoreCount))->Get();
  ASSERT_FALSE(coresErr) << coresErr.Message();
  // Machine rows keep the VM providers' evidence and confidence (here NICs has confidence 4),
  // unlike plain rows such as DatabaseName, with empty evidence and confidence 5.
  EXPECT_EQ(cores->Evidence, "Environment.ProcessorCount");
  auto [name, nameErr] = m.at(std::string(features::kDatabaseName))->Get();
  ASSERT_FALSE(nameErr);
  EXPECT_EQ(name->Evidence, "");
  EXPECT_EQ(name->Confidence, 5u);
  auto [nics, nicsErr] = m.at(std::string(features::kNICs))->Get();
  ASSERT_FALSE(nicsErr) << nicsErr.Message();
  EXPECT_EQ(nics->Confidence, 4u);
}

TEST(DBExtractorTest, SQLServerInstanceRule) {
  // A second instance, listed only in the wow64 uninstall file and licensed as well.
  const std::vector<std::string> wow = {"SQL Server 2017", "14.0.1000.169", "MSSQL14.OTHER"};
  // The wow64 instance comes first in sqlservers.csv, but the choice follows uninstall-file order
  // (uninstall.csv first), so the 15.0 instance wins.
  const Entries twoInstances =
      with(with(hostEntries(), "reg\\uninstall_wow64.csv", csv({kUninstallHeader, wow})),
           "reg\\sqlservers.csv",
           csv({{"InstanceID", "SKUName", "Edition"},
                {"MSSQL14.OTHER", "Express Edition", ""},
                {"MSSQL15.MSSQLSERVER", "", "Standard Edition"}}));
  // Without the registry licence file, the sqlserver folder's sqlservers.csv (with a SKUNAME
  // column) supplies the licence, giving "Developer Edition"; with neither source, both rows fail
  // with an ApplicationList data-missing error.
  Entries noLicences = with(hostEntries(), "reg\\sqlservers.csv", {});
  struct Case {
    const char* name;
    Entries entries;
    std::string version, edition;
    size_t warnings;
  } cases[] = {
      {"two instances: uninstall rows first", twoInstances, R"("15.0.2000.5")",
       R"("Standard Edition")", 2},
      {"unlicensed instance ID",
       with(hostEntries(), "reg\\sqlservers.csv",
            csv({{"InstanceID", "SKUName", "Edition"}, {"MSSQL15.OTHER", "", "Standard"}})),
       "error: no SQL Server instances found", "error: no SQL Server instances found", 0},
      {"folder licence when the registry has none",
       with(noLicences, "sqlserver\\sqlservers.csv",
            csv({{"InstanceID", "SKUNAME"}, {"MSSQL15.MSSQLSERVER", "Developer Edition"}})),
       R"("15.0.2000.5")", R"("Developer Edition")", 0},
      {"no licence source", noLicences,
       "error: " + features::NewErrorFeatureDataMissing(features::kApplicationList).Message(),
       "error: " + features::NewErrorFeatureDataMissing(features::kApplicationList).Message(), 0},
  };
  // The first case expects 2 warnings because DatabaseVersion and DatabaseEdition each pick the
  // first instance and each log once; the others find at most one instance and log none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = extract(asseturl::NewMultiPartURL(wmiURL("sqlserver")),
                        BuildArchive(Kind::kZip, c.entries));
    ASSERT_TRUE(r.status);
    ASSERT_EQ(r.pdis.size(), 1u);
    const auto got = outcome(*r.pdis[0]);
    EXPECT_EQ(got.at("DatabaseVersion"), c.version);
    EXPECT_EQ(got.at("DatabaseEdition"), c.edition);
    EXPECT_EQ(
        r.mirror->Find("WDT DB: multiple SQL Server instances found, using the first one").size(),
        c.warnings);
  }
}

TEST(DBExtractorTest, ArchiveErrorsAndMissingFingerprints) {
  // Bytes that are not an archive fail the status and add no item.
  Outcome bad = extract(asseturl::NewMultiPartURL(wmiURL("sqlserver")), "not an archive");
  EXPECT_FALSE(bad.status);
  EXPECT_TRUE(bad.pdis.empty());

  // Without a host name or a manual ID the item has no fingerprint, so the framework drops it.
  Registry registry;
  // Going through a Registry, unlike extract, applies the framework's fingerprint check.
  registry.Register(dataitem::kGuestWindows, guestwindows::kDatabase, DBExtractor);
  const std::string noHost =
      BuildArchive(Kind::kZip, with(hostEntries(), "cmds\\hostname.txt", {}));
  // Neither a host file nor a manual ID: DatabaseGeneratedID fails, so no item survives.
  auto results = registry.Extract(Background(),
                                  rawItem(asseturl::NewMultiPartURL(wmiURL("sqlserver")), noHost));
  size_t items = 0;
  for (const auto& r : results) items += r->PDIs().size();
  EXPECT_EQ(items, 0u);
  // With a manual ID the generated ID, and so the fingerprint, is "db-42" even without a host
  // file.
  results = registry.Extract(
      Background(), rawItem(asseturl::NewMultiPartURL(wmiURL("sqlserver", "db-42")), noHost));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0]->PDIs().size(), 1u);
  auto [fp, err] = results[0]->PDIs()[0]->Features.at("Fingerprint-DatabaseGeneratedID")->Get();
  ASSERT_FALSE(err);
  EXPECT_EQ(*fp->Value.Get<std::string>(), "db-42");
}

}  // namespace
}  // namespace kavet::featureextractors::powershell
