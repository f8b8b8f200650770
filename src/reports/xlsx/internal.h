// The XLSX report's formatter state, row records and helpers, shared by its two source files
// and its tests. Nothing here is for other packages.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fitassessment/assess/assess.h"
#include "fitassessment/rules/rules.h"
#include "reports/types/types.h"
#include "sorvicontracts/metadata.h"
#include "util/xlsx/writer.h"

namespace kavet::xlsxreport {

// Free-text cells of data rows are cut to this many bytes.
inline constexpr size_t kCellTextLimit = 6553;
// Journey sheets are named by this many bytes of the journey's name.
inline constexpr size_t kSheetNameLimit = 30;

// `str` itself when it has at most `limit` bytes; else its NFC form cut at the start of the
// last character that begins at or before byte `limit` (invalid UTF-8 becomes U+FFFD first).
std::string truncate(std::string_view str, size_t limit);

// A column of a row record: its title and whether its values are free text that is cut.
struct column {
  std::string_view title;
  bool cut = false;
};

// One value of a data row, with its column's cut flag.
struct rowValue {
  xlsx::Cell cell;
  bool cut = false;
};

// The header row of a record type: its column titles as plain texts.
template <class Row>
std::vector<xlsx::Cell> titleNames() {
  std::vector<xlsx::Cell> out;
  out.reserve(Row::kColumns.size());
  for (const column& c : Row::kColumns) out.push_back(xlsx::Cell::Text(std::string(c.title)));
  return out;
}

// A record's values in column order (the record's texts move into them).
template <class Row>
std::vector<rowValue> values(Row row) {
  auto cells = std::move(row).cells();
  static_assert(cells.size() == Row::kColumns.size());
  std::vector<rowValue> out;
  out.reserve(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    out.push_back(rowValue{std::move(cells[i]), Row::kColumns[i].cut});
  }
  return out;
}

// The header block of "Contents".
struct metadataRows {
  std::string Title;  // only its column title is written
  std::string PreparedBy;
  std::string ReportDate;
  std::string Version;
  rules::TargetPlatform TargetPlatform;

  static constexpr std::array<column, 5> kColumns = {{
      {"Velmora Cloud Platform - Offline Assessment Report", false},
      {"Prepared by", false},
      {"Report date", false},
      {"Trevanta discovery client version", false},
      {"Analysis Scope", false},
  }};
  std::array<xlsx::Cell, 5> cells() &&;
};

struct vmAssetRow {
  sorvicontracts::AssetID AssetID;
  std::string AssetName;
  std::string AssetLongName;
  sorvicontracts::AssetType AssetType;
  std::string OSType;
  std::string OSName;
  std::string GuestToolsInstalled;
  std::string CanBeMigrated;
  std::string CanBeContainerized;

  static constexpr std::array<column, 9> kColumns = {{
      {"Asset ID", false},
      {"Asset Name", true},
      {"Asset Long Name", true},
      {"Asset Type", false},
      {"OS Type", false},
      {"OS Name", true},
      {"Guest Tools Installed", true},
      {"Can Be Migrated", true},
      {"Can Be Containerized", true},
  }};
  std::array<xlsx::Cell, 9> cells() &&;
};

struct swcAssetRow {
  sorvicontracts::AssetID VMAssetID;
  sorvicontracts::AssetID ParentAssetID;
  sorvicontracts::AssetID AssetID;
  std::string AssetName;
  sorvicontracts::AssetType AssetType;
  std::string CanBeContainerized;
  std::string Version;
  std::string Path;
  std::string IsRunning;

  static constexpr std::array<column, 9> kColumns = {{
      {"VM Asset ID", false},
      {"Parent Asset ID", false},
      {"Asset ID", false},
      {"Asset Name", true},
      {"Asset Type", false},
      {"Can Be Containerized", true},
      {"Version", true},
      {"Path", true},
      {"Running", true},
  }};
  std::array<xlsx::Cell, 9> cells() &&;
};

struct journeyRow {
  sorvicontracts::AssetID AssetID;
  std::string AssetName;
  sorvicontracts::AssetType AssetType;
  std::string JourneyName;
  std::string FitScore;

