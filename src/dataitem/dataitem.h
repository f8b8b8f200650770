// The records that carry collected data through the system: a `RawDataItem` is one payload a
// collector brought back, a `ParsedDataItem` one thing extraction found in it, with its features;
// relations link raw items to raw items and parsed items to parsed items (source = parent).
// Also the vocabulary of raw, parsed and asset types and the tables that derive a parsed item's
// asset type. Records carry no locks: one task builds a record, then it is only read.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "dataitem/feature_or_error.h"
#include "fitassessment/features/getter.h"
#include "shared/assets/url/asseturl.h"
#include "sorvicontracts/types.h"

namespace kavet::dataitem {

using sorvicontracts::AssetType;
using sorvicontracts::ParsedDataType;
using sorvicontracts::RawDataType;
using RawDataItemRelationType = std::string;
using ParsedDataItemRelationType = std::string;

using URLPtr = std::shared_ptr<const asseturl::MultiPartURL>;

// Raw data types.
inline constexpr std::string_view kGuestLinux = "GuestLinux";
inline constexpr std::string_view kGuestWindows = "GuestWindows";
inline constexpr std::string_view kRemoteWMI = "RemoteWMI";
inline constexpr std::string_view kVSphereVMData = "VSphereVMData";
inline constexpr std::string_view kHostInfo = "HostInfo";
inline constexpr std::string_view kVCenterInfo = "VCenterInfo";
inline constexpr std::string_view kRVTools = "RVTools";
inline constexpr std::string_view kHVXVM = "HVXVM";
inline constexpr std::string_view kLDSTVM = "LDSTVM";
inline constexpr std::string_view kAWSVM = "AWSVM";
inline constexpr std::string_view kRDSDatabase = "RDSDatabase";
inline constexpr std::string_view kAzureVM = "AzureVM";
inline constexpr std::string_view kGenericAsset = "GenericAsset";

// Parsed data types (extractor sub-types).
inline constexpr std::string_view kPDTVM = "VM";
inline constexpr std::string_view kPDTDatabase = "Database";
inline constexpr std::string_view kPDTTomcatServer = "TomcatServer";
inline constexpr std::string_view kPDTTomcatApplication = "TomcatApplication";
inline constexpr std::string_view kPDTInstalledSoftware = "InstalledSoftware";
inline constexpr std::string_view kPDTApacheServer = "ApacheServer";
inline constexpr std::string_view kPDTApacheVirtualHost = "ApacheVirtualHost";
inline constexpr std::string_view kPDTWordPressSite = "WordPressSite";
inline constexpr std::string_view kPDTJBossServer = "JBossServer";
inline constexpr std::string_view kPDTJBossApplication = "JBossApplication";
inline constexpr std::string_view kPDTWebSphereAppServer = "WebSphereAppServer";
inline constexpr std::string_view kPDTIISSite = "IISSite";
inline constexpr std::string_view kPDTIISApp = "IISApp";
inline constexpr std::string_view kPDTVCenter = "VCenter";
inline constexpr std::string_view kPDTESX = "ESX";

// Asset types.
inline constexpr std::string_view kAssetVCenter = "VCenter";
inline constexpr std::string_view kAssetESX = "ESX";
inline constexpr std::string_view kAssetVM = "VM";
inline constexpr std::string_view kAssetDatabase = "Database";
inline constexpr std::string_view kAssetTomcatServer = "TomcatServer";
inline constexpr std::string_view kAssetTomcatApp = "TomcatApp";
inline constexpr std::string_view kAssetIISSite = "IISSite";
inline constexpr std::string_view kAssetIISApp = "IISApp";
inline constexpr std::string_view kAssetInstalledSoftware = "InstalledSoftware";
inline constexpr std::string_view kAssetApacheServer = "ApacheServer";
inline constexpr std::string_view kAssetApacheVirtualHost = "ApacheVirtualHost";
inline constexpr std::string_view kAssetWordPressSite = "WordPressSite";
inline constexpr std::string_view kAssetJBossServer = "JBossServer";
inline constexpr std::string_view kAssetJBossApp = "JBossApp";
inline constexpr std::string_view kAssetWebSphereAppServer = "WebSphereAppServer";
inline constexpr std::string_view kAssetGenericAsset = "GenericAsset";

// Relation types (parent asset type, "Of", child asset type); shared by both relation kinds.
inline constexpr std::string_view kVCenterOfVM = "VCenterOfVM";
inline constexpr std::string_view kVCenterOfESX = "VCenterOfESX";
inline constexpr std::string_view kESXOfVM = "ESXOfVM";
inline constexpr std::string_view kVMOfTomcatServer = "VMOfTomcatServer";
inline constexpr std::string_view kVMOfIISSite = "VMOfIISSite";
inline constexpr std::string_view kVMOfInstalledSoftware = "VMOfInstalledSoftware";
inline constexpr std::string_view kVMOfApacheServer = "VMOfApacheServer";
inline constexpr std::string_view kVMOfJBossServer = "VMOfJBossServer";
inline constexpr std::string_view kVMOfWebSphereAppServer = "VMOfWebSphereAppServer";
inline constexpr std::string_view kTomcatServerOfTomcatApp = "TomcatServerOfTomcatApp";
inline constexpr std::string_view kIISSiteOfIISApp = "IISSiteOfIISApp";
inline constexpr std::string_view kApacheServerOfApacheVirtualHost =
    "ApacheServerOfApacheVirtualHost";
inline constexpr std::string_view kApacheVirtualHostOfWordPressSite =
    "ApacheVirtualHostOfWordPressSite";
inline constexpr std::string_view kJBossServerOfJBossApp = "JBossServerOfJBossApp";

struct RawDataItem {
  std::string ID;
  URLPtr URL;  // may be empty
  std::string Type;  // a RawDataType
  bool IsDummy = false;
  Bytes Data;

