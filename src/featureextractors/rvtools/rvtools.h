// The RVTools workbook import: one "RVTools" raw item (an xlsx inventory export) becomes VM, ESX
// and VCenter items with features and per-row relations, driven by one table of sheets, key
// columns, feature columns and processors. A collection feature (NICs, IPAddresses, Disks,
// MediaDevices) skips a failing row and keeps the rows already read; its error is stored only
// when no row of the item succeeded. Tables are filled once at start-up, then only read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dataitem/dataitem.h"
#include "featureextractors/featureextractors.h"
#include "fitassessment/features/feature.h"

namespace kavet::xlsx {
class Workbook;
}

namespace kavet::featureextractors::rvtools {

inline constexpr std::string_view kExtractorName = "extractor";

struct sheetInfo {
  std::string Name;
  dataitem::ParsedDataType RowDataType;
  std::string HeaderColumn;
  std::map<dataitem::ParsedDataType, std::string> ForeignKeyColumns;
  // "{vInfo VM VM UUID map[ESX:Host VCenter:VI SDK UUID]}".
  std::string String() const;
};

struct featureExtractor;

// (cells in ColumnNames order, the target item's current feature or null, the entry).
using processorFunc = std::function<Result<features::FeaturePtr>(
    const std::vector<std::string>&, const features::FeaturePtr&, const featureExtractor&)>;

struct featureExtractor {
  features::FeatureID FeatureID;
  processorFunc Process;
  std::string SheetName;
  std::vector<std::string> ColumnNames;
  features::ConfidenceScore Confidence = 0;
  bool AllowEmpty = false;
  dataitem::ParsedDataType ForeignDataType;  // empty: the row's own type
  bool Collection = false;  // built over all rows of the item; a failing row is skipped
};

struct sheetAndExtractors {
  sheetInfo Sheet;
  std::vector<featureExtractor> Extractors;
};

// Fills the tables once; later calls do nothing. Safe from any thread.
void InitTables();
// The nine sheets in reading order, each with its features in application order.
const std::vector<sheetAndExtractors>& featureExtractors();
// Normalised controller text -> interface type.
const std::map<std::string, std::string, std::less<>>& diskControllersMapping();

// The header row of `sheet`: each trimmed header text up to the first empty cell mapped to its
// 0-based column (a repeated text keeps the later column). "no headers for sheet: %s" when the
// first row has no cells.
Result<std::map<std::string, int64_t, std::less<>>> SheetHeadersMap(const xlsx::Workbook& wb,
                                                                    std::string_view sheet);

// Every "," removed, then an optional sign and decimal digits as a 64-bit integer.
Result<int64_t> convertToInt(std::string_view text);

// The processors, for the tests' tables.
Result<features::FeaturePtr> nicsProcessor(const std::vector<std::string>& values,
                                           const features::FeaturePtr& current,
                                           const featureExtractor& fe);
Result<features::FeaturePtr> ipAddressProcessor(const std::vector<std::string>& values,
                                                const features::FeaturePtr& current,
                                                const featureExtractor& fe);
Result<features::FeaturePtr> disksProcessor(const std::vector<std::string>& values,
                                            const features::FeaturePtr& current,
                                            const featureExtractor& fe);
Result<features::FeaturePtr> versionProcessor(const std::vector<std::string>& values,
                                              const features::FeaturePtr& current,
                                              const featureExtractor& fe);
Result<features::FeaturePtr> dirnameProcessor(const std::vector<std::string>& values,
                                              const features::FeaturePtr& current,
                                              const featureExtractor& fe);

// The registered extractor: a workbook that cannot be opened is the extraction's error (nothing
// added); a sheet that fails is logged ("Error processing sheet") and the next one read.
Status extractor(const Context& ctx, const dataitem::RawDataItem& rdi, ExtractionResult& result);

// Fills the tables and registers extractor for "RVTools".
void Register();

}  // namespace kavet::featureextractors::rvtools
