// The database extractor of "GuestWindows" items: a machine collected as a database host (the
// last part of its asset URL is a "wmi-script" URL that names an engine) gives one "Database"
// item from the same collection archive: platform, engine, name and identifiers, the SQL Server
// version and edition, the host's disk space, cores, memory and network cards. Other items give
// nothing. The service's own URLs never carry an engine, and stored URLs drop it, so only an
// item handed over in memory with one (the developer driver's extract and store-rdi) reaches
// the table. Build the table with InitDBTables at start-up; afterwards safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dataitem/dataitem.h"
#include "dataitem/feature_or_error.h"
#include "featureextractors/featureextractors.h"
#include "featureextractors/powershell/archive.h"
#include "fitassessment/features/feature.h"
#include "logging/applogger/applogger.h"

namespace kavet::featureextractors::powershell {

// The provider of one database feature: engine text, manual unique ID, archive, logger.
using dbFeatureProviderFunc = std::function<Result<features::FeaturePtr>(
    std::string_view engine, std::string_view manualUniqueID, const archive& files,
    const applogger::Logger& log)>;
using DBDispatchTableMap = std::map<features::FeatureID, dbFeatureProviderFunc, std::less<>>;

// Fills DBdispatchTable (12 rows). Runs once; later calls do nothing.
void InitDBTables();
const DBDispatchTableMap& DBdispatchTable();

// The registered extractor ("DBExtractor", the first of "GuestWindows").
Status DBExtractor(const Context& ctx, const dataitem::RawDataItem& rdi, ExtractionResult& result);

// Parses the archive and runs every row; a provider's failure stays under its ID.
Result<dataitem::FeatureOrErrorMap> dbExtractFeatures(std::string_view data,
                                                      std::string_view engine,
                                                      std::string_view manualUniqueID,
                                                      const applogger::Logger& log);

// One SQL Server instance of the host.
struct sqlServersDetails {
  std::string Edition;
  std::string Version;
};
// The uninstall rows (uninstall.csv, then uninstall_wow64.csv) whose InstanceId has a licence.
Result<std::vector<sqlServersDetails>> sqlServers(const archive& files,
                                                  const applogger::Logger& log);
// The summed capacity and free space, in bytes, of the machine's partitions.
Result<std::pair<int64_t, int64_t>> totalStorageSizes(const archive& files,
                                                      const applogger::Logger& log);

// Fills the table and registers DBExtractor for "GuestWindows".
void RegisterDB();

}  // namespace kavet::featureextractors::powershell