  const URLPtr& GetURL() const { return URL; }
  const std::string& GetType() const { return Type; }
  // "RawDataItem< Type=%s, ID=%s[, URL=%s], %d bytes of data >".
  std::string String() const;
  // String, ":\n", then the payload re-indented as JSON (unchanged when it is not JSON).
  std::string Dump() const;
};

using RawDataItemPtr = std::shared_ptr<RawDataItem>;

class ParsedDataItem : public features::FeatureGetter {
 public:
  std::string ID;
  std::string RawDataItemID;
  URLPtr URL;
  std::string OriginalRawDataType;  // a RawDataType
  std::string ParsedDataType;       // may be empty
  std::string AssetType;            // derived by NewParsedDataItem
  FeatureOrErrorMap Features;

  const URLPtr& GetURL() const { return URL; }
  // The raw type, or "raw/sub" when a sub-type is set.
  std::string GetType() const;
  // "AvailableRawDataTypes" always gives [OriginalRawDataType] with confidence 5; otherwise the
  // map's entry (ErrorFeatureDataMissing when there is none).
  Result<features::FeaturePtr> Get(const Context& ctx, std::string_view id) const override;
  std::vector<features::FeatureID> FeatureIDs() const override;
  // "ParsedDataItem< Type=%s, URL=%s, %d features >".
  std::string String() const;
  // String, ":\n", and one "\t<id>: <error or value>\n" line per entry.
  std::string Dump() const;

  // The JSON form of the record; feature entries are written (and read back) as empty objects.
  Result<Bytes> MarshalBinary() const;
  Status UnmarshalBinary(std::span<const uint8_t> data);
};

using ParsedDataItemPtr = std::shared_ptr<ParsedDataItem>;

struct RawDataItemRelation {
  RawDataItemPtr Source;  // the parent
  RawDataItemPtr Target;  // the child
  RawDataItemRelationType Type;
};

struct ParsedDataItemRelation {
  ParsedDataItemPtr Source;
  ParsedDataItemPtr Target;
  ParsedDataItemRelationType Type;
};

// A raw item with a new UUID, the given URL, type and payload, not a dummy.
RawDataItemPtr NewRawDataItem(URLPtr url, std::string_view type, Bytes data);

// A parsed item of `rdi` with a new UUID; the asset type comes from the tables. Errors:
// "unrecognized rawDataType: %s", "unrecognized parsedDataType: %s".
Result<ParsedDataItemPtr> NewParsedDataItem(const RawDataItem& rdi, std::string_view pdt,
                                            FeatureOrErrorMap features);

// The asset type of a parsed item of raw type `rdt` and sub-type `pdt` (same errors).
Result<AssetType> AssetTypeOf(std::string_view rdt, std::string_view pdt);

ParsedDataItemRelation NewParsedDataItemRelation(ParsedDataItemPtr source, ParsedDataItemPtr target,
                                                 std::string_view type);
RawDataItemRelation NewRawDataItemRelation(RawDataItemPtr source, RawDataItemPtr target,
                                           std::string_view type);

}  // namespace kavet::dataitem
