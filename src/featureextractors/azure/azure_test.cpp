/*
 * Runs ExtractFeatures on the committed sample record and on small hand-built JSON records,
 * checking feature values, error messages and error kinds by feature ID. Two tests also call
 * Register and run the registered extractor through Extract to check the parsed item it yields.
 * extractOK fails the test when the whole record does not decode and then returns an empty map, so
 * the later checks run against that map. withShape wraps its text in a Shape member, which is
 * where the RAM and vCPU text is read from.
 */
#include "featureextractors/azure/azure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "featureextractors/inventoryrecord_test.h"
#include "featureextractors/testutil_test.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"

namespace kavet::featureextractors::azure {
namespace {

namespace f = ::kavet::features;
using inventoryrecordtest::Bytes;
using inventoryrecordtest::ErrorOf;
using inventoryrecordtest::FeatureOf;
using inventoryrecordtest::ValueOf;

const std::string kVM1 = KAVET_SOURCE_DIR "/src/featureextractors/azure/testdata/vm1.json";

dataitem::FeatureOrErrorMap extractOK(const std::string& json, const Context& ctx = Background()) {
  auto m = ExtractFeatures(ctx, Bytes(json));
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : dataitem::FeatureOrErrorMap{};
}

// withShape(R"("VCPU":"8")") gives {"Shape":{"VCPU":"8"}}; a non-empty rest is appended after a
// comma as further top-level members.
std::string withShape(const std::string& shape, const std::string& rest = "") {
  return R"({"Shape":{)" + shape + "}" + (rest.empty() ? "" : "," + rest) + "}";
}

// Checks all 19 features of the sample VM, the info lines logged through a recording mirror, and
// the parsed item the registered extractor makes from the same bytes.
TEST(AzureExtract, CommittedRecord) {
  auto mirror = std::make_shared<testutil::RecordingMirror>();
  auto m = extractOK(inventoryrecordtest::ReadFile(kVM1), testutil::RecordingContext(mirror));
  ASSERT_EQ(m.size(), 19u);
  EXPECT_EQ(ValueOf<f::PlatformType>(m, f::kPlatform), "Azure");
  EXPECT_EQ(ValueOf<std::string>(m, f::kPlatformVMID), "5f9c2b3e-8a41-4d6f-9c1e-2a7b3c4d5e6f");
  EXPECT_EQ(ValueOf<std::string>(m, f::kVMName), "vm1");
  EXPECT_EQ(ValueOf<std::string>(m, f::kCPUArchitecture), "x64");
  EXPECT_EQ(ValueOf<int32_t>(m, f::kLogicalCPUCount), 4);
  // 16 GiB, that is 16 x 2^30 = 17179869184 bytes.
  EXPECT_EQ(ValueOf<int64_t>(m, f::kRAMSize), 17179869184);
  EXPECT_EQ(ValueOf<std::string>(m, f::kAzureLocation), "westeurope");
  EXPECT_EQ(ValueOf<std::string>(m, f::kAzureMachineType), "Standard_D4s_v3");
  EXPECT_EQ(ValueOf<std::string>(m, f::kAzureProvisioningState), "Succeeded");
  EXPECT_EQ(ValueOf<std::string>(m, f::kAzureSubscriptionID), "0b1f6471-1bf0-4dda-aec3-111122223333");
  // The subscription and resource group come from the subscriptions and resourceGroups segments of
  // the VM's resource id.
  EXPECT_EQ(ValueOf<std::string>(m, f::kAzureResourceGroupID), "rg-velmora-web");
  // Tag values pass through as strings, and an empty value is kept.
  EXPECT_EQ((ValueOf<f::StringMap>(m, f::kAzureTags)),
            (f::StringMap{{"env", "test"},
                          {"owner", ""},
                          {"platformsettings.host_environment.disablehyperthreading", "TRUE"}}));
  // The disable tag holds "TRUE" in upper case and still turns hyperthreading off, so the value is
  // compared without regard to case; the key is not (see ResourceIDTagsAndOS).
  EXPECT_FALSE(ValueOf<bool>(m, f::kAzureHyperthreading));
  // Every feature that came out carries empty evidence; entries holding an error are skipped here.
  for (const auto& [id, entry] : m) {
    auto [feature, err] = entry->Get();
    if (feature) {
      EXPECT_EQ(feature->Evidence, "") << id;
    }
  }

  // Two interfaces, both hardware and up; the first one's configuration gives a private
  // (dynamic) and a public (static) address in one subnet.
  const auto nics = ValueOf<f::NICsCollection>(m, f::kNICs);
  ASSERT_EQ(nics.size(), 2u);
  EXPECT_EQ(nics[0].Index, 0);
  EXPECT_EQ(nics[1].Index, 1);
  EXPECT_TRUE(nics[0].IsHardware && nics[0].IsUp && nics[1].IsHardware && nics[1].IsUp);
  EXPECT_EQ(nics[0].MACAddress.String(), "00:0d:3a:2b:4c:5d");
  ASSERT_EQ(nics[0].IPs.size(), 2u);
  EXPECT_EQ(nics[0].IPs[0].IP, net::IP::V4(10, 0, 0, 4));
  // The IPv4 address is held in its 16-byte form, so comparisons with net::IP::V4 values must use
  // that form too.
  EXPECT_EQ(nics[0].IPs[0].IP.size(), 16u);
  EXPECT_EQ(nics[0].IPs[0].Assignment, "DHCP");
  EXPECT_EQ(nics[0].IPs[1].Assignment, "static");
  ASSERT_TRUE(nics[0].IPs[0].Subnet && nics[0].IPs[1].Subnet);
  EXPECT_EQ(nics[0].IPs[0].Subnet->String(), "10.0.0.0/24");
  EXPECT_EQ(*nics[0].IPs[1].Subnet, *nics[0].IPs[0].Subnet);
  EXPECT_EQ(ValueOf<net::HardwareAddr>(m, f::kPrimaryMACAddress), nics[0].MACAddress);
  // The flat list takes the first interface's two addresses in order, followed by fd00::5, which
  // does not come from that interface.
  EXPECT_EQ(ValueOf<f::IPAddressesCollection>(m, f::kIPAddresses).Strings(),
            (std::vector<std::string>{"10.0.0.4", "20.50.60.70", "fd00::5"}));

  const auto os = ValueOf<f::GuestOSType>(m, f::kGuestOS);
  EXPECT_EQ(os.Family, "Windows");
  EXPECT_FALSE(os.Name.empty());
  ASSERT_TRUE(os.Version);
  EXPECT_EQ(os.Version->String(), "17763.5329.240105");
  // The guest OS is reported with confidence 2.
  EXPECT_EQ(FeatureOf(m, f::kGuestOS)->Confidence, 2u);

  // The disk without properties is skipped with an info line.
  const auto disks = ValueOf<f::DiskInfosCollection>(m, f::kDisks);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0]->SizeBytes, 137438953472);
  EXPECT_EQ(disks[0]->VolumeTypeLabel, "Premium_LRS");
  EXPECT_EQ(disks[0]->Label, "vm1_OsDisk_1");
  // Each info line is logged exactly once; neither the disk without properties nor the unknown
  // metric name fails a feature.
  EXPECT_EQ(mirror->Find("AzureInventoryExtractor: VM disk has no properties").size(), 1u);
  EXPECT_EQ(mirror->Find("AzureInventoryExtractor: Unknown metric name").size(), 1u);

