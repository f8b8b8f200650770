/*
 * Tests the asset records from four sides: each record dispatches to its own visitor operation and
 * is listed among the assessed types, and display names and parent IDs come from the right fields.
 * JSON keys, null encodings and the omitted address list are checked against fixed strings. A VM
 * with an address is encoded and decoded back.
 */
#include "sorvicontracts/metadata.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kavet::sorvicontracts {
namespace {

// Records the name of every visit operation called, in order, so a test can check both that
// exactly one ran and which one.
class RecordingVisitor : public MetadataVisitor {
 public:
  std::vector<std::string> calls;
  void VisitApacheServer(const ApacheServerMetadata&) override { calls.push_back("ApacheServer"); }
  void VisitApacheVirtualHost(const ApacheVirtualHostMetadata&) override {
    calls.push_back("ApacheVirtualHost");
  }
  void VisitESX(const ESXMetadata&) override { calls.push_back("ESX"); }
  void VisitIISApp(const IISAppMetadata&) override { calls.push_back("IISApp"); }
  void VisitIISSite(const IISSiteMetadata&) override { calls.push_back("IISSite"); }
  void VisitInstalledSoftware(const InstalledSoftwareMetadata&) override {
    calls.push_back("InstalledSoftware");
  }
  void VisitJBossApp(const JBossAppMetadata&) override { calls.push_back("JBossApp"); }
  void VisitJBossServer(const JBossServerMetadata&) override { calls.push_back("JBossServer"); }
  void VisitTomcatApp(const TomcatAppMetadata&) override { calls.push_back("TomcatApp"); }
  void VisitTomcatServer(const TomcatServerMetadata&) override { calls.push_back("TomcatServer"); }
  void VisitVCenter(const VCMetadata&) override { calls.push_back("VCenter"); }
  void VisitVM(const VMMetadata&) override { calls.push_back("VM"); }
  void VisitWebSphereAppServer(const WebSphereAppServerMetadata&) override {
    calls.push_back("WebSphereAppServer");
  }
  void VisitWordPressSite(const WordPressSiteMetadata&) override {
    calls.push_back("WordPressSite");
  }
};

TEST(MetadataTest, AcceptCallsOnlyItsOwnVisitOperation) {
  // Each record's visit operation is named after its asset type.
  std::vector<std::unique_ptr<Metadata>> records;
  records.push_back(std::make_unique<VMMetadata>());
  records.push_back(std::make_unique<VCMetadata>());
  records.push_back(std::make_unique<ESXMetadata>());
  records.push_back(std::make_unique<IISSiteMetadata>());
  records.push_back(std::make_unique<IISAppMetadata>());
  records.push_back(std::make_unique<TomcatServerMetadata>());
  records.push_back(std::make_unique<TomcatAppMetadata>());
  records.push_back(std::make_unique<JBossServerMetadata>());
  records.push_back(std::make_unique<JBossAppMetadata>());
  records.push_back(std::make_unique<WebSphereAppServerMetadata>());
  records.push_back(std::make_unique<ApacheServerMetadata>());
  records.push_back(std::make_unique<ApacheVirtualHostMetadata>());
  records.push_back(std::make_unique<WordPressSiteMetadata>());
  records.push_back(std::make_unique<InstalledSoftwareMetadata>());
  // A fresh visitor per record keeps calls limited to that record's own dispatch.
  for (const auto& m : records) {
    RecordingVisitor v;
    m->Accept(v);
    // Exactly one entry, equal to AssetType, so a record that calls the wrong operation or a
    // second one fails here.
    EXPECT_EQ(v.calls, std::vector<std::string>{m->AssetType()});
    EXPECT_NE(std::find(AssessableTypes.begin(), AssessableTypes.end(), m->AssetType()),
              AssessableTypes.end());
  }
  EXPECT_EQ(AssessableTypes.front(), "VCenter");
  // Index 3 follows the array's order VCenter, ESX, VM, Database, and no record type returns this
  // value.
  EXPECT_EQ(AssessableTypes[3], "Database");  // assessed, though it has no metadata record
  EXPECT_EQ(AssessableTypes.back(), "WebSphereAppServer");
}

TEST(MetadataTest, DisplayNames) {
  ApacheVirtualHostMetadata vh;
  vh.ServerAddress = "10.0.0.5:443";
  vh.DocumentRoot = "/srv/site";
  EXPECT_EQ(vh.DisplayName(), "10.0.0.5:443:/srv/site");
  vh.ServerAddress.clear();
  EXPECT_EQ(vh.DisplayName(), "/srv/site");

  WordPressSiteMetadata wp;
  wp.Version = *semver::NewVersion("6.4");
  EXPECT_EQ(wp.DisplayName(), "");
  // Called on default-built records, since the result does not depend on any field.
  EXPECT_EQ(TomcatServerMetadata().IsRunning(), std::optional<bool>(true));
  EXPECT_EQ(JBossServerMetadata().IsRunning(), std::optional<bool>(true));

  VCMetadata vc;
  vc.Host = "vc.example.com";
  vc.ParentAssetIDField = "parent";
  EXPECT_EQ(vc.DisplayName(), "vc.example.com");
  EXPECT_EQ(vc.ParentAssetID(), "parent");
}

TEST(MetadataTest, JSONKeys) {
  VCMetadata vc;
  vc.ParentAssetIDField = "p1";
  vc.UUID = "u1";
  vc.Version = *semver::NewVersion("7.0");
  vc.Host = "vc";
  EXPECT_EQ(*ToJSON(vc),
            R"({"ParentAssetIDField":"p1","uuid":"u1","version":"7.0.0","host":"vc"})");

  ApacheServerMetadata apache;
  // On a default record, empty strings encode as "" and the unset version as null.
  EXPECT_EQ(*ToJSON(apache), R"({"ParentAssetIDField":"","homeDirectory":"","version":null})");

  InstalledSoftwareMetadata sw;
  sw.Name = "nginx";
  sw.IsRunning = true;
  EXPECT_EQ(*ToJSON(sw), R"({"ParentAssetIDField":"","name":"nginx","version":null,)"
                         R"("installPath":"","isRunning":true})");

  VMMetadata vm;
  vm.ParentAssetIDField = "esx-1";
  vm.Name = "web<1>";
  vm.OS.Name = "Ubuntu";
  vm.OS.Family = features::OSFamily("Linux");
  vm.VSphere.MORef = "vm-42";
  vm.VSphere.VCUUID = "vcu";
  vm.VSphere.GuestToolsInstalled = true;
  vm.AWS.AccountID = "123";
  vm.Platform = features::kPlatformVMware;
  vm.PlatformVMID = "pvm";
  // Aggregate order is CPUCount, RAMSizeMiB, TotalStorageBytes: 4 CPUs, 8192 MiB (8 GiB) and 100
  // GiB.
  vm.Resources = {4, 8192, 107374182400};
  vm.Collection.HasInventoryData = true;
  vm.PowerState = features::kInstanceStatusOn;
  const std::string want =
      R"({"ParentAssetIDField":"esx-1","name":"web\u003c1\u003e",)"
      R"("os":{"name":"Ubuntu","family":"Linux","version":null,"networkConnections":null,)"
      R"("mounts":null},)"
      R"("vsphere":{"moRef":"vm-42","vcVersion":null,"esxVersion":null,)"
      R"("vsphereStoragePath":"","fullPath":"","vcUuid":"vcu","guestToolsInstalled":true,)"
      R"("vcHost":""},)"
      R"("hvx":{"inventoryPath":""},"aws":{"accountID":"123","region":""},)"
      R"("platform":"VMware","platformVMID":"pvm",)"
      R"("resources":{"CPUCount":4,"RAMSizeMiB":8192,"TotalStorageBytes":107374182400},)"
      R"("collection":{"hasInventoryData":true,"hasGuestData":false},"instanceStatus":"on"})";
  // The expected string has no "ipAddresses" key because the list is still empty and omitempty
  // leaves it out.
  EXPECT_EQ(*ToJSON(vm), want);

  vm.VSphere.IPAddresses.push_back(net::ParseIP("10.0.0.7"));
  vm.PowerState.reset();
  auto with_ips = *ToJSON(vm);
  // With one address, the key appears between guestToolsInstalled and vcHost, its position in the
  // stored form.
  EXPECT_NE(with_ips.find(R"("guestToolsInstalled":true,"ipAddresses":["10.0.0.7"],"vcHost")"),
            std::string::npos)
      << with_ips;
  // A reset optional is written as null, not left out.
  EXPECT_NE(with_ips.find(R"("instanceStatus":null})"), std::string::npos);

  VMMetadata back;
  // Decodes into a default VMMetadata. The checks cover the unescaped name, a value beyond 32 bits
  // and the restored address list.
  ASSERT_TRUE(FromJSON(with_ips, back).has_value());
  EXPECT_EQ(back.ParentAssetIDField, "esx-1");
  EXPECT_EQ(back.Name, "web<1>");
  EXPECT_EQ(back.Resources.TotalStorageBytes, 107374182400);
  ASSERT_EQ(back.VSphere.IPAddresses.size(), 1u);
  EXPECT_EQ(back.VSphere.IPAddresses[0].String(), "10.0.0.7");
  // The null written above decodes back to an empty optional.
  EXPECT_FALSE(back.PowerState.has_value());
}

}  // namespace
}  // namespace kavet::sorvicontracts