  static constexpr std::array<column, 5> kColumns = {{
      {"Asset ID", false},
      {"Asset Name", true},
      {"Asset Type", false},
      {"Journey Name", true},
      {"Fit Score", true},
  }};
  std::array<xlsx::Cell, 5> cells() &&;
};

struct journeyRulesRow {
  sorvicontracts::AssetID AssetID;
  std::string AssetName;
  sorvicontracts::AssetType AssetType;
  rules::RuleID RuleID;
  std::string RuleCategory;
  std::string TestedFeature;
  rules::Severity Severity = 0;
  std::string Summary;
  std::string Result;
  std::string Recommendation;
  std::string Evidence;
  std::string Error;

  static constexpr std::array<column, 12> kColumns = {{
      {"Asset ID", false},
      {"Asset Name", true},
      {"Asset Type", false},
      {"Rule ID", false},
      {"Rule Category", true},
      {"Tested Feature", true},
      {"Severity", false},
      {"Summary", true},
      {"Result", true},
      {"Recommendation", true},
      {"Evidence", true},
      {"Error", true},
  }};
  std::array<xlsx::Cell, 12> cells() &&;
};

// The registered styles, in registration order.
struct cellStyles {
  xlsx::StyleID heading = xlsx::kNoStyle;
  xlsx::StyleID fullBorder = xlsx::kNoStyle;
  xlsx::StyleID fullBorderHeading = xlsx::kNoStyle;
  xlsx::StyleID topBorder = xlsx::kNoStyle;
  xlsx::StyleID topRightBorder = xlsx::kNoStyle;
  xlsx::StyleID topRightBorderLargeHeading = xlsx::kNoStyle;
  xlsx::StyleID rightBorder = xlsx::kNoStyle;
  xlsx::StyleID bottomBorder = xlsx::kNoStyle;
  xlsx::StyleID bottomRightBorder = xlsx::kNoStyle;
  xlsx::StyleID hyperlink = xlsx::kNoStyle;
  xlsx::StyleID rightBorderHyperlink = xlsx::kNoStyle;
  xlsx::StyleID bottomRightBorderHyperlink = xlsx::kNoStyle;
};

// The next free row of the three asset sheets.
struct rowIndices {
  int64_t vm = 1;
  int64_t swc = 1;
  int64_t journey = 1;
};

// Shared row writing.
Result<xlsx::SheetWriter*> createSheetWithHeader(xlsx::WorkbookWriter& f, std::string_view name,
                                           const std::vector<xlsx::Cell>& columns,
                                           xlsx::StyleID styleID);
Status mergeAndSetRow(xlsx::SheetWriter& sw, std::string_view startColumn, int64_t startRow,
                      std::string_view endColumn, int64_t endRow,
                      const std::vector<xlsx::Cell>& values,
                      const xlsx::RowOptions* rowOpts = nullptr);
Status safeSetRow(xlsx::SheetWriter& sw, std::string_view cell, std::vector<rowValue> values);

// The HYPERLINK formula of a target and a link text, each with its double quotes doubled.
std::string hyperlinkFormula(std::string_view target, std::string_view text);

// Grouping of the assessments by the VM they run on.
struct childAssetAssessment {
  sorvicontracts::AssetID id;
  std::shared_ptr<assess::Assessment> assessment;
};
struct assessmentsByVM {
  sorvicontracts::AssetID vmID;
  std::shared_ptr<assess::Assessment> vmAssessment;
  std::vector<childAssetAssessment> childAssets;
};
std::vector<assessmentsByVM> vmsIDsToAssessments(const assess::Assessments& assessments);
void sortByParentIDs(std::vector<assessmentsByVM>& groups);

// Per-type details of an application component.
struct softwareComponent {
  std::optional<std::string> Version;  // absent: "N/A"
  std::optional<bool> IsRunning;       // absent: empty cell
  std::string Path;
};

class softwareComponentsVisitor final : public sorvicontracts::MetadataVisitor {
 public:
  softwareComponent swcData;

