/*
 * Turns one collection archive of a Windows database host into a map of database features.
 * DBExtractor reads the engine and manual unique ID from a wmi-script URL. dbExtractFeatures then
 * parses the archive once and runs every row of a process-wide dispatch table, each row being a
 * provider that takes engine, manual ID, archive and logger. Most providers wrap their own value
 * with plain, while the machine rows forward existing machine providers unchanged through
 * fromMachine. The table is built once under a once_flag and never freed, and DBdispatchTable
 * builds it on demand, so a lookup never sees it half filled.
 */
#include "featureextractors/powershell/db.h"

#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "featureextractors/powershell/providers.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/wmi/url.h"

namespace kavet::featureextractors::powershell {

using features::FeatureID;
using features::FeaturePtr;

namespace {

// Written with a forward slash, while the test archives name this entry with a backslash and it is
// still found.
constexpr std::string_view kHostnameTxt = "cmds/hostname.txt";
// Compared exactly, so "SQLServer" or "SqlServer" is not this engine.
constexpr std::string_view kEngineSQLServer = "sqlserver";

std::once_flag dbTablesOnce;
const DBDispatchTableMap* dbTable = nullptr;

// Features computed in this file carry empty evidence and confidence 5; the machine rows keep
// their providers' own evidence and confidence.
FeaturePtr plain(features::AnyValue v) { return newFeature(std::move(v), "", 5); }

// A missing file comes back as a data-missing error tied to DatabaseName. White space is trimmed,
// but an all-blank file gives an empty name rather than an error, so dbName then yields
// "-sqlserver".
Result<std::string> dbHostName(const archive& files) {
  Result<std::string> text = findAndReadTextFile(files, kHostnameTxt, features::kDatabaseName);
  if (!text) return text.error();
  return std::string(TrimSpace(*text));
}

// Every database reaching this row is reported as non-managed, whatever the engine or the archive
// holds.
Result<FeaturePtr> dbPlatform(std::string_view, std::string_view, const archive&,
                              const applogger::Logger&) {
  return plain(features::kDatabasePlatformNonManaged);
}

// Exact, case-sensitive comparison; any other text fails only this row, and the other rows still
// run.
Result<FeaturePtr> dbEngine(std::string_view engine, std::string_view, const archive&,
                            const applogger::Logger&) {
  if (engine == "sqlserver") return plain(features::DatabaseEngineType("SQL Server"));
  if (engine == "postgresql") return plain(features::DatabaseEngineType("PostgreSQL"));
  if (engine == "mysql") return plain(features::DatabaseEngineType("MySQL"));
  return Errorf("unsupported database engine %q", engine);
}

// Host name plus the engine text as given, e.g. host WIN-SQL01 and engine sqlserver give
// "WIN-SQL01-sqlserver"; an unsupported engine still gets a name.
Result<FeaturePtr> dbName(std::string_view engine, std::string_view, const archive& files,
                          const applogger::Logger&) {
  Result<std::string> host = dbHostName(files);
  if (!host) return host.error();
  return plain(*host + "-" + std::string(engine));
}

// A non-empty manual ID wins; otherwise this equals dbName, so with neither a host file nor a
// manual ID this row fails too.
Result<FeaturePtr> dbGeneratedID(std::string_view engine, std::string_view manualUniqueID,
                                 const archive& files, const applogger::Logger& log) {
  if (!manualUniqueID.empty()) return plain(std::string(manualUniqueID));
  return dbName(engine, manualUniqueID, files, log);
}

// Unlike dbGeneratedID, this row never falls back to the host name.
Result<FeaturePtr> dbManualUniqueID(std::string_view, std::string_view manualUniqueID,
                                    const archive&, const applogger::Logger&) {
  if (manualUniqueID.empty()) return NewError("manual unique ID is empty");
  return plain(std::string(manualUniqueID));
}

// The first SQL Server instance, for version and edition.
Result<sqlServersDetails> firstInstance(const archive& files, const applogger::Logger& log) {
  // Instances arrive in sqlServers order, so the first one is the first licensed uninstall row.
  Result<std::vector<sqlServersDetails>> all = sqlServers(files, log);
  if (!all) return all.error();
  if (all->empty()) return NewError("no SQL Server instances found");
  // Both dbVersion and dbEdition call this, so a host with two instances logs this warning twice
  // per item.
  if (all->size() > 1) log.Warning("multiple SQL Server instances found, using the first one");
  return all->front();
}

// Only SQL Server is handled; any other engine fails this row before the archive is read.
Result<FeaturePtr> dbVersion(std::string_view engine, std::string_view, const archive& files,
                             const applogger::Logger& log) {
  if (engine != kEngineSQLServer) {
    return Errorf("version detection is not supported for engine %q", engine);
  }
  Result<sqlServersDetails> first = firstInstance(files, log);
  if (!first) return first.error();
  return plain(first->Version);
}

// Same engine check and instance choice as dbVersion, taking the edition, which comes from the
// licence entry.
Result<FeaturePtr> dbEdition(std::string_view engine, std::string_view, const archive& files,
                             const applogger::Logger& log) {
  if (engine != kEngineSQLServer) {
    return Errorf("edition detection is not supported for engine %q", engine);
  }
  Result<sqlServersDetails> first = firstInstance(files, log);
  if (!first) return first.error();
  return plain(first->Edition);
}

Result<FeaturePtr> dbDiskAllocatedBytes(std::string_view, std::string_view, const archive& files,
                                        const applogger::Logger& log) {
  // The partition sums are recomputed for each of the two disk rows; this row takes the capacity
  // half.
  Result<std::pair<int64_t, int64_t>> sizes = totalStorageSizes(files, log);
  if (!sizes) return sizes.error();
  return plain(sizes->first);
}

Result<FeaturePtr> dbDiskFreeBytes(std::string_view, std::string_view, const archive& files,
                                   const applogger::Logger& log) {
  // Same sums as dbDiskAllocatedBytes; this row takes the free-space half.
  Result<std::pair<int64_t, int64_t>> sizes = totalStorageSizes(files, log);
  if (!sizes) return sizes.error();
  return plain(sizes->second);
}

// A machine provider's result unchanged (value, evidence and confidence).
template <Result<FeaturePtr> (*Provider)(const archive&, const applogger::Logger&)>
Result<FeaturePtr> fromMachine(std::string_view, std::string_view, const archive& files,
                               const applogger::Logger& log) {
  // Engine and manual ID are ignored, so the VM extractor's provider is reused as is.
  return Provider(files, log);
}

}  // namespace

void InitDBTables() {
  // call_once makes concurrent first callers wait until the table is published; later calls return
  // at once.
  std::call_once(dbTablesOnce, [] {
    // A std::map, so dbExtractFeatures runs providers in FeatureID order, not in the order written
    // here.
    auto* t = new DBDispatchTableMap{
        {FeatureID(features::kDatabasePlatform), dbPlatform},
        {FeatureID(features::kDatabaseEngine), dbEngine},
        {FeatureID(features::kDatabaseName), dbName},
        {FeatureID(features::kDatabaseGeneratedID), dbGeneratedID},
        {FeatureID(features::kDatabaseManualUniqueID), dbManualUniqueID},
        {FeatureID(features::kDatabaseVersion), dbVersion},
        {FeatureID(features::kDatabaseEdition), dbEdition},
        {FeatureID(features::kDatabaseDiskAllocatedBytes), dbDiskAllocatedBytes},
        {FeatureID(features::kDatabaseDiskFreeBytes), dbDiskFreeBytes},
        {FeatureID(features::kDatabaseCoreCount), fromMachine<logicalCPUCount>},
        {FeatureID(features::kDatabaseMemoryBytes), fromMachine<ramSizeBytes>},
        {FeatureID(features::kNICs), fromMachine<nics>},
    };
    dbTable = t;  // lives for the process
  });
}

// Calls InitDBTables itself, so a lookup made before RegisterDB still finds the full table.
const DBDispatchTableMap& DBdispatchTable() {
  InitDBTables();
  return *dbTable;
}

Result<std::vector<sqlServersDetails>> sqlServers(const archive& files,
                                                  const applogger::Logger& log) {
  // A failed licence lookup fails the whole list before any application row is read.
  Result<licenceMap> licences = sqlServersLicenses(files, log);
  if (!licences) return licences.error();
  Result<std::vector<applicationCSV>> apps = allApplications(files, log);
  if (!apps) return apps.error();
  std::vector<sqlServersDetails> out;
  for (const applicationCSV& row : *apps) {
    // Rows are kept only when their InstanceID is a licence key; the licence value becomes Edition
    // and the row's DisplayVersion becomes Version.
    auto it = licences->find(row.InstanceID);
    if (it == licences->end()) continue;
    out.push_back({it->second, row.DisplayVersion});
  }
  // Can be empty when no row is licensed; firstInstance turns that into an error.
  return out;
}

Result<std::pair<int64_t, int64_t>> totalStorageSizes(const archive& files,
                                                      const applogger::Logger& log) {
  Result<FeaturePtr> f = partitions(files, log);
  if (!f) return f.error();
  // A value of any other type leaves list null and gives zero sums rather than an error.
  const auto* list = (*f)->Value.Get<features::ListOf<features::DiskPartitionInfo>>();
  std::pair<int64_t, int64_t> sums{0, 0};
  if (list == nullptr) return sums;
  // From the tests: capacities 107374182400 and 53687091200 sum to 161061273600, and free
  // 10737418240 and 21474836480 sum to 32212254720.
  for (const features::DiskPartitionInfo& p : *list) {
    sums.first += p.CapacityBytes;
    sums.second += p.FreeBytes;
  }
  return sums;
}

Result<dataitem::FeatureOrErrorMap> dbExtractFeatures(std::string_view data,
                                                      std::string_view engine,
                                                      std::string_view manualUniqueID,
                                                      const applogger::Logger& log) {
  // Only an unparseable archive fails the whole item; after that, each provider's failure is
  // stored under its ID, so every table ID gets an entry.
  Result<archive> files = parseWDTArchive(data);
  if (!files) return files.error();
  dataitem::FeatureOrErrorMap out;
  for (const auto& [id, provider] : DBdispatchTable()) {
    Result<FeaturePtr> f =
        provider(engine, manualUniqueID, *files, log.WithValues("featureID", id));
    if (f) {
      out.emplace(id, dataitem::NewFeaturesOrError(std::move(*f), Error()));
    } else {
      out.emplace(id, dataitem::NewFeaturesOrError(nullptr, f.error()));
    }
  }
  return out;
}

Status DBExtractor(const Context& ctx, const dataitem::RawDataItem& rdi, ExtractionResult& result) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName("WDT DB");
  // Only the last URL part counts: a wmi-script part followed by any other part gives nothing.
  std::shared_ptr<const asseturl::AssetURL> last = rdi.URL ? rdi.URL->LastPart() : nullptr;
  const auto* wmi = dynamic_cast<const wmiurl::URL*>(last.get());
  // Skipping is not an error: a missing URL, a last part that is not a wmi URL, or an empty engine
  // gives Ok and no database item.
  if (wmi == nullptr || wmi->DBEngine.empty()) return Ok();
  log.Info("Extracting features for DB", "engine", wmi->DBEngine);
  // A view over the raw bytes, without copying; it is used only within this call.
  std::string_view data(reinterpret_cast<const char*>(rdi.Data.data()), rdi.Data.size());
  Result<dataitem::FeatureOrErrorMap> features =
      dbExtractFeatures(data, wmi->DBEngine, wmi->DBManualUniqueID, log);
  if (!features) return features.error();
  Result<dataitem::ParsedDataItemPtr> pdi =
      dataitem::NewParsedDataItem(rdi, dataitem::kPDTDatabase, std::move(*features));
  if (!pdi) return pdi.error();
  result.AddPDI(std::move(*pdi));
  return Ok();
}

void RegisterDB() {
  // Builds the table before registration, so concurrent extractions later only read it.
  InitDBTables();
  RegisterFeatureExtractor(dataitem::kGuestWindows, guestwindows::kDatabase, DBExtractor);
}

}  // namespace kavet::featureextractors::powershell