  // CPU and memory at one timestamp; memory in use is (1 - 4 GiB / 16 GiB) x 100.
  auto samples = ValueOf<f::ListOf<f::InventoryPerfSample>>(m, f::kInventoryPerfSamples);
  ASSERT_EQ(samples.size(), 2u);
  // Sorted by timestamp so the checks do not depend on the order in which the samples come out.
  std::sort(samples.begin(), samples.end(),
            [](const auto& a, const auto& b) { return a.Timestamp.Before(b.Timestamp); });
  EXPECT_DOUBLE_EQ(samples[0].Metrics.at(f::PerformanceMetric{0}), 12.5);
  EXPECT_DOUBLE_EQ(samples[0].Metrics.at(f::PerformanceMetric{1}), 75);
  // The later timestamp holds a single metric.
  EXPECT_EQ(samples[1].Metrics.size(), 1u);

  Register();
  auto results = Extract(Background(), inventoryrecordtest::RawItem(
                                           dataitem::kAzureVM, inventoryrecordtest::ReadFile(kVM1)));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0]->PDIs().size(), 1u);
  // The parsed item keeps the VM ID and the NICs under Fingerprint- names; without either, the
  // framework keeps no item (see the "{}" record in InterfacesAndMatchingRules).
  EXPECT_TRUE(results[0]->PDIs()[0]->Features.count("Fingerprint-PlatformVMID"));
  EXPECT_TRUE(results[0]->PDIs()[0]->Features.count("Fingerprint-NICs"));
}