  void VisitApacheServer(const sorvicontracts::ApacheServerMetadata& m) override;
  void VisitApacheVirtualHost(const sorvicontracts::ApacheVirtualHostMetadata& m) override;
  void VisitESX(const sorvicontracts::ESXMetadata& m) override;
  void VisitIISApp(const sorvicontracts::IISAppMetadata& m) override;
  void VisitIISSite(const sorvicontracts::IISSiteMetadata& m) override;
  void VisitInstalledSoftware(const sorvicontracts::InstalledSoftwareMetadata& m) override;
  void VisitJBossApp(const sorvicontracts::JBossAppMetadata& m) override;
  void VisitJBossServer(const sorvicontracts::JBossServerMetadata& m) override;
  void VisitTomcatApp(const sorvicontracts::TomcatAppMetadata& m) override;
  void VisitTomcatServer(const sorvicontracts::TomcatServerMetadata& m) override;
  void VisitVCenter(const sorvicontracts::VCMetadata& m) override;
  void VisitVM(const sorvicontracts::VMMetadata& m) override;
  void VisitWebSphereAppServer(const sorvicontracts::WebSphereAppServerMetadata& m) override;
  void VisitWordPressSite(const sorvicontracts::WordPressSiteMetadata& m) override;
};

vmAssetRow vmAssetData(const sorvicontracts::VMMetadata& vm, const assess::JourneyScores& journeys,
                       const sorvicontracts::AssetID& assetID);
swcAssetRow swcAssetData(const sorvicontracts::Metadata& metadata,
                         const assess::JourneyScores& journeys,
                         const sorvicontracts::AssetID& assetID,
                         const sorvicontracts::AssetID& parentAssetID,
                         const softwareComponent& swc, const sorvicontracts::AssetID& vmID);

// The state of one Format call.
class xlsxFormatter {
 public:
  xlsxFormatter(const assess::Assessments& assessments, const rules::Map& rm,
                const types::Options& opts, xlsx::WorkbookWriter::Options workbookOptions);

  Status createReport(const Context& ctx, types::Writer& w);

  // The "Contents" sheet.
  Status createCellStyles();
  Status populateContentsSheet();
  Status setContentsSheetFormatting(xlsx::SheetWriter& sw);
  Result<int64_t> populateContentsMetadataHeader(xlsx::SheetWriter& sw);
  Result<int64_t> populateContentsWelcomeText(xlsx::SheetWriter& sw, int64_t startRow);
  Status populateContentsTable();

  // The asset and journey sheets.
  Status populateAssetsAndJourneysSheets(const Context& ctx);
  Status populateVMDataAndJourneys(const Context& ctx, xlsx::SheetWriter& assetsSW,
                                   xlsx::SheetWriter& journeysSW, const assess::Assessment& assessment,
                                   const sorvicontracts::AssetID& assetID);
  Status populateSWCDataAndJourneys(const Context& ctx, xlsx::SheetWriter& assetsSW,
                                    xlsx::SheetWriter& journeysSW, const assess::Assessment& assessment,
                                    const sorvicontracts::AssetID& assetID,
                                    const sorvicontracts::AssetID& vmID);
  Status populateData(xlsx::SheetWriter& assetsSW, int64_t& rowNum, std::vector<rowValue> assetRow,
                      const sorvicontracts::Metadata& metadata);
  Status populateJourneys(const Context& ctx, xlsx::SheetWriter& journeysSW,
                          const sorvicontracts::Metadata& metadata,
                          const assess::Assessment& assessment,
                          const assess::JourneyScores& journeys,
                          const sorvicontracts::AssetID& assetID);
  Status writeJourneysForAsset(const Context& ctx, xlsx::SheetWriter& journeysSW,
                               const assess::Assessment& assessment,
                               const sorvicontracts::Metadata& metadata,
                               const assess::JourneyScores& scores,
                               const sorvicontracts::AssetID& assetID);
  Status writeRulesForAsset(const Context& ctx, const assess::JourneyResults* jr,
                            const sorvicontracts::Metadata& metadata,
                            const assess::JourneyScore& journey,
                            const sorvicontracts::AssetID& assetID);
  Result<xlsx::SheetWriter*> journeySheet(const std::string& journeyName);

  const assess::Assessments& assessments;
  const rules::Map& rm;
  const types::Options& opts;
  rowIndices currentRows;
  std::map<int, int64_t> currentRulesSheetRow;  // journey sheet ID to its next free row
  int64_t contentsTableStartRow = 0;
  std::map<std::string, xlsx::SheetWriter*> streamWriters;
  std::map<std::string, std::string> actualToOriginalSheetNames;
  cellStyles styles;
  std::unique_ptr<xlsx::WorkbookWriter> file;

 private:
  xlsx::WorkbookWriter::Options workbookOptions_;
  std::map<std::string, std::string> contentsTableNamesToDescriptions_;
};

// The sheet descriptions of the table of contents, keyed by the name a sheet stands for.
std::map<std::string, std::string> contentsTableNamesToDescriptions();

}  // namespace kavet::xlsxreport
