// The Linux database extractor: a machine collected as a database host (its SSH URL names the
// engine) gives one "Database" item from the same collection archive: engine, platform, name
// and identifiers, disk space, processors, memory and network cards. Machines collected without
// an engine give nothing. The dispatch table is built on first use and only read afterwards;
// everything here is safe from any thread.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "dataitem/dataitem.h"
#include "dataitem/feature_or_error.h"
#include "featureextractors/bash/extractor.h"
#include "featureextractors/featureextractors.h"
#include "logging/applogger/applogger.h"

namespace kavet::featureextractors::bash {

// Feature ID to provider, 10 entries. The engine and the manual identifier come from two
// synthetic artifacts ("DatabaseEngine", "DatabaseManualUniqueID") that hold the URL's texts.
const DispatchTableMap& DatabaseDispatchTable();

// The registered extractor ("DatabaseFeatureExtractor" of "GuestLinux"): adds one "Database"
// item when the raw item's last URL part is an SSH URL with an engine; otherwise logs the skip
// and adds nothing. Fails only with the archive reader's error.
Status DatabaseFeatureExtractor(const Context& ctx, const dataitem::RawDataItem& rdi,
                                ExtractionResult& result);

// Parses the archive, adds the two synthetic artifacts and runs every provider of the table; a
// provider's failure stays under its ID.
Result<dataitem::FeatureOrErrorMap> ExtractDatabaseFeatures(std::string_view engine,
                                                            std::string_view manualUniqueID,
                                                            std::string_view data,
                                                            const applogger::Logger& log);

// The same over an already parsed archive, which stays unchanged.
dataitem::FeatureOrErrorMap databaseFeatures(std::string_view engine,
                                             std::string_view manualUniqueID,
                                             const ArtifactsCollection& parsed,
                                             const applogger::Logger& log);

// The providers of the database's own features.
Result<FeaturePtr> databasePlatform(const ArtifactsCollection& artifacts,
                                    const applogger::Logger& log);
Result<FeaturePtr> dbEngine(const ArtifactsCollection& artifacts, const applogger::Logger& log);
Result<FeaturePtr> dbName(const ArtifactsCollection& artifacts, const applogger::Logger& log);
Result<FeaturePtr> dbGeneratedID(const ArtifactsCollection& artifacts,
                                 const applogger::Logger& log);
Result<FeaturePtr> dbManualUniqueID(const ArtifactsCollection& artifacts,
                                    const applogger::Logger& log);
Result<FeaturePtr> dbDiskAllocatedBytes(const ArtifactsCollection& artifacts,
                                        const applogger::Logger& log);
Result<FeaturePtr> dbDiskFreeBytes(const ArtifactsCollection& artifacts,
                                   const applogger::Logger& log);

}  // namespace kavet::featureextractors::bash