TEST(AzureExtract, MemoryAndVCPU) {
  // Memory is a GiB count written as decimal text: "3.5" gives 3.5 x 2^30 = 3758096384, and "1e1"
  // gives 10 GiB. "1e12" x 2^30 is about 1.07e21, which is over the int64 limit of about 9.22e18,
  // so it is refused. NaN, infinities, text with a unit and empty text are refused as well, and
  // "0" has an error of its own.
  const struct {
    std::string memory;
    int64_t bytes;    // when err is empty
    std::string err;  // prefix of the error
  } cases[] = {
      {"16", 17179869184, ""},
      {"3.5", 3758096384, ""},
      {"0.5", 536870912, ""},
      {"+2", 2147483648, ""},
      {"1e1", 10737418240, ""},
      {"0", 0, "RAM size is 0"},
      {"NaN", 0, "parsing RAM size: "},
      {"nan", 0, "parsing RAM size: "},
      {"Inf", 0, "parsing RAM size: "},
      {"-infinity", 0, "parsing RAM size: "},
      {"1e400", 0, "parsing RAM size: "},
      {"1e12", 0, "parsing RAM size: "},  // beyond 64 bits of bytes
      {"16 GiB", 0, "parsing RAM size: "},
      {"", 0, "parsing RAM size: "},
  };
  // Each record also has a CPU metric with no series; its presence makes the samples provider ask
  // for the total memory, so that provider's error repeats the RAM error behind a prefix.
  for (const auto& c : cases) {
    // A Memory sample makes the sample rule read the total too.
    auto m = extractOK(withShape(R"("Memory":")" + c.memory + R"(")",
                                 R"("Metrics":[{"name":{"value":"Percentage CPU"},"timeseries":[]}])"));
    if (c.err.empty()) {
      EXPECT_EQ(ValueOf<int64_t>(m, f::kRAMSize), c.bytes) << c.memory;
      continue;
    }
    const std::string err = ErrorOf(m, f::kRAMSize).Message();
    // rfind(prefix, 0) == 0 holds only when the message starts with the prefix.
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << c.memory << ": " << err;
    EXPECT_EQ(ErrorOf(m, f::kInventoryPerfSamples).Message(), "failed to get total memory: " + err);
  }
  // Without a Memory member, RAM is a missing-data error; a null entry in Metrics still decodes,
  // and VCPU is parsed on its own.
  auto noMemory = extractOK(withShape(R"("VCPU":"8")", R"("Metrics":[null])"));
  EXPECT_TRUE(IsErr(ErrorOf(noMemory, f::kRAMSize), f::NewErrorFeatureDataMissing(f::kRAMSize)));
  // The sample error wraps the missing-data error, which stays reachable.
  const Error samplesErr = ErrorOf(noMemory, f::kInventoryPerfSamples);
  EXPECT_EQ(samplesErr.Message(), "failed to get total memory: missing data for feature RAMSize");
  EXPECT_TRUE(Is<f::ErrorFeatureDataMissing>(samplesErr));
  EXPECT_EQ(ValueOf<int32_t>(noMemory, f::kLogicalCPUCount), 8);

  // vCPU text carrying a unit fails only LogicalCPUCount.
  auto badCPU = extractOK(withShape(R"("VCPU":"8 vCPUs")"));
  EXPECT_EQ(ErrorOf(badCPU, f::kLogicalCPUCount).Message().rfind("parsing vCPU count: ", 0), 0u);
}

