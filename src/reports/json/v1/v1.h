// The JSON report document, schema version 1: report metadata and, per asset, its identity, the
// attributes of its asset type and, per journey, the fit score, every rule outcome and the
// insights. Format builds the whole document in memory and writes it in one piece, so a failure
// writes nothing. The attribute table is built once and only read; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "fitassessment/features/types.h"
#include "reports/types/types.h"
#include "reports/utils/utils.h"

namespace kavet::jsonreport::v1 {

using FitScore = uint8_t;
using ConfidenceScore = uint32_t;
using RuleEvalResult = std::string;  // "Pass", "Fail", "Error"
using OSType = std::string;

struct RuleResult {
  std::string Rule;
  RuleEvalResult Result;
  std::string Evidence;  // the evidence lines joined by "\n"
  std::string Errors;
};
KAVET_JSON_FIELDS(RuleResult, (Rule, "rule"), (Result, "result"), (Evidence, "evidence"),
                  (Errors, "errors,omitempty"))

struct JourneyResults {
  std::string Journey;
  std::optional<FitScore> JourneyFitScore;  // absent for InsufficientData
  ConfidenceScore Confidence = 0;           // 100 with a fit score, else 0
  std::optional<std::vector<RuleResult>> Results = std::vector<RuleResult>();
  std::vector<std::string> Insights;
};
KAVET_JSON_FIELDS(JourneyResults, (Journey, "journey"),
                  (JourneyFitScore, "journeyFitScore,omitempty"), (Confidence, "confidence"),
                  (Results, "results"), (Insights, "insights,omitempty"))

// The attribute record of one asset type. Each record names its own type as the program
// prints it ("*json.VMAssetAttributes") and encodes with the report's JSON settings.
class AttributesRecord {
 public:
  virtual ~AttributesRecord() = default;
  virtual std::string TypeName() const = 0;
  virtual Result<std::string> Encode() const = 0;
  virtual Status Decode(std::string_view json) = 0;
};

template <class T>
class AttributesRecordOf : public AttributesRecord {
 public:
  std::string TypeName() const override { return std::string("*json.") + T::kRecordName; }
  Result<std::string> Encode() const override { return ToJSON(static_cast<const T&>(*this)); }
  Status Decode(std::string_view json) override {
    return FromJSON(json, static_cast<T&>(*this));
  }
};

struct VMAssetAttributes final : AttributesRecordOf<VMAssetAttributes> {
  static constexpr const char* kRecordName = "VMAssetAttributes";
  v1::OSType OSType;
  std::string OSFriendlyName;
  std::vector<std::string> ListeningPorts;
  std::vector<std::string> DiskMounts;
  std::optional<bool> GuestToolsInstalled;
  std::string Platform;
};
KAVET_JSON_FIELDS(VMAssetAttributes, (OSType, "osType"), (OSFriendlyName, "osFriendlyName"),
                  (ListeningPorts, "listeningPorts,omitempty"),
                  (DiskMounts, "diskMounts,omitempty"),
                  (GuestToolsInstalled, "guestToolsInstalled,omitempty"),
                  (Platform, "platform,omitempty"))

// The records that hold only a version.
#define KAVET_VERSION_ATTRIBUTES(Name)                                  \
  struct Name final : AttributesRecordOf<Name> {                       \
    static constexpr const char* kRecordName = #Name;                  \
    features::VersionRef Version;                                      \
  };                                                                   \
  KAVET_JSON_FIELDS(Name, (Version, "version"))
KAVET_VERSION_ATTRIBUTES(VCenterAssetAttributes)
KAVET_VERSION_ATTRIBUTES(ESXAssetAttributes)
KAVET_VERSION_ATTRIBUTES(TomcatServerAssetAttributes)
KAVET_VERSION_ATTRIBUTES(ApacheServerAssetAttributes)
KAVET_VERSION_ATTRIBUTES(WordPressSiteAssetAttributes)
KAVET_VERSION_ATTRIBUTES(WebSphereAppServerAssetAttributes)
#undef KAVET_VERSION_ATTRIBUTES

// The records without fields, written as {}.
#define KAVET_EMPTY_ATTRIBUTES(Name)                                    \
  struct Name final : AttributesRecordOf<Name> {                       \
    static constexpr const char* kRecordName = #Name;                  \
  };                                                                   \
  KAVET_JSON_FIELDS(Name)
KAVET_EMPTY_ATTRIBUTES(TomcatAppAssetAttributes)
KAVET_EMPTY_ATTRIBUTES(IISSiteAssetAttributes)
KAVET_EMPTY_ATTRIBUTES(IISAppAssetAttributes)
KAVET_EMPTY_ATTRIBUTES(ApacheVirtualHostAssetAttributes)
KAVET_EMPTY_ATTRIBUTES(JBossAppAssetAttributes)
#undef KAVET_EMPTY_ATTRIBUTES

struct InstalledSoftwareAssetAttributes final : AttributesRecordOf<InstalledSoftwareAssetAttributes> {
  static constexpr const char* kRecordName = "InstalledSoftwareAssetAttributes";
  features::VersionRef Version;
  std::string InstallPath;
  bool IsRunning = false;
};
KAVET_JSON_FIELDS(InstalledSoftwareAssetAttributes, (Version, "version"),
                  (InstallPath, "installPath"), (IsRunning, "isRunning"))

struct JBossServerAssetAttributes final : AttributesRecordOf<JBossServerAssetAttributes> {
  static constexpr const char* kRecordName = "JBossServerAssetAttributes";
  features::VersionRef Version;
  std::string Bind;
};
KAVET_JSON_FIELDS(JBossServerAssetAttributes, (Version, "version"), (Bind, "bind"))

struct AssetInformation {
  std::string AssetInternalID;
  std::string AssetExternalID;
  std::string AssetShortName;
  std::string AssetLongName;
  std::string AssetExternalURL;
  std::string AssetType;
  std::string ParentAssetInternalID;
  RawJSON RawAssetAttributes;
  std::vector<JourneyResults> Journeys;

