/*
 * Tests GetMetadata and MetadataJSON through fake feature views and a context whose log records
 * can be inspected. Each test builds a view from a map of feature values, builds a record, then
 * checks fields, the JSON form and the log lines by message, severity and key. The simple builders
 * run table-driven, each with a full view and an empty one. The VM builder is tested by platform,
 * by resources and collection kinds, and by how OS and disk failures are logged. RawGetter gives
 * values without conversion, for the one case where a view hands back the wrong type.
 */
#include "shared/assets/assess/metadata/metadata.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fitassessment/features/getter.h"
#include "fitassessment/features/types.h"
#include "shared/assets/assess/testutil_test.h"
#include "sorvicontracts/metadata.h"
#include "util/net/ip.h"
#include "util/semver/version.h"

namespace kavet::metadata {
namespace {

using assetassess::testing::LoggedContext;
using features::AnyValue;
using features::FakeValueMapFeatureGetter;
using Values = std::map<features::FeatureID, AnyValue, std::less<>>;

// The message setToFeatureValue logs for every unreadable field, whatever the asset type.
constexpr const char* kFieldWarning = "could not get metadata item for vm";

// Dereferences the parse result, so every text passed must be a valid version. The JSON shows the
// version in full form, so "6.4" appears as "6.4.0" and "12" as "12.0.0".
features::VersionRef V(const char* text) { return *semver::NewVersion(text); }

// Makes one disk per size with nothing else set; the VM builder sums only SizeBytes, so Disks({1,
// 2, 3}) totals 6.
features::DiskInfosCollection Disks(std::vector<int64_t> sizes) {
  features::DiskInfosCollection out;
  for (int64_t s : sizes) {
    features::DiskInfo d;
    d.SizeBytes = s;
    out.push_back(d);
  }
  return out;
}

// A source that hands out values exactly as given, without the registry's conversion: the
// only way a view can give a value of the wrong type.
class RawGetter : public features::FeatureGetter {
 public:
  explicit RawGetter(Values v) : values_(std::move(v)) {}
  std::vector<features::FeatureID> FeatureIDs() const override { return {}; }
  Result<features::FeaturePtr> Get(const Context&, std::string_view id) const override {
    auto it = values_.find(id);
    // An absent ID gives ErrorFeatureDataMissing, the error that getOSFeature keeps silent.
    if (it == values_.end()) return features::NewErrorFeatureDataMissing(id);
    auto f = std::make_shared<features::Feature>();
    // The value is stored as given, with no conversion to the registered type, so the builder sees
    // exactly this type.
    f->Value = it->second;
    return features::FeaturePtr(f);
  }