TEST(AzureExtract, ResourceIDTagsAndOS) {
  const auto vm = [](const std::string& members) {
    return R"({"VirtualMachine":{)" + members + "}}";
  };
  // The id is split at its slashes: "/subscriptions/S1/resourceGroups/RG1/..." gives S1 and RG1.
  auto ok = extractOK(vm(R"("id":"/subscriptions/S1/resourceGroups/RG1/providers/Microsoft.Compute/virtualMachines/vm1")"));
  EXPECT_EQ(ValueOf<std::string>(ok, f::kAzureSubscriptionID), "S1");
  EXPECT_EQ(ValueOf<std::string>(ok, f::kAzureResourceGroupID), "RG1");
  const std::string eight = "subscriptions/S1/resourceGroups/RG1/providers/Microsoft.Compute/virtualMachines/vm1";
  // The same id without its leading slash fails both features, and the error quotes the id.
  auto bad = extractOK(vm(R"("id":")" + eight + "\""));
  EXPECT_EQ(ErrorOf(bad, f::kAzureSubscriptionID).Message(), "invalid VM ID: \"" + eight + "\"");
  EXPECT_EQ(ErrorOf(bad, f::kAzureResourceGroupID).Message(), "invalid VM ID: \"" + eight + "\"");

  // The tag key must match exactly, while its value is compared without case. Only "true" turns
  // hyperthreading off; "false", null, a key in other case or a missing tag leave it on.
  const struct {
    std::string tags;
    bool ht;
  } tagCases[] = {
      {R"({"platformsettings.host_environment.disablehyperthreading":"true"})", false},
      {R"({"platformsettings.host_environment.disablehyperthreading":"false"})", true},
      {R"({"platformsettings.host_environment.disablehyperthreading":null})", true},
      {R"({"PlatformSettings.host_environment.disablehyperthreading":"true"})", true},
      {"{}", true},
  };
  for (const auto& c : tagCases) {
    auto m = extractOK(vm(R"("tags":)" + c.tags));
    EXPECT_EQ(ValueOf<bool>(m, f::kAzureHyperthreading), c.ht) << c.tags;
  }
  // No tags member, or a null one, makes both the tags and the hyperthreading feature missing
  // data.
  for (const std::string tags : {"", R"("tags":null)"}) {
    auto m = extractOK(vm(tags));
    EXPECT_TRUE(Is<f::ErrorFeatureDataMissing>(ErrorOf(m, f::kAzureTags)));
    EXPECT_TRUE(Is<f::ErrorFeatureDataMissing>(ErrorOf(m, f::kAzureHyperthreading)));
  }

  // osType "Linux" passes through, any other value gives "Other", and no osType gives an empty
  // family. The image offer gives the name "Ubuntu", and an exactVersion that does not parse
  // leaves Version empty without failing the feature.
  const struct {
    std::string osType;
    std::string family;
  } osCases[] = {{R"("osDisk":{"osType":"Linux"})", "Linux"},
                 {R"("osDisk":{"osType":"FreeBSD"})", "Other"},
                 {R"("osDisk":{})", ""}};
  for (const auto& c : osCases) {
    auto m = extractOK(vm(R"("properties":{"storageProfile":{)" + c.osType +
                          R"(,"imageReference":{"offer":"0001-com-ubuntu-server-jammy","exactVersion":"not a version"}}})"));
    const auto os = ValueOf<f::GuestOSType>(m, f::kGuestOS);
    EXPECT_EQ(os.Family, c.family);
    EXPECT_EQ(os.Name, "Ubuntu");
    EXPECT_FALSE(os.Version);
  }
  // Properties without a storageProfile make GuestOS missing data.
  auto noStorage = extractOK(vm(R"("properties":{"vmId":"x"})"));
  EXPECT_TRUE(Is<f::ErrorFeatureDataMissing>(ErrorOf(noStorage, f::kGuestOS)));
}

