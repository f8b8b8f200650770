/*
 * Builds the metadata record of one asset from its feature view, and turns a record into JSON.
 * GetMetadata looks the asset type up in a fixed table of builders. Each builder makes the
 * concrete record with its parent ID set, then fills each field from the first readable of its
 * feature IDs, logging through the context's logger instead of failing. Every read goes through
 * readAs, which takes a feature from the view, converts it to its registered type and then to the
 * field's type. The VM builder reads in a fixed order of steps, and the platform decides which
 * group is filled and where the platform VM ID comes from.
 */
#include "shared/assets/assess/metadata/metadata.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/format.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/registry.h"
#include "logging/applogger/applogger.h"
#include "sorvicontracts/metadata.h"

namespace kavet::metadata {
namespace {

using features::FeatureGetter;
using sorvicontracts::AssetID;

// Bytes in one mebibyte (1024 × 1024), used to turn RAMSize bytes into whole MiB.
constexpr int64_t kBytesPerMiB = 1048576;

// The feature `id` through the view, converted to its registered type and then to T.
template <class T>
Result<T> readAs(const Context& ctx, const FeatureGetter& fg, std::string_view id) {
  // Errors from the view pass through unchanged, so a missing feature keeps its
  // ErrorFeatureDataMissing type, which getOSFeature relies on to stay silent.
  auto f = fg.Get(ctx, id);
  if (!f) return f.error();
  // A successful Get can still yield a null feature; that counts as unreadable, with its own
  // error, and not as missing data.
  if (!*f) return Errorf("feature %v has no value", id);
  // There are two conversions: first to the type the registry records for id, then to T. So T need
  // not be the registered type itself, only a type ConvertTo accepts from it.
  auto typed = features::ToExpectedType(id, **f);
  if (!typed) return typed.error();
  const features::AnyValue& v = (*typed)->Value;
  std::optional<features::AnyValue> converted = features::ConvertTo(v, features::TypeOf<T>());
  if (!converted) {
    return Errorf("cannot convert feature %v of type %v to %v", id, v.TypeName(),
                  features::GoTypeName<T>());
  }
  // ConvertTo succeeded for TypeOf<T>(), so the held value is read as T.
  return *converted->Get<T>();
}

// One try of a field: the value, or the warning every builder writes for an unreadable field.
template <class T>
bool setToFeatureValue(const Context& ctx, const FeatureGetter& fg, std::string_view id, T& field) {
  // Each failure yields exactly one warning for each id tried, keyed by "feature", and the tests
  // count these per field.
  auto v = readAs<T>(ctx, fg, id);
  if (!v) {
    applogger::FromContextOrDiscard(ctx).Warning("could not get metadata item for vm", "feature",
                                                 id, "err", v.error());
    return false;
  }
  // The field is written only on success; on failure it keeps what it held, which is the zero
  // value in a fresh record.
  field = std::move(*v);
  return true;
}

// The first readable feature of ids; the field keeps its zero value when none is.
template <class T>
void setToFirstFeatureValue(const Context& ctx, const FeatureGetter& fg,
                            std::initializer_list<std::string_view> ids, T& field) {
  // Ids are tried in order and stop at the first success, and each failing id before it logs its
  // own warning. For example, with VMName unreadable and MachineName readable, there is one
  // warning for VMName and Name comes from MachineName.
  for (std::string_view id : ids) {
    if (setToFeatureValue(ctx, fg, id, field)) return;
  }
}

// A (field, feature IDs) pair of a builder; the fields are independent of each other.
using FieldMapping = std::function<void(const Context&, const FeatureGetter&)>;

template <class T>
FieldMapping field(T& target, std::initializer_list<std::string_view> ids) {
  // The closure keeps its own copy of the IDs, because an initializer_list's backing array ends
  // with the full expression that made it. target is held by reference, so the record or local it
  // names must outlive the call, which mapFeatures makes at once.
  std::vector<std::string_view> list(ids);
  return [&target, list](const Context& ctx, const FeatureGetter& fg) {
    for (std::string_view id : list) {
      if (setToFeatureValue(ctx, fg, id, target)) return;
    }
  };
}

// Runs the mappings in list order; a failing field does not stop the ones after it.
void mapFeatures(const Context& ctx, const FeatureGetter& fg,
                 std::initializer_list<FieldMapping> mappings) {
  for (const FieldMapping& m : mappings) m(ctx, fg);
}

template <class M>
std::shared_ptr<M> newRecord(const AssetID& parent) {
  auto m = std::make_shared<M>();
  // The parent ID is set before any feature is read, so it is present even when nothing in the
  // view is readable.
  m->ParentAssetIDField = parent;
  return m;
}

// Builders return the concrete record through MetadataPtr, a shared pointer to const Metadata, and
// never fail; unreadable features only leave fields at their zero values.
MetadataPtr apacheServerMetadata(const Context& ctx, const AssetID& parent,
                                 const FeatureGetter& fg) {
  auto m = newRecord<sorvicontracts::ApacheServerMetadata>(parent);
  mapFeatures(
      ctx, fg,
      {field(m->ServerDirectory, {"ApacheServerDir"}), field(m->Version, {"ApacheVersion"})});
  return m;
}

MetadataPtr apacheVirtualHostMetadata(const Context& ctx, const AssetID& parent,
                                      const FeatureGetter& fg) {
  auto m = newRecord<sorvicontracts::ApacheVirtualHostMetadata>(parent);
  mapFeatures(ctx, fg,
              {field(m->DocumentRoot, {"ApacheVirtualHostPath"}),
               field(m->ServerAddress, {"ApacheVirtualHostAddress"})});
  return m;
}

MetadataPtr wordpressSiteMetadata(const Context& ctx, const AssetID& parent,
                                  const FeatureGetter& fg) {
  auto m = newRecord<sorvicontracts::WordPressSiteMetadata>(parent);
  mapFeatures(ctx, fg, {field(m->Version, {"WordPressVersion"})});
  return m;
}

MetadataPtr esxMetadata(const Context& ctx, const AssetID& parent, const FeatureGetter& fg) {
  auto m = newRecord<sorvicontracts::ESXMetadata>(parent);
  mapFeatures(ctx, fg,
              {field(m->MORef, {"ESXMORef"}), field(m->Version, {"ESXVersion"}),
               field(m->Host, {"ESXHost"})});
  return m;
}

MetadataPtr iisSiteMetadata(const Context& ctx, const AssetID& parent, const FeatureGetter& fg) {
  auto m = newRecord<sorvicontracts::IISSiteMetadata>(parent);
  mapFeatures(ctx, fg, {field(m->Name, {"IISSiteName"})});
  return m;
}

MetadataPtr iisAppMetadata(const Context& ctx, const AssetID& parent, const FeatureGetter& fg) {
  auto m = newRecord<sorvicontracts::IISAppMetadata>(parent);
  mapFeatures(ctx, fg, {field(m->Path, {"IISAppPath"})});
  return m;
}

MetadataPtr installedSoftwareMetadata(const Context& ctx, const AssetID& parent,
                                      const FeatureGetter& fg) {
  auto m = newRecord<sorvicontracts::InstalledSoftwareMetadata>(parent);
  mapFeatures(
      ctx, fg,
      {field(m->Name, {"InstalledSoftwareName"}), field(m->Version, {"InstalledSoftwareVersion"}),
       field(m->InstallPath, {"InstalledSoftwarePath"}),
       field(m->IsRunning, {"InstalledSoftwareIsRunning"})});
  return m;
}

// Version and Type stay empty: no feature of the JBoss extractors names them for the record.
MetadataPtr jbossServerMetadata(const Context& ctx, const AssetID& parent,
                                const FeatureGetter& fg) {
  auto m = newRecord<sorvicontracts::JBossServerMetadata>(parent);
  mapFeatures(ctx, fg,
              {field(m->Directory, {"JBossServerBase"}), field(m->Bind, {"JBossServerBind"})});
  return m;
}

MetadataPtr jbossAppMetadata(const Context& ctx, const AssetID& parent, const FeatureGetter& fg) {
  auto m = newRecord<sorvicontracts::JBossAppMetadata>(parent);
  mapFeatures(ctx, fg, {field(m->Path, {"JBossAppPath"})});
  return m;
}

MetadataPtr tomcatServerMetadata(const Context& ctx, const AssetID& parent,
                                 const FeatureGetter& fg) {
  auto m = newRecord<sorvicontracts::TomcatServerMetadata>(parent);
  mapFeatures(ctx, fg,
              {field(m->Directory, {"TomcatServerDir"}), field(m->Version, {"TomcatVersion"})});
  return m;
}

MetadataPtr tomcatAppMetadata(const Context& ctx, const AssetID& parent, const FeatureGetter& fg) {
  auto m = newRecord<sorvicontracts::TomcatAppMetadata>(parent);
  mapFeatures(ctx, fg, {field(m->Path, {"TomcatAppPath"})});
  return m;
}

MetadataPtr vcMetadata(const Context& ctx, const AssetID& parent, const FeatureGetter& fg) {
  auto m = newRecord<sorvicontracts::VCMetadata>(parent);
  mapFeatures(
      ctx, fg,
      {field(m->UUID, {"VCUUID"}), field(m->Version, {"VCVersion"}), field(m->Host, {"VCHost"})});
  return m;
}

MetadataPtr webSphereAppServerMetadata(const Context& ctx, const AssetID& parent,
                                       const FeatureGetter& fg) {
  auto m = newRecord<sorvicontracts::WebSphereAppServerMetadata>(parent);
  mapFeatures(ctx, fg,
              {field(m->InstallationPath, {"WebSphereInstallationPath"}),
               field(m->Version, {"WebSphereVersion"})});
  return m;
}

// --- VM ------------------------------------------------------------------------------------

// One OS feature: missing data is expected (not every source has it) and stays silent.
template <class T>
std::optional<T> getOSFeature(const Context& ctx, const FeatureGetter& fg, std::string_view id) {
  auto v = readAs<T>(ctx, fg, id);
  if (v) return std::move(*v);
  // Only ErrorFeatureDataMissing is silent. A feature whose source failed, or that is null or
  // cannot be converted, is still warned about.
  if (!Is<features::ErrorFeatureDataMissing>(v.error())) {
    applogger::FromContextOrDiscard(ctx).Warning("Could not get some OS metadata info", "feature",
                                                 id, "error", v.error());
  }
  return std::nullopt;
}

sorvicontracts::OSMetadata getOS(const Context& ctx, const FeatureGetter& fg) {
  sorvicontracts::OSMetadata os;
  // The three OS groups are independent: a failing GuestOS leaves Name, Family and Version empty,
  // but NetStat and FSTab are still read.
  if (auto guest = getOSFeature<features::GuestOSType>(ctx, fg, "GuestOS")) {
    os.Name = guest->Name;
    os.Family = guest->Family;
    os.Version = guest->Version;
  }
  if (auto conns = getOSFeature<features::ConnectionsCollection>(ctx, fg, "NetStat")) {
    os.NetworkConnections = std::move(*conns);
  }
  if (auto mounts = getOSFeature<features::Mounts>(ctx, fg, "FSTab")) {
    os.Mounts = std::move(*mounts);
  }
  return os;
}

// Steps 3 to 5 read the platform again on their own and stay empty, silently, without it.
bool platformIs(const Context& ctx, const FeatureGetter& fg, const features::PlatformType& want) {
  auto p = readAs<features::PlatformType>(ctx, fg, "Platform");
  // Any read error, missing or not, counts as "not this platform".
  return p && *p == want;
}

sorvicontracts::VSphereMetadata getVSphere(const Context& ctx, const FeatureGetter& fg) {
  sorvicontracts::VSphereMetadata vs;
  // The tools version is read into a local only to set GuestToolsInstalled. It stays 0 when
  // unreadable, so 12352 gives true and a missing feature gives false, after its field warning.
  int32_t toolsVersion = 0;
  mapFeatures(
      ctx, fg,
      {field(vs.MORef, {"VMMORef"}), field(vs.VCVersion, {"VCVersion"}),
       field(vs.ESXVersion, {"ESXVersion"}), field(vs.VSphereStoragePath, {"VSphereStoragePath"}),
       field(vs.FullPath, {"InventoryPath"}), field(vs.VCUUID, {"VCUUID"}),
       field(vs.IPAddresses, {"IPAddresses"}), field(vs.VCHost, {"VCHost"}),
       field(toolsVersion, {"GuestToolsVersion"})});
  vs.GuestToolsInstalled = toolsVersion != 0;
  return vs;
}

std::string getVCLPOrAWSPlatformVMID(const Context& ctx, const FeatureGetter& fg) {
  auto id = readAs<std::string>(ctx, fg, "PlatformVMID");
  if (!id) {
    applogger::FromContextOrDiscard(ctx).Warning("Could not get platform VMID for VM", "error",
                                                 id.error());
    return "";
  }
  return *id;
}

// "H/R" for managed-object reference R under vCenter host H. A view with the host but no
// reference has nothing that names the VM: empty, with the same warning as with neither.
std::string getVMwarePlatformVMID(const Context& ctx, const FeatureGetter& fg) {
  auto host = readAs<std::string>(ctx, fg, "VCHost");
  auto moRef = readAs<std::string>(ctx, fg, "VMMORef");
  // Host "H" and reference "R" give "H/R"; with the reference alone, the ID is just the reference.
  if (host && moRef) return *host + "/" + *moRef;
  if (moRef) return *moRef;
  // Reached only when VMMORef is unreadable, so its error is the one logged, whether or not VCHost
  // was read.
  applogger::FromContextOrDiscard(ctx).Warning("Could not get platform VMID for VM", "error",
                                               moRef.error());
  return "";
}

std::string getPlatformVMID(const Context& ctx, const FeatureGetter& fg,
                            const features::PlatformType& platform) {
  // An empty platform is what step 1 leaves when Platform could not be read. VMMORef is then used
  // if readable, with no warning, because step 1 has already warned.
  if (platform.empty()) {
    auto moRef = readAs<std::string>(ctx, fg, "VMMORef");
    return moRef ? *moRef : "";
  }
  // AWS and the other cloud platform take the ID from PlatformVMID as stored. Any other named
  // platform, such as Azure, gets an empty ID and an "Unexpected platform" warning, and VMMORef is
  // not consulted.
  if (platform == features::kPlatformAWS || platform == features::kPlatformVelmoraCloud) {
    return getVCLPOrAWSPlatformVMID(ctx, fg);
  }
  if (platform == features::kPlatformVMware) return getVMwarePlatformVMID(ctx, fg);
  applogger::FromContextOrDiscard(ctx).Warning("Unexpected platform for VM", "platform",
                                               platform.String());
  return "";
}

int32_t getRAMSizeMiB(const Context& ctx, const FeatureGetter& fg) {
  // RAM size is logged at error severity, unlike the field warnings, and gives 0 MiB when
  // unreadable. For example, 17179869184 bytes gives 16384 MiB and 1048575 bytes gives 0.
  auto bytes = readAs<int64_t>(ctx, fg, "RAMSize");
  if (!bytes) {
    applogger::FromContextOrDiscard(ctx).Error(bytes.error(), "Could not get RAM size in bytes");
    return 0;
  }
  // Integer division truncates toward zero, as the field asks.
  return static_cast<int32_t>(*bytes / kBytesPerMiB);
}

int64_t getTotalStorageBytes(const Context& ctx, const FeatureGetter& fg) {
  // Disks is read without readAs so that a conversion failure can log the raw value; a Get error
  // is logged at error severity and gives 0.
  auto f = fg.Get(ctx, "Disks");
  if (!f) {
    applogger::FromContextOrDiscard(ctx).Error(f.error(), "Could not get disks");
    return 0;
  }
  // A null feature becomes an empty AnyValue, which then goes through the same conversion check as
  // a value of the wrong type.
  const features::AnyValue value = *f ? (*f)->Value : features::AnyValue();
  std::optional<features::AnyValue> disks =
      features::ConvertTo(value, features::TypeOf<features::DiskInfosCollection>());
  if (!disks) {
    applogger::FromContextOrDiscard(ctx).Error(
        Errorf("expected a %v, got %v", features::GoTypeName<features::DiskInfosCollection>(),
               value.TypeName()),
        "Casting disks value", "value", value.String());
    return 0;
  }
  int64_t total = 0;
  for (const auto& disk : *disks->Get<features::DiskInfosCollection>()) {
    // Null entries are skipped. Sizes 10737418240 and 21474836480 sum to 32212254720, and an empty
    // collection gives 0 with no log.
    if (disk) total += disk->SizeBytes;
  }
  return total;
}

sorvicontracts::VMResources getResources(const Context& ctx, const FeatureGetter& fg) {
  sorvicontracts::VMResources r;
  // The CPU count uses the shared field warning, while RAM and disks log errors of their own; all
  // three default to 0.
  setToFeatureValue(ctx, fg, "LogicalCPUCount", r.CPUCount);
  r.RAMSizeMiB = getRAMSizeMiB(ctx, fg);
  r.TotalStorageBytes = getTotalStorageBytes(ctx, fg);
  return r;
}

sorvicontracts::VMCollectionMetadata getCollection(const Context& ctx, const FeatureGetter& fg) {
  sorvicontracts::VMCollectionMetadata c;
  // An unreadable list leaves both flags false and logs one error.
  auto types = readAs<features::ListOf<std::string>>(ctx, fg, "AvailableRawDataTypes");
  if (!types) {
    applogger::FromContextOrDiscard(ctx).Error(types.error(),
                                               "Could not get available raw data types");
    return c;
  }
  const std::vector<std::string>& guest = features::GuestRawDataTypes();
  for (const std::string& t : *types) {
    // An item read without its raw item has no type; it says nothing about either kind.
    if (t.empty()) continue;
    // A type in GuestRawDataTypes marks guest data, and any other nonempty type marks inventory
    // data, so a list holding one of each sets both flags.
    if (std::find(guest.begin(), guest.end(), t) != guest.end()) {
      c.HasGuestData = true;
    } else {
      c.HasInventoryData = true;
    }
  }
  return c;
}

std::optional<features::InstanceStatusType> powerState(const Context& ctx,
                                                       const FeatureGetter& fg) {
  // An unreadable status leaves PowerState empty, which is null in the JSON, not a default state,
  // with one warning.
  auto s = readAs<features::InstanceStatusType>(ctx, fg, "InstanceStatus");
  if (!s) {
    applogger::FromContextOrDiscard(ctx).Warning("Could not get Power State", "error", s.error());
    return std::nullopt;
  }
  return *s;
}

MetadataPtr vmMetadata(const Context& ctx, const AssetID& parent, const FeatureGetter& fg) {
  auto m = newRecord<sorvicontracts::VMMetadata>(parent);
  // 1. Platform.
  if (auto p = readAs<features::PlatformType>(ctx, fg, "Platform")) {
    // Step 6 uses the platform read here; when the read fails, m->Platform stays empty.
    m->Platform = *p;
  } else {
    applogger::FromContextOrDiscard(ctx).Warning("Could not get platform", "error", p.error());
  }
  // 2. OS.
  m->OS = getOS(ctx, fg);
  // 3-5. The platform's own group.
  if (platformIs(ctx, fg, features::kPlatformVMware)) m->VSphere = getVSphere(ctx, fg);
  // Each platformIs call reads Platform afresh, so at most one of the three groups is filled. None
  // is filled when Platform is unreadable, even if the group's own features are present.
  if (platformIs(ctx, fg, features::kPlatformVelmoraCloud)) {
    setToFeatureValue(ctx, fg, "InventoryPath", m->HVX.InventoryPath);
  }
  if (platformIs(ctx, fg, features::kPlatformAWS)) {
    mapFeatures(ctx, fg,
                {field(m->AWS.AccountID, {"AWSAccountID"}), field(m->AWS.Region, {"AWSRegion"})});
  }
  // 6. The platform's own identifier of the VM, by the platform of step 1.
  m->PlatformVMID = getPlatformVMID(ctx, fg, m->Platform);
  // 7-9.
  m->Resources = getResources(ctx, fg);
  m->Collection = getCollection(ctx, fg);
  m->PowerState = powerState(ctx, fg);
  // 10.
  setToFirstFeatureValue(ctx, fg, {"VMName", "MachineName"}, m->Name);
  return m;
}

using Builder = MetadataPtr (*)(const Context&, const AssetID&, const FeatureGetter&);

struct BuilderEntry {
  std::string_view assetType;
  Builder build;
};

// Lookup table from asset type to builder, scanned in order by GetMetadata. Matching is exact and
// case-sensitive, so a type needs an entry here to get a record.
constexpr BuilderEntry kBuilders[] = {
    {"ApacheServer", apacheServerMetadata},
    {"ApacheVirtualHost", apacheVirtualHostMetadata},
    {"WordPressSite", wordpressSiteMetadata},
    {"ESX", esxMetadata},
    {"IISSite", iisSiteMetadata},
    {"IISApp", iisAppMetadata},
    {"InstalledSoftware", installedSoftwareMetadata},
    {"JBossServer", jbossServerMetadata},
    {"JBossApp", jbossAppMetadata},
    {"TomcatServer", tomcatServerMetadata},
    {"TomcatApp", tomcatAppMetadata},
    {"VCenter", vcMetadata},
    {"WebSphereAppServer", webSphereAppServerMetadata},
    {"VM", vmMetadata},
};

}  // namespace

Result<MetadataPtr> GetMetadata(const Context& ctx, std::string_view assetType,
                                const AssetID& parentAssetID, const FeatureGetter& fg) {
  for (const BuilderEntry& e : kBuilders) {
    // The first entry with an equal type wins. No entry has an empty type, so "" falls through to
    // the error.
    if (e.assetType == assetType) return e.build(ctx, parentAssetID, fg);
  }
  // Any type not in kBuilders ends here, such as "Database" or the empty string.
  return Errorf("GetMetadata not implemented for asset of type %v", assetType);
}

namespace {

class jsonVisitor final : public sorvicontracts::MetadataVisitor {
 public:
  // Starts as an error, so a record whose Accept calls no Visit method yields an error and not an
  // empty string.
  Result<std::string> out = Errorf("no metadata record visited");