 private:
  Values values_;
};

// A failed conversion is reported and gives "", so the comparison after it fails instead of
// dereferencing an error.
std::string JSONOf(const MetadataPtr& m) {
  auto j = MetadataJSON(*m);
  EXPECT_TRUE(j) << j.error().Message();
  return j ? *j : "";
}

// Sorted, so the order in which a builder's mappings run does not matter; a field warned twice
// appears twice and fails the comparison.
std::vector<std::string> WarnedFeatures(LoggedContext& lc) {
  std::vector<std::string> out;
  for (const auto& r : lc.mirror->WithMessage(kFieldWarning)) out.push_back(r.pairs.at("feature"));
  std::sort(out.begin(), out.end());
  return out;
}

// Every builder but the VM's: each field from its feature, every unreadable field warned
// about once, by feature.
TEST(GetMetadataTest, SimpleBuilders) {
  // One asset type: a view with every feature its builder reads, and the expected JSON both with
  // that view and with an empty one.
  struct Case {
    const char* assetType;
    Values full;
    std::string wantFull;
    std::string wantEmpty;    // the record when no feature can be read
    std::string displayName;  // of the full record
  };
  // In the empty records, a missing version shows as null while missing strings show as "".
  // JBossServer's Version and Type stay empty even though JBossVersion is in its view.
  const Case cases[] = {
      {"ApacheServer",
       {{"ApacheServerDir", "/etc/apache2"}, {"ApacheVersion", V("2.4.57")}},
       R"({"ParentAssetIDField":"p1","homeDirectory":"/etc/apache2","version":"2.4.57"})",
       R"({"ParentAssetIDField":"p1","homeDirectory":"","version":null})",
       "/etc/apache2"},
      {"ApacheVirtualHost",
       {{"ApacheVirtualHostPath", "/srv/site"}, {"ApacheVirtualHostAddress", "10.0.0.5:443"}},
       R"({"ParentAssetIDField":"p1","documentRoot":"/srv/site","serverAddress":"10.0.0.5:443"})",
       R"({"ParentAssetIDField":"p1","documentRoot":"","serverAddress":""})",
       "10.0.0.5:443:/srv/site"},
      {"WordPressSite",
       {{"WordPressVersion", V("6.4")}},
       R"({"ParentAssetIDField":"p1","version":"6.4.0"})",
       R"({"ParentAssetIDField":"p1","version":null})",
       ""},
      {"ESX",
       {{"ESXMORef", "host-12"}, {"ESXVersion", V("7.0.3")}, {"ESXHost", "esx1.velmora.example"}},
       R"({"ParentAssetIDField":"p1","moRef":"host-12","version":"7.0.3","host":"esx1.velmora.example"})",
       R"({"ParentAssetIDField":"p1","moRef":"","version":null,"host":""})",
       "esx1.velmora.example"},
      {"IISSite",
       {{"IISSiteName", "Default Web Site"}},
       R"({"ParentAssetIDField":"p1","name":"Default Web Site"})",
       R"({"ParentAssetIDField":"p1","name":""})",
       "Default Web Site"},
      {"IISApp",
       {{"IISAppPath", "/api"}},
       R"({"ParentAssetIDField":"p1","path":"/api"})",
       R"({"ParentAssetIDField":"p1","path":""})",
       "/api"},
      {"InstalledSoftware",
       {{"InstalledSoftwareName", "nginx"},
        {"InstalledSoftwareVersion", V("1.22.1")},
        {"InstalledSoftwarePath", "/usr/sbin/nginx"},
        {"InstalledSoftwareIsRunning", true}},
       R"({"ParentAssetIDField":"p1","name":"nginx","version":"1.22.1","installPath":"/usr/sbin/nginx","isRunning":true})",
       R"({"ParentAssetIDField":"p1","name":"","version":null,"installPath":"","isRunning":false})",
       "nginx"},
      {"JBossServer",
       {{"JBossServerBase", "/opt/jboss/standalone"},
        {"JBossServerBind", "0.0.0.0"},
        // Not part of the record: Version and Type stay empty.
        {"JBossVersion", V("7.4")}},
       R"({"ParentAssetIDField":"p1","directory":"/opt/jboss/standalone","version":null,"type":"","bind":"0.0.0.0"})",
       R"({"ParentAssetIDField":"p1","directory":"","version":null,"type":"","bind":""})",
       "/opt/jboss/standalone"},
      {"JBossApp",
       {{"JBossAppPath", "/opt/jboss/app.war"}},
       R"({"ParentAssetIDField":"p1","path":"/opt/jboss/app.war"})",
       R"({"ParentAssetIDField":"p1","path":""})",
       "/opt/jboss/app.war"},
      {"TomcatServer",
       {{"TomcatServerDir", "/opt/tomcat"}, {"TomcatVersion", V("9.0.80")}},
       R"({"ParentAssetIDField":"p1","directory":"/opt/tomcat","version":"9.0.80"})",
       R"({"ParentAssetIDField":"p1","directory":"","version":null})",
       "/opt/tomcat"},
      {"TomcatApp",
       {{"TomcatAppPath", "/opt/tomcat/webapps/shop"}},
       R"({"ParentAssetIDField":"p1","path":"/opt/tomcat/webapps/shop"})",
       R"({"ParentAssetIDField":"p1","path":""})",
       "/opt/tomcat/webapps/shop"},
      {"VCenter",
       {{"VCUUID", "uuid-1"}, {"VCVersion", V("8.0.1")}, {"VCHost", "vc.velmora.example"}},
       R"({"ParentAssetIDField":"p1","uuid":"uuid-1","version":"8.0.1","host":"vc.velmora.example"})",
       R"({"ParentAssetIDField":"p1","uuid":"","version":null,"host":""})",
       "vc.velmora.example"},
      {"WebSphereAppServer",
       {{"WebSphereInstallationPath", "/opt/IBM/WebSphere"}, {"WebSphereVersion", V("9.0.5")}},
       R"({"ParentAssetIDField":"p1","installationPath":"/opt/IBM/WebSphere","version":"9.0.5"})",
       R"({"ParentAssetIDField":"p1","installationPath":"","version":null})",
       "/opt/IBM/WebSphere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assetType);
    LoggedContext lc;
    FakeValueMapFeatureGetter full(c.full);
    // The parent ID "p1" is passed as given and appears first in every expected JSON form.
    auto m = GetMetadata(lc.ctx, c.assetType, "p1", full);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ((*m)->AssetType(), c.assetType);
    EXPECT_EQ((*m)->ParentAssetID(), "p1");
    EXPECT_EQ((*m)->DisplayName(), c.displayName);
    EXPECT_EQ(JSONOf(*m), c.wantFull);
    // A full view produces no field warning at all.
    EXPECT_TRUE(lc.mirror->WithMessage(kFieldWarning).empty());

    // Nothing readable: zero fields and one warning per field's feature, whatever the type.
    LoggedContext empty;
    FakeValueMapFeatureGetter none;
    auto e = GetMetadata(empty.ctx, c.assetType, "p1", none);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(JSONOf(*e), c.wantEmpty);
    std::vector<std::string> want;
    // The map iterates in key order, so want is sorted just like WarnedFeatures. JBossVersion is
    // left out because no field reads it, so an empty view must warn exactly once for each other
    // key.
    for (const auto& [id, v] : c.full) {
      if (id != "JBossVersion") want.push_back(id);
    }
    EXPECT_EQ(WarnedFeatures(empty), want);
    for (const auto& r : empty.mirror->WithMessage(kFieldWarning)) {
      EXPECT_EQ(r.severity, applogger::kSeverityWarning);
      // Each warning carries the read error under "err", never an empty one.
      EXPECT_NE(r.pairs.at("err"), "");
    }
  }
}

TEST(GetMetadataTest, TypesWithoutARecordFail) {
  // The view holds a feature, yet a type with no builder still fails, and the empty string fails
  // the same way.
  FakeValueMapFeatureGetter fg(Values{{"DatabaseName", "orders"}});
  for (const char* type : {"Database", "Unknown", ""}) {
    auto m = GetMetadata(Background(), type, "p", fg);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(),
              std::string("GetMetadata not implemented for asset of type ") + type);
  }
}

const sorvicontracts::VMMetadata& AsVM(const MetadataPtr& m) {
  // A reference dynamic_cast throws std::bad_cast when the record is not a VMMetadata, which fails
  // the test.
  return dynamic_cast<const sorvicontracts::VMMetadata&>(*m);
}

TEST(GetMetadataTest, VMwareVMWithEverything) {
  LoggedContext lc;
  features::GuestOSType os;
  os.Family = features::OSFamily("Linux");
  os.Name = "Debian GNU/Linux";
  os.Version = V("12");
  features::IPAddressesCollection ips;
  ips.push_back(net::ParseIP("10.0.0.7"));
  // Holds every feature the VM builder reads except NetStat and FSTab, whose absence is silent.
  FakeValueMapFeatureGetter fg(Values{
      {"Platform", features::kPlatformVMware},
      {"GuestOS", os},
      {"VMMORef", "vm-42"},
      {"VCVersion", V("8.0.2")},
      {"ESXVersion", V("7.0.3")},
      {"VSphereStoragePath", "[ds1] web/web.vmx"},
      {"InventoryPath", "/dc/vm/web"},
      {"VCUUID", "vc-uuid"},
      {"IPAddresses", ips},
      {"VCHost", "vc.velmora.example"},
      {"GuestToolsVersion", int32_t(12352)},
      {"LogicalCPUCount", int32_t(4)},
      {"RAMSize", int64_t(17179869184)},
      {"Disks", Disks({10737418240, 21474836480})},
      {"AvailableRawDataTypes", features::ListOf<std::string>{"VSphereVMData", "GuestWindows"}},
      {"InstanceStatus", features::kInstanceStatusOn},
      {"VMName", "web"},
      {"MachineName", "web-guest"},
  });
  auto m = GetMetadata(lc.ctx, "VM", "vc-asset", fg);
  ASSERT_TRUE(m) << m.error().Message();
  const auto& vm = AsVM(*m);
  // Host and reference are joined with "/". RAM is 17179869184 / 1048576 = 16384 MiB, and storage
  // is 10737418240 + 21474836480 = 32212254720.
  EXPECT_EQ(vm.PlatformVMID, "vc.velmora.example/vm-42");
  EXPECT_EQ(vm.Resources.CPUCount, 4);
  EXPECT_EQ(vm.Resources.RAMSizeMiB, 16384);
  EXPECT_EQ(vm.Resources.TotalStorageBytes, 32212254720);
  EXPECT_TRUE(vm.Collection.HasGuestData);
  EXPECT_TRUE(vm.Collection.HasInventoryData);
  // VMName is tried first, so MachineName "web-guest" is never read.
  EXPECT_EQ(vm.Name, "web");
  // The hvx and aws groups appear with zero fields because only the VMware group is filled, and
  // the OS collections appear as null.
  EXPECT_EQ(
      JSONOf(*m),
      R"({"ParentAssetIDField":"vc-asset","name":"web","os":{"name":"Debian GNU/Linux","family":"Linux","version":"12.0.0","networkConnections":null,"mounts":null},)"
      R"("vsphere":{"moRef":"vm-42","vcVersion":"8.0.2","esxVersion":"7.0.3","vsphereStoragePath":"[ds1] web/web.vmx","fullPath":"/dc/vm/web","vcUuid":"vc-uuid","guestToolsInstalled":true,"ipAddresses":["10.0.0.7"],"vcHost":"vc.velmora.example"},)"
      R"("hvx":{"inventoryPath":""},"aws":{"accountID":"","region":""},"platform":"VMware","platformVMID":"vc.velmora.example/vm-42",)"
      R"("resources":{"CPUCount":4,"RAMSizeMiB":16384,"TotalStorageBytes":32212254720},"collection":{"hasInventoryData":true,"hasGuestData":true},"instanceStatus":"on"})");
  // Only the OS collections were missing, and those are silent.
  EXPECT_TRUE(lc.mirror->Records().empty());
}

// Steps 1 and 3-6: the platform decides which group is filled and where PlatformVMID comes from.
TEST(GetMetadataTest, VMPlatformGroupsAndPlatformVMID) {
  // One VM view with its expected platform VM ID, the messages that must and must not appear, and
  // the field each group fills, which stays empty when the group is not filled.
  struct Case {
    const char* name;
    Values values;
    std::string wantPlatformVMID;
    std::vector<std::string> wantMessages;      // each logged at least once
    std::vector<std::string> unwantedMessages;  // none logged
    std::string wantVSphereMORef;
    std::string wantHVXPath;
    std::string wantAWSAccount;
  };
  // Without a readable Platform, InventoryPath and AWSAccountID stay unread even when present, and
  // only VMMORef can give the ID. Azure gets neither a group nor an ID.
  const Case cases[] = {
      {"no platform: VMMORef, silently",
       {{"VMMORef", "vm-7"}, {"InventoryPath", "/x"}, {"AWSAccountID", "123"}},
       "vm-7",
       {"Could not get platform"},
       {"Could not get platform VMID for VM", "Unexpected platform for VM"},
       "",
       "",
       ""},
      {"no platform, no VMMORef: empty, silently",
       {},
       "",
       {"Could not get platform"},
       {"Could not get platform VMID for VM"},
       "",
       "",
       ""},
      {"VMware, host and reference",
       {{"Platform", features::kPlatformVMware}, {"VCHost", "H"}, {"VMMORef", "R"}},
       "H/R",
       {},
       {"Could not get platform VMID for VM"},
       "R",
       "",
       ""},
      {"VMware, reference only",
       {{"Platform", features::kPlatformVMware}, {"VMMORef", "vm-9"}},
       "vm-9",
       {},
       {"Could not get platform VMID for VM"},
       "vm-9",
       "",
       ""},
      {"VMware, host only",
       {{"Platform", features::kPlatformVMware}, {"VCHost", "vc.velmora.example"}},
       "",
       {"Could not get platform VMID for VM"},
       {},
       "",
       "",
       ""},
      {"VMware, neither",
       {{"Platform", features::kPlatformVMware}},
       "",
       {"Could not get platform VMID for VM"},
       {},
       "",
       "",
       ""},
      {"AWS",
       {{"Platform", features::kPlatformAWS},
        {"PlatformVMID", "i-0abc"},
        {"AWSAccountID", "123456789012"},
        {"AWSRegion", "eu-west-3"},
        {"VMMORef", "vm-1"}},
       "i-0abc",
       {},
       {"Could not get platform VMID for VM"},
       "",
       "",
       "123456789012"},
      {"AWS without an ID",
       {{"Platform", features::kPlatformAWS}},
       "",
       {"Could not get platform VMID for VM"},
       {},
       "",
       "",
       ""},
      {"Velmora Cloud",
       {{"Platform", features::kPlatformVelmoraCloud},
        {"PlatformVMID", "1234567890123456789"},
        {"InventoryPath", "projects/p/zones/z/instances/i"}},
       "1234567890123456789",
       {},
       {},
       "",
       "projects/p/zones/z/instances/i",
       ""},
      {"Azure",
       {{"Platform", features::kPlatformAzure}, {"VMMORef", "vm-1"}},
       "",
       {"Unexpected platform for VM"},
       {"Could not get platform VMID for VM"},
       "",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedContext lc;
    FakeValueMapFeatureGetter fg(c.values);
    // The parent ID is left empty here; only the VM fields are compared.
    auto m = GetMetadata(lc.ctx, "VM", "", fg);
    ASSERT_TRUE(m) << m.error().Message();
    const auto& vm = AsVM(*m);
    EXPECT_EQ(vm.PlatformVMID, c.wantPlatformVMID);
    EXPECT_EQ(vm.VSphere.MORef, c.wantVSphereMORef);
    EXPECT_EQ(vm.HVX.InventoryPath, c.wantHVXPath);
    EXPECT_EQ(vm.AWS.AccountID, c.wantAWSAccount);
    // Messages are checked only for presence or absence here; exact counts are checked in the next
    // tests.
    for (const auto& msg : c.wantMessages) {
      EXPECT_FALSE(lc.mirror->WithMessage(msg).empty()) << msg;
    }
    for (const auto& msg : c.unwantedMessages) {
      EXPECT_TRUE(lc.mirror->WithMessage(msg).empty()) << msg;
    }
  }
}

TEST(GetMetadataTest, VMwareWithoutVSphereFeaturesWarnsPerField) {
  LoggedContext lc;
  // The platform is VMware but the view has no vSphere feature, so getVSphere warns for every
  // field it maps.
  FakeValueMapFeatureGetter fg(Values{{"Platform", features::kPlatformVMware}, {"VMName", "a"}});
  auto m = GetMetadata(lc.ctx, "VM", "", fg);
  ASSERT_TRUE(m);
  const auto& vm = AsVM(*m);
  EXPECT_EQ(vm.VSphere.MORef, "");
  EXPECT_FALSE(vm.VSphere.GuestToolsInstalled);
  EXPECT_EQ(vm.PlatformVMID, "");
  // getVMwarePlatformVMID also reads VCHost and VMMORef, but that path logs one message of its own
  // instead of the field warning, so this count stays 1.
  EXPECT_EQ(lc.mirror->WithMessage("Could not get platform VMID for VM").size(), 1u);
  // One warning per vSphere field, plus the CPU count (the VM name was readable).
  EXPECT_EQ(WarnedFeatures(lc),
            (std::vector<std::string>{"ESXVersion", "GuestToolsVersion", "IPAddresses",
                                      "InventoryPath", "LogicalCPUCount", "VCHost", "VCUUID",
                                      "VCVersion", "VMMORef", "VSphereStoragePath"}));
}

// Steps 7 to 10: resources, collection kinds, power state and name.
TEST(GetMetadataTest, VMResourcesCollectionPowerStateAndName) {
  // One view for steps 7 to 10, with the RAM MiB, storage, collection flags, power-state presence,
  // name, error messages and warned features it should give.
  struct Case {
    const char* name;
    Values values;
    int32_t wantRAMMiB;
    int64_t wantStorage;
    bool wantGuest, wantInventory;
    bool wantPowerState;
    std::string wantName;
    std::vector<std::string> wantErrors;  // error lines, by message
    std::vector<std::string> wantWarnedFeatures;
  };
  // 1048575 bytes is one byte short of a MiB and truncates to 0, and "GuestLinux" alone sets only
  // the guest flag. An empty view warns for both VMName and MachineName and logs three errors.
  // AnyValue::OfError makes a source fail, which still logs, but MachineName "m" gets through.
  const Case cases[] = {
      {"just below one MiB, guest only",
       {{"RAMSize", int64_t(1048575)},
        {"Disks", Disks({1, 2, 3})},
        {"AvailableRawDataTypes", features::ListOf<std::string>{"GuestLinux"}},
        {"InstanceStatus", features::kInstanceStatusOn},
        {"VMName", "n"},
        {"LogicalCPUCount", int32_t(2)}},
       0,
       6,
       true,
       false,
       true,
       "n",
       {},
       {}},
      {"machine name when the VM name is missing",
       {{"RAMSize", int64_t(17179869184)},
        {"Disks", features::DiskInfosCollection()},
        {"AvailableRawDataTypes", features::ListOf<std::string>{"VSphereVMData"}},
        {"MachineName", "host1"},
        {"LogicalCPUCount", int32_t(2)}},
       16384,
       0,
       false,
       true,
       false,
       "host1",
       {},
       {"VMName"}},
      {"nothing readable",
       {},
       0,
       0,
       false,
       false,
       false,
       "",
       {"Could not get RAM size in bytes", "Could not get disks",
        "Could not get available raw data types"},
       {"LogicalCPUCount", "MachineName", "VMName"}},
      {"failing sources",
       {{"RAMSize", AnyValue::OfError(NewError("boom"))},
        {"Disks", AnyValue::OfError(NewError("boom"))},
        {"AvailableRawDataTypes", AnyValue::OfError(NewError("boom"))},
        {"InstanceStatus", AnyValue::OfError(NewError("boom"))},
        {"VMName", AnyValue::OfError(NewError("boom"))},
        {"MachineName", "m"},
        {"LogicalCPUCount", int32_t(1)}},
       0,
       0,
       false,
       false,
       false,
       "m",
       {"Could not get RAM size in bytes", "Could not get disks",
        "Could not get available raw data types"},
       {"VMName"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedContext lc;
    FakeValueMapFeatureGetter fg(c.values);
    auto m = GetMetadata(lc.ctx, "VM", "", fg);
    ASSERT_TRUE(m) << m.error().Message();
    const auto& vm = AsVM(*m);
    EXPECT_EQ(vm.Resources.RAMSizeMiB, c.wantRAMMiB);
    EXPECT_EQ(vm.Resources.TotalStorageBytes, c.wantStorage);
    EXPECT_EQ(vm.Collection.HasGuestData, c.wantGuest);
    EXPECT_EQ(vm.Collection.HasInventoryData, c.wantInventory);
    EXPECT_EQ(vm.PowerState.has_value(), c.wantPowerState);
    EXPECT_EQ(vm.Name, c.wantName);
    for (const auto& msg : c.wantErrors) {
      auto recs = lc.mirror->WithMessage(msg);
      // Each error message appears exactly once, at error severity.
      ASSERT_EQ(recs.size(), 1u) << msg;
      EXPECT_EQ(recs[0].severity, applogger::kSeverityError) << msg;
    }
    EXPECT_EQ(WarnedFeatures(lc), c.wantWarnedFeatures);
    // An unreadable InstanceStatus gives exactly one warning and a null instanceStatus in the
    // JSON.
    if (!c.wantPowerState) {
      EXPECT_EQ(lc.mirror->WithMessage("Could not get Power State").size(), 1u);
      // Absent, not empty.
      EXPECT_NE(JSONOf(*m).find(R"("instanceStatus":null)"), std::string::npos);
    }
  }
}

TEST(GetMetadataTest, VMDisksOfTheWrongTypeAreLogged) {
  LoggedContext lc;
  // Only RawGetter can hand getTotalStorageBytes a string for Disks; the conversion fails and the
  // total stays 0.
  RawGetter fg({{"Disks", std::string("not a list")}});
  auto m = GetMetadata(lc.ctx, "VM", "", fg);
  ASSERT_TRUE(m);
  EXPECT_EQ(AsVM(*m).Resources.TotalStorageBytes, 0);
  auto recs = lc.mirror->WithMessage("Casting disks value");
  ASSERT_EQ(recs.size(), 1u);
  // The logged value is the value's own text form.
  EXPECT_EQ(recs[0].pairs.at("value"), "not a list");
  EXPECT_EQ(recs[0].severity, applogger::kSeverityError);
}

TEST(GetMetadataTest, VMOSGroupIsSilentOnMissingDataOnly) {
  LoggedContext lc;
  features::ConnectionsCollection conns;
  features::ConnectionInfo ci;
  ci.Protocol = "tcp";
  ci.LocalAddress = "0.0.0.0:22";
  conns.push_back(ci);
  FakeValueMapFeatureGetter fg(
      Values{{"GuestOS", AnyValue::OfError(NewError("bad os-release"))}, {"NetStat", conns}});
  auto m = GetMetadata(lc.ctx, "VM", "", fg);
  ASSERT_TRUE(m);
  const auto& vm = AsVM(*m);
  EXPECT_EQ(vm.OS.Name, "");
  // A failing GuestOS does not stop the connections from being read.
  ASSERT_EQ(vm.OS.NetworkConnections.size(), 1u);
  EXPECT_EQ(vm.OS.NetworkConnections[0].LocalAddress, "0.0.0.0:22");
  auto recs = lc.mirror->WithMessage("Could not get some OS metadata info");
  ASSERT_EQ(recs.size(), 1u);  // GuestOS failed; FSTab is only missing
  EXPECT_EQ(recs[0].pairs.at("feature"), "GuestOS");
  EXPECT_EQ(recs[0].pairs.at("error"), "bad os-release");
}

}  // namespace
}  // namespace kavet::metadata