TEST(AzureExtract, InterfacesAndMatchingRules) {
  const auto nics = [](const std::string& list) { return R"({"NICs":)" + list + "}"; };
  // A bad MAC fails both MAC features; the addresses are still listed.
  auto bad = extractOK(nics(R"([{"properties":{"macAddress":"00-0D-3A","ipConfigurations":[{"properties":{"privateIPAddress":"10.1.1.1"}}]}}])"));
  // A MAC in the form "00-0D-3A" fails to parse, and the message starts with the parser's prefix.
  EXPECT_EQ(ErrorOf(bad, f::kNICs).Message().rfind("parsing MAC address: ", 0), 0u);
  EXPECT_EQ(ErrorOf(bad, f::kPrimaryMACAddress).Message().rfind("parsing MAC address: ", 0), 0u);
  EXPECT_EQ(ValueOf<f::IPAddressesCollection>(bad, f::kIPAddresses).Strings(),
            (std::vector<std::string>{"10.1.1.1"}));

  // A first interface without a MAC gives an empty MAC, not a missing feature; a bad address
  // gives an empty one.
  auto noMAC = extractOK(nics(R"([{"properties":{"ipConfigurations":[{"properties":{"privateIPAddress":"bogus","privateIPAllocationMethod":"static"}}]}}])"));
  EXPECT_TRUE(ValueOf<net::HardwareAddr>(noMAC, f::kPrimaryMACAddress).empty());
  const auto list = ValueOf<f::NICsCollection>(noMAC, f::kNICs);
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0].IPs.size(), 1u);
  EXPECT_TRUE(list[0].IPs[0].IP.empty());
  EXPECT_EQ(list[0].IPs[0].Assignment, "");  // only "Static" maps, exactly

  // An empty interface list makes NICs missing data but gives IPAddresses as an empty list rather
  // than an error.
  auto none = extractOK(nics("[]"));
  EXPECT_TRUE(Is<f::ErrorFeatureDataMissing>(ErrorOf(none, f::kNICs)));
  EXPECT_TRUE(ValueOf<f::IPAddressesCollection>(none, f::kIPAddresses).empty());

  // The record's own members match without regard to case, the Resource Manager members
  // inside only exactly.
  auto folded = extractOK(R"({"virtualmachine":{"name":"vm9","Properties":{"vmId":"id9"},"Location":"x"},"shape":{"vcpu":"2"}})");
  // "name" is spelled the way Resource Manager spells it, so it matches. "Properties" and
  // "Location" are not, so PlatformVMID and AzureLocation are missing, while the folded
  // "virtualmachine", "shape" and "vcpu" still match.
  EXPECT_EQ(ValueOf<std::string>(folded, f::kVMName), "vm9");
  EXPECT_EQ(ValueOf<int32_t>(folded, f::kLogicalCPUCount), 2);
  EXPECT_TRUE(Is<f::ErrorFeatureDataMissing>(ErrorOf(folded, f::kPlatformVMID)));
  EXPECT_TRUE(Is<f::ErrorFeatureDataMissing>(ErrorOf(folded, f::kAzureLocation)));

  // A record with neither a VM ID nor an interface has no fingerprint: the framework drops it.
  Register();
  // Extract still returns one result for the raw item, holding zero parsed items.
  auto results = Extract(Background(), inventoryrecordtest::RawItem(dataitem::kAzureVM, "{}"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]->PDIs().empty());

  // A top-level array, a number where a string belongs and truncated JSON each fail the whole
  // record at decoding rather than single features.
  for (const std::string body : {"[]", R"({"VirtualMachine":{"name":5}})", "{"}) {
    auto r = ExtractFeatures(Background(), Bytes(body));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Message().rfind("unmarshalling AzureInventoryData: ", 0), 0u)
        << r.error().Message();
  }
}

}  // namespace
}  // namespace kavet::featureextractors::azure
