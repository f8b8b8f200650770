// Asset metadata: one record per asset type, built by asset correlation and assessment and read
// by reports and usage analytics, which branch on the kind through MetadataVisitor. Every
// record starts with GenericMetadata (its "ParentAssetIDField" sits among the record's own JSON
// keys). Plain values; safe to share once built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/types.h"
#include "sorvicontracts/types.h"

namespace kavet::sorvicontracts {

// Declared ahead because Metadata::Accept takes a visitor before the visitor's operations can name
// the record types.
class MetadataVisitor;

// Base of every asset record. Callers hold records through it and branch on the kind either with
// Accept or by reading the kind, display name and parent ID through the virtual accessors.
class Metadata {
 public:
  // Virtual so that a record owned through a Metadata pointer, such as the tests'
  // unique_ptr<Metadata>, is destroyed as its full type.
  virtual ~Metadata() = default;
  // Calls the one visitor operation for this record's kind.
  virtual void Accept(MetadataVisitor& visitor) const = 0;
  // The kind as text. Each record returns a fixed literal, which the tests expect to be listed in
  // AssessableTypes and to match its visit operation's name.
  virtual sorvicontracts::AssetType AssetType() const = 0;
  // Most records return one of their own fields. ApacheVirtualHost combines two, and WordPressSite
  // always returns an empty string.
  virtual std::string DisplayName() const = 0;
  // Each record returns its GenericMetadata::ParentAssetIDField unchanged.
  virtual AssetID ParentAssetID() const = 0;
};

struct GenericMetadata {
  AssetID ParentAssetIDField;  // the containing asset; empty for a top-level one
};
// No key is given here, so the JSON key is the member name "ParentAssetIDField" itself, unlike the
// camelCase keys the records use.
KAVET_JSON_FIELDS(GenericMetadata, ParentAssetIDField)

// Sub-records of VMMetadata.
struct OSMetadata {
  std::string Name;
  features::OSFamily Family;
  features::VersionRef Version;
  features::ConnectionsCollection NetworkConnections;
  features::Mounts Mounts;
};
// An unset Version, NetworkConnections or Mounts encodes as null, as the VM key test expects.
KAVET_JSON_FIELDS(OSMetadata, (Name, "name"), (Family, "family"), (Version, "version"),
                  (NetworkConnections, "networkConnections"), (Mounts, "mounts"))

struct VSphereMetadata {
  std::string MORef;
  features::VersionRef VCVersion;
  features::VersionRef ESXVersion;
  std::string VSphereStoragePath;
  std::string FullPath;
  std::string VCUUID;
  bool GuestToolsInstalled = false;
  features::IPAddressesCollection IPAddresses;  // left out of the JSON when empty
  std::string VCHost;
};
// Its own JSON hooks: "ipAddresses" is left out when the collection is empty.
void EncodeJSON(JsonWriter& w, const VSphereMetadata& m);
// Pairs with EncodeJSON above. Both convert through the stored form in metadata.cpp rather than a
// field list.
Status DecodeJSON(JsonReader& r, VSphereMetadata& m);

struct HVXMetadata {
  std::string InventoryPath;
};
KAVET_JSON_FIELDS(HVXMetadata, (InventoryPath, "inventoryPath"))

struct AWSMetadata {
  std::string AccountID;
  std::string Region;
};
KAVET_JSON_FIELDS(AWSMetadata, (AccountID, "accountID"), (Region, "region"))

struct VMResources {
  int32_t CPUCount = 0;
  int32_t RAMSizeMiB = 0;
  // 64-bit because byte counts pass 2^31. The test's 107374182400 (100 × 1073741824, i.e. 100 GiB)
  // needs more than 32 bits.
  int64_t TotalStorageBytes = 0;
};
// No keys are given, so these encode under their member names, e.g. "CPUCount", not in camelCase.
KAVET_JSON_FIELDS(VMResources, CPUCount, RAMSizeMiB, TotalStorageBytes)

struct VMCollectionMetadata {
  bool HasInventoryData = false;
  bool HasGuestData = false;
};
KAVET_JSON_FIELDS(VMCollectionMetadata, (HasInventoryData, "hasInventoryData"),
                  (HasGuestData, "hasGuestData"))

// The records. Each is GenericMetadata followed by its own fields.
struct VMMetadata final : Metadata, GenericMetadata {
  std::string Name;
  OSMetadata OS;
  VSphereMetadata VSphere;
  HVXMetadata HVX;
  AWSMetadata AWS;
  // Encodes as text, e.g. "VMware" in the key test.
  features::PlatformType Platform;
  std::string PlatformVMID;
  VMResources Resources;
  VMCollectionMetadata Collection;
  // An empty optional encodes as "instanceStatus":null and decodes back to empty, as the
  // round-trip test checks.
  std::optional<features::InstanceStatusType> PowerState;