  // A new record of the asset type's attribute type, decoded from RawAssetAttributes. Errors:
  // "unsupported asset type %q", or the decoding error.
  Result<std::unique_ptr<AttributesRecord>> AssetAttributes() const;
  // Encodes `attributes` into RawAssetAttributes; it must be of the asset type's record type.
  // Errors: "unsupported asset type %q", "expected attributes to be of type %s but was of type
  // %s", or the encoding error; RawAssetAttributes is then left as it was.
  Status SetAssetAttributes(const AttributesRecord& attributes);
};
KAVET_JSON_FIELDS(AssetInformation, (AssetInternalID, "assetInternalID"),
                  (AssetExternalID, "assetExternalID,omitempty"),
                  (AssetShortName, "assetShortName"), (AssetLongName, "assetLongName,omitempty"),
                  (AssetExternalURL, "assetExternalURL,omitempty"), (AssetType, "assetType"),
                  (ParentAssetInternalID, "parentAssetInternalID,omitempty"),
                  (RawAssetAttributes, "assetAttributes,omitempty"),
                  (Journeys, "journeys,omitempty"))

struct AssessmentInformation {
  std::string PreparedBy;
  Time AssessmentDate;
  std::string ToolVersion;
};
KAVET_JSON_FIELDS(AssessmentInformation, (PreparedBy, "preparedBy,omitempty"),
                  (AssessmentDate, "assessmentDate"), (ToolVersion, "toolVersion,omitempty"))

struct Report {
  int SchemaVersion = 1;
  v1::AssessmentInformation AssessmentInformation;
  std::optional<std::vector<AssetInformation>> Assets = std::vector<AssetInformation>();
};
KAVET_JSON_FIELDS(Report, (SchemaVersion, "schemaVersion"),
                  (AssessmentInformation, "assessmentInformation"), (Assets, "assets"))

// The asset types that have an attribute record (14; "Database" and "GenericAsset" have none).
std::vector<std::string> AttributeAssetTypes();

// The document of the assessments; the first asset error ends it.
Result<Report> toReport(const assess::Assessments& assessments, const rules::Map& ruleMap,
                        const utils::ReportMetadata& metadata);

// Writes the document with one line feed after it, asset by asset as they are built, so that
// only one asset's part is held at a time; "encoding JSON: %v" when it cannot be encoded or
// written. The invariant errors of the assessments are found before anything is written; a
// write failure leaves what was written before it.
Status Format(const assess::Assessments& assessments, const rules::Map& ruleMap,
              types::Writer& out, const utils::ReportMetadata& metadata);

// The same bytes, built whole in memory and written in one piece; nothing is written on any
// error. The reference that the streamed form is checked against.
Status FormatWholeText(const assess::Assessments& assessments, const rules::Map& ruleMap,
                       types::Writer& out, const utils::ReportMetadata& metadata);

}  // namespace kavet::jsonreport::v1