  void VisitApacheServer(const sorvicontracts::ApacheServerMetadata& m) override {
    out = ToJSON(m);
  }
  void VisitApacheVirtualHost(const sorvicontracts::ApacheVirtualHostMetadata& m) override {
    out = ToJSON(m);
  }
  void VisitESX(const sorvicontracts::ESXMetadata& m) override { out = ToJSON(m); }
  void VisitIISApp(const sorvicontracts::IISAppMetadata& m) override { out = ToJSON(m); }
  void VisitIISSite(const sorvicontracts::IISSiteMetadata& m) override { out = ToJSON(m); }
  void VisitInstalledSoftware(const sorvicontracts::InstalledSoftwareMetadata& m) override {
    out = ToJSON(m);
  }
  void VisitJBossApp(const sorvicontracts::JBossAppMetadata& m) override { out = ToJSON(m); }
  void VisitJBossServer(const sorvicontracts::JBossServerMetadata& m) override { out = ToJSON(m); }
  void VisitTomcatApp(const sorvicontracts::TomcatAppMetadata& m) override { out = ToJSON(m); }
  void VisitTomcatServer(const sorvicontracts::TomcatServerMetadata& m) override {
    out = ToJSON(m);
  }
  void VisitVCenter(const sorvicontracts::VCMetadata& m) override { out = ToJSON(m); }
  void VisitVM(const sorvicontracts::VMMetadata& m) override { out = ToJSON(m); }
  void VisitWebSphereAppServer(const sorvicontracts::WebSphereAppServerMetadata& m) override {
    out = ToJSON(m);
  }
  void VisitWordPressSite(const sorvicontracts::WordPressSiteMetadata& m) override {
    out = ToJSON(m);
  }
};

}  // namespace

Result<std::string> MetadataJSON(const sorvicontracts::Metadata& m) {
  jsonVisitor v;
  // Accept calls the Visit method for the record's concrete type, which replaces out with that
  // type's ToJSON result.
  m.Accept(v);
  return std::move(v.out);
}

}  // namespace kavet::metadata