  void Accept(MetadataVisitor& visitor) const override;
  sorvicontracts::AssetType AssetType() const override { return "VM"; }
  std::string DisplayName() const override { return Name; }
  AssetID ParentAssetID() const override { return ParentAssetIDField; }
};
// KAVET_JSON_BASE writes GenericMetadata's key first, before the record's own keys. PowerState is
// stored under "instanceStatus", not its member name.
KAVET_JSON_FIELDS(VMMetadata, KAVET_JSON_BASE(GenericMetadata), (Name, "name"), (OS, "os"),
                  (VSphere, "vsphere"), (HVX, "hvx"), (AWS, "aws"), (Platform, "platform"),
                  (PlatformVMID, "platformVMID"), (Resources, "resources"),
                  (Collection, "collection"), (PowerState, "instanceStatus"))

struct VCMetadata final : Metadata, GenericMetadata {
  std::string UUID;
  features::VersionRef Version;
  std::string Host;

  void Accept(MetadataVisitor& visitor) const override;
  // The kind is "VCenter" and the visit operation is VisitVCenter, although the struct is named
  // VCMetadata.
  sorvicontracts::AssetType AssetType() const override { return "VCenter"; }
  std::string DisplayName() const override { return Host; }
  AssetID ParentAssetID() const override { return ParentAssetIDField; }
};
// Keys follow the base in declaration order. Parent "p1", UUID "u1", version "7.0" and host "vc"
// encode as {"ParentAssetIDField":"p1","uuid":"u1","version":"7.0.0","host":"vc"}.
KAVET_JSON_FIELDS(VCMetadata, KAVET_JSON_BASE(GenericMetadata), (UUID, "uuid"),
                  (Version, "version"), (Host, "host"))

struct ESXMetadata final : Metadata, GenericMetadata {
  std::string MORef;
  features::VersionRef Version;
  std::string Host;

  void Accept(MetadataVisitor& visitor) const override;
  sorvicontracts::AssetType AssetType() const override { return "ESX"; }
  std::string DisplayName() const override { return Host; }
  AssetID ParentAssetID() const override { return ParentAssetIDField; }
};
KAVET_JSON_FIELDS(ESXMetadata, KAVET_JSON_BASE(GenericMetadata), (MORef, "moRef"),
                  (Version, "version"), (Host, "host"))

struct IISSiteMetadata final : Metadata, GenericMetadata {
  std::string Name;

  void Accept(MetadataVisitor& visitor) const override;
  sorvicontracts::AssetType AssetType() const override { return "IISSite"; }
  std::string DisplayName() const override { return Name; }
  AssetID ParentAssetID() const override { return ParentAssetIDField; }
};
KAVET_JSON_FIELDS(IISSiteMetadata, KAVET_JSON_BASE(GenericMetadata), (Name, "name"))

struct IISAppMetadata final : Metadata, GenericMetadata {
  std::string Path;

  void Accept(MetadataVisitor& visitor) const override;
  sorvicontracts::AssetType AssetType() const override { return "IISApp"; }
  std::string DisplayName() const override { return Path; }
  AssetID ParentAssetID() const override { return ParentAssetIDField; }
};
KAVET_JSON_FIELDS(IISAppMetadata, KAVET_JSON_BASE(GenericMetadata), (Path, "path"))

struct TomcatServerMetadata final : Metadata, GenericMetadata {
  std::string Directory;
  features::VersionRef Version;

  void Accept(MetadataVisitor& visitor) const override;
  sorvicontracts::AssetType AssetType() const override { return "TomcatServer"; }
  std::string DisplayName() const override { return Directory; }
  AssetID ParentAssetID() const override { return ParentAssetIDField; }
  // Always a present true.
  std::optional<bool> IsRunning() const { return true; }
};
KAVET_JSON_FIELDS(TomcatServerMetadata, KAVET_JSON_BASE(GenericMetadata),
                  (Directory, "directory"), (Version, "version"))

struct TomcatAppMetadata final : Metadata, GenericMetadata {
  std::string Path;

  void Accept(MetadataVisitor& visitor) const override;
  sorvicontracts::AssetType AssetType() const override { return "TomcatApp"; }
  std::string DisplayName() const override { return Path; }
  AssetID ParentAssetID() const override { return ParentAssetIDField; }
};
KAVET_JSON_FIELDS(TomcatAppMetadata, KAVET_JSON_BASE(GenericMetadata), (Path, "path"))

struct JBossServerMetadata final : Metadata, GenericMetadata {
  std::string Directory;
  features::VersionRef Version;
  std::string Type;
  std::string Bind;

  void Accept(MetadataVisitor& visitor) const override;
  sorvicontracts::AssetType AssetType() const override { return "JBossServer"; }
  std::string DisplayName() const override { return Directory; }
  AssetID ParentAssetID() const override { return ParentAssetIDField; }
  // Like TomcatServerMetadata::IsRunning, this is a constant present true with no field behind it,
  // so it never appears in the JSON.
  std::optional<bool> IsRunning() const { return true; }
};
KAVET_JSON_FIELDS(JBossServerMetadata, KAVET_JSON_BASE(GenericMetadata),
                  (Directory, "directory"), (Version, "version"), (Type, "type"),
                  (Bind, "bind"))

struct JBossAppMetadata final : Metadata, GenericMetadata {
  std::string Path;

  void Accept(MetadataVisitor& visitor) const override;
  sorvicontracts::AssetType AssetType() const override { return "JBossApp"; }
  std::string DisplayName() const override { return Path; }
  AssetID ParentAssetID() const override { return ParentAssetIDField; }
};
KAVET_JSON_FIELDS(JBossAppMetadata, KAVET_JSON_BASE(GenericMetadata), (Path, "path"))

struct WebSphereAppServerMetadata final : Metadata, GenericMetadata {
  std::string InstallationPath;
  features::VersionRef Version;

  void Accept(MetadataVisitor& visitor) const override;
  sorvicontracts::AssetType AssetType() const override { return "WebSphereAppServer"; }
  std::string DisplayName() const override { return InstallationPath; }
  AssetID ParentAssetID() const override { return ParentAssetIDField; }
};
KAVET_JSON_FIELDS(WebSphereAppServerMetadata, KAVET_JSON_BASE(GenericMetadata),
                  (InstallationPath, "installationPath"), (Version, "version"))

struct ApacheServerMetadata final : Metadata, GenericMetadata {
  std::string ServerDirectory;
  features::VersionRef Version;

  void Accept(MetadataVisitor& visitor) const override;
  sorvicontracts::AssetType AssetType() const override { return "ApacheServer"; }
  std::string DisplayName() const override { return ServerDirectory; }
  AssetID ParentAssetID() const override { return ParentAssetIDField; }
};
// ServerDirectory is stored under "homeDirectory", a key that does not follow the member name.
KAVET_JSON_FIELDS(ApacheServerMetadata, KAVET_JSON_BASE(GenericMetadata),
                  (ServerDirectory, "homeDirectory"), (Version, "version"))

struct ApacheVirtualHostMetadata final : Metadata, GenericMetadata {
  std::string DocumentRoot;
  std::string ServerAddress;

  void Accept(MetadataVisitor& visitor) const override;
  sorvicontracts::AssetType AssetType() const override { return "ApacheVirtualHost"; }
  // "address:documentRoot", or the document root alone when there is no address.
  std::string DisplayName() const override {
    return ServerAddress.empty() ? DocumentRoot : ServerAddress + ":" + DocumentRoot;
  }
  AssetID ParentAssetID() const override { return ParentAssetIDField; }
};
KAVET_JSON_FIELDS(ApacheVirtualHostMetadata, KAVET_JSON_BASE(GenericMetadata),
                  (DocumentRoot, "documentRoot"), (ServerAddress, "serverAddress"))

struct WordPressSiteMetadata final : Metadata, GenericMetadata {
  features::VersionRef Version;

  void Accept(MetadataVisitor& visitor) const override;
  sorvicontracts::AssetType AssetType() const override { return "WordPressSite"; }
  // Always empty; this record has no name or path field to show.
  std::string DisplayName() const override { return ""; }
  AssetID ParentAssetID() const override { return ParentAssetIDField; }
};
KAVET_JSON_FIELDS(WordPressSiteMetadata, KAVET_JSON_BASE(GenericMetadata), (Version, "version"))

struct InstalledSoftwareMetadata final : Metadata, GenericMetadata {
  std::string Name;
  features::VersionRef Version;
  std::string InstallPath;
  // Unlike the server records' IsRunning methods, this is a stored field, encoded as "isRunning".
  bool IsRunning = false;

  void Accept(MetadataVisitor& visitor) const override;
  sorvicontracts::AssetType AssetType() const override { return "InstalledSoftware"; }
  std::string DisplayName() const override { return Name; }
  AssetID ParentAssetID() const override { return ParentAssetIDField; }
};
KAVET_JSON_FIELDS(InstalledSoftwareMetadata, KAVET_JSON_BASE(GenericMetadata), (Name, "name"),
                  (Version, "version"), (InstallPath, "installPath"), (IsRunning, "isRunning"))

class MetadataVisitor {
 public:
  virtual ~MetadataVisitor() = default;
  // There is one pure operation per record type. A new record type needs an operation here, and
  // every visitor must implement it before it compiles.
  virtual void VisitApacheServer(const ApacheServerMetadata& m) = 0;
  virtual void VisitApacheVirtualHost(const ApacheVirtualHostMetadata& m) = 0;
  virtual void VisitESX(const ESXMetadata& m) = 0;
  virtual void VisitIISApp(const IISAppMetadata& m) = 0;
  virtual void VisitIISSite(const IISSiteMetadata& m) = 0;
  virtual void VisitInstalledSoftware(const InstalledSoftwareMetadata& m) = 0;
  virtual void VisitJBossApp(const JBossAppMetadata& m) = 0;
  virtual void VisitJBossServer(const JBossServerMetadata& m) = 0;
  virtual void VisitTomcatApp(const TomcatAppMetadata& m) = 0;
  virtual void VisitTomcatServer(const TomcatServerMetadata& m) = 0;
  virtual void VisitVCenter(const VCMetadata& m) = 0;
  virtual void VisitVM(const VMMetadata& m) = 0;
  virtual void VisitWebSphereAppServer(const WebSphereAppServerMetadata& m) = 0;
  virtual void VisitWordPressSite(const WordPressSiteMetadata& m) = 0;
};

}  // namespace kavet::sorvicontracts
