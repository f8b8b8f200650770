/*
 * Checks the EC2 extractor by building instance records as JSON text, passing them through
 * ExtractFeatures and reading each feature's value, evidence, confidence or error from the
 * returned map. Most cases splice JSON fragments into a one-instance record built by record. The
 * first case instead runs a fixture script and also drives the registered extractor through the
 * framework's Extract. Log output is checked through a recording mirror passed in the context. The
 * cases cover region, CPU options, memory, name and state, guest OS, disks, NICs and addresses,
 * performance samples, and the rules for decoding and size.
 */
#include "featureextractors/aws/ec2/ec2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "featureextractors/inventoryrecord.h"
#include "featureextractors/inventoryrecord_test.h"
#include "featureextractors/testutil_test.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"
#include "shared/collect/aws/ec2/collector.h"

namespace kavet::featureextractors::ec2 {
namespace {

namespace f = ::kavet::features;
using inventoryrecordtest::Bytes;
using inventoryrecordtest::ErrorOf;
using inventoryrecordtest::FeatureOf;
using inventoryrecordtest::ValueOf;

// Runs the extraction and, if the whole record fails, records a non-fatal failure carrying the
// error's message and hands back an empty map, so the case carries on.
dataitem::FeatureOrErrorMap extractOK(const std::string& json, const Context& ctx = Background()) {
  auto m = ExtractFeatures(ctx, Bytes(json));
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : dataitem::FeatureOrErrorMap{};
}

// A record with one instance whose parts the cases fill in.
std::string record(const std::string& instance, const std::string& rest = "") {
  // The instance fragment is appended inside the Instance object after the fixed ID, and rest goes
  // beside Instance at top level. For example, a fragment of "State":{"Name":"running"} yields
  // {"Instance":{"InstanceId":"i-0123456789abcdef0","State":{"Name":"running"}}}. An empty part
  // adds no comma, so record("") is an instance with only its ID.
  return R"({"Instance":{"InstanceId":"i-0123456789abcdef0")" +
         (instance.empty() ? "" : "," + instance) + "}" + (rest.empty() ? "" : "," + rest) + "}";
}

TEST(EC2Extract, MotoInstance) {
  KAVET_RUN_FIXTURE(json, KAVET_SOURCE_DIR "/scripts/fixtures/ec2_record.py");
  auto m = extractOK(json);
  // The exact count of 19 entries covers features and errors together, so any feature added to or
  // dropped from the extractor's output changes this assertion.
  ASSERT_EQ(m.size(), 19u);

  EXPECT_EQ(ValueOf<std::string>(m, f::kAWSRegion), "eu-west-3");
  // The evidence names the availability zone it came from, while the value is the region cut from
  // it.
  EXPECT_EQ(FeatureOf(m, f::kAWSRegion)->Evidence,
            "EC2:DescribeInstances().Placement.AvailabilityZone = eu-west-3a");
  // 8589934592 bytes is 8 GiB, 8 × 1073741824.
  EXPECT_EQ(ValueOf<int64_t>(m, f::kRAMSize), 8589934592);
  EXPECT_EQ(ValueOf<std::string>(m, f::kVMName), "web01");
  // Confidence 5 comes with a Name tag; MemoryNameAndState shows 1 for the fallback to the
  // instance ID.
  EXPECT_EQ(FeatureOf(m, f::kVMName)->Confidence, 5u);
  EXPECT_EQ(ValueOf<std::string>(m, f::kAWSAccountID), "123456789012");
  EXPECT_EQ(ValueOf<std::string>(m, f::kAWSInstanceType), "m5.large");
  EXPECT_EQ(ValueOf<f::InstanceStatusType>(m, f::kInstanceStatus), "on");
  EXPECT_EQ(ValueOf<f::PlatformType>(m, f::kPlatform), "AWS");

  // moto writes no CPU options.
  EXPECT_TRUE(Is<f::ErrorFeatureDataMissing>(ErrorOf(m, f::kLogicalCPUCount)));
  EXPECT_TRUE(Is<f::ErrorFeatureDataMissing>(ErrorOf(m, f::kAWSHyperthreading)));

  const auto nics = ValueOf<f::NICsCollection>(m, f::kNICs);
  ASSERT_EQ(nics.size(), 1u);
  EXPECT_TRUE(nics[0].IsHardware);  // NetworkCardIndex 0 counts
  EXPECT_TRUE(nics[0].IsUp);
  // The primary MAC is the MAC of the one interface.
  EXPECT_EQ(nics[0].MACAddress, ValueOf<net::HardwareAddr>(m, f::kPrimaryMACAddress));

  // A Linux image without Platform: Linux, guessed.
  const auto os = ValueOf<f::GuestOSType>(m, f::kGuestOS);
  EXPECT_EQ(os.Family, "Linux");
  EXPECT_TRUE(os.Is64Bit);
  // A guessed Linux gets confidence 2, one below a named platform in the GuestOS cases.
  EXPECT_EQ(FeatureOf(m, f::kGuestOS)->Confidence, 2u);

  const auto disks = ValueOf<f::DiskInfosCollection>(m, f::kDisks);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0]->Label, "/dev/sda1");
  // The fixture's volume size is not pinned, only that it is positive.
  EXPECT_GT(disks[0]->SizeBytes, 0);

  // The fixture's CloudWatch points, filed under CPU by their query ID.
  const auto samples = ValueOf<f::ListOf<f::InventoryPerfSample>>(m, f::kInventoryPerfSamples);
  ASSERT_EQ(samples.size(), 3u);
  // PerformanceMetric 0 is the CPU metric, so each of the three samples carries a CPU value.
  for (const auto& s : samples) EXPECT_EQ(s.Metrics.count(f::PerformanceMetric{0}), 1u);

  // Registered and run by the framework, the item keeps its two fingerprints.
  Register();
  auto results = Extract(Background(), inventoryrecordtest::RawItem(dataitem::kAWSVM, json));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0]->PDIs().size(), 1u);
  // The one item is a VM asset whose feature map holds both fingerprint keys.
  EXPECT_EQ(results[0]->PDIs()[0]->AssetType, "VM");
  EXPECT_TRUE(results[0]->PDIs()[0]->Features.count("Fingerprint-PlatformVMID"));
  EXPECT_TRUE(results[0]->PDIs()[0]->Features.count("Fingerprint-NICs"));
}

// The table pins the parsing. Trailing zone letters and Local or Wavelength suffixes are cut back
// to the parent region. Upper case, a name lacking its middle part such as "eu-3a", or a bare word
// give no region at all.
TEST(EC2Extract, RegionOfZone) {
  const struct {
    std::string zone;
    std::optional<std::string> region;
  } cases[] = {
      {"eu-west-3a", "eu-west-3"},
      {"eu-west-3c", "eu-west-3"},
      {"us-west-2-lax-1a", "us-west-2"},    // Local Zone: the parent region
      {"us-east-1-wl1-bos-wlz-1", "us-east-1"},  // Wavelength Zone
      {"us-gov-west-1a", "us-gov-west-1"},
      {"ap-southeast-10b", "ap-southeast-10"},
      {"local", std::nullopt},
      {"EU-WEST-3a", std::nullopt},
      {"eu-3a", std::nullopt},
  };
  // Streaming the zone into the failure names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(RegionOfZone(c.zone), c.region) << c.zone;

  // An empty zone and one that does not parse both end as the plain data-missing error for
  // AWSRegion, never as a parse error; IsErr compares against a freshly built one.
  for (const std::string zone : {"", "zone-a"}) {
    auto m = extractOK(record(R"("Placement":{"AvailabilityZone":")" + zone + R"("})"));
    EXPECT_TRUE(IsErr(ErrorOf(m, f::kAWSRegion), f::NewErrorFeatureDataMissing(f::kAWSRegion)))
        << zone;
  }
  // For a Local Zone the value is the parent region, but the evidence keeps the full zone.
  auto m = extractOK(record(R"("Placement":{"AvailabilityZone":"us-west-2-lax-1a"})"));
  EXPECT_EQ(ValueOf<std::string>(m, f::kAWSRegion), "us-west-2");
  EXPECT_EQ(FeatureOf(m, f::kAWSRegion)->Evidence,
            "EC2:DescribeInstances().Placement.AvailabilityZone = us-west-2-lax-1a");
}

// The logical CPU count is CoreCount × ThreadsPerCore; with ThreadsPerCore absent the count is
// doubled, so CoreCount 4 gives 8 while hyperthreading stays missing. ThreadsPerCore 0 gives a
// count of 0 and the hyperthreading error "ThreadsPerCore is 0"; 1 means false and 2 means true.
// Without CoreCount the count is missing, but the flag still comes from ThreadsPerCore.
TEST(EC2Extract, CPUOptions) {
  const struct {
    std::string options;
    std::optional<int32_t> count;
    std::optional<bool> ht;
    // htError is read only when ht is empty; the empty strings in rows with a flag are never
    // checked.
    std::string htError;
  } cases[] = {
      {R"({"CoreCount":4})", 8, std::nullopt, "missing data for feature AWSHyperthreading"},
      {R"({"CoreCount":4,"ThreadsPerCore":0})", 0, std::nullopt, "ThreadsPerCore is 0"},
      {R"({"CoreCount":4,"ThreadsPerCore":1})", 4, false, ""},
      {R"({"CoreCount":2,"ThreadsPerCore":2})", 4, true, ""},
      {R"({"ThreadsPerCore":2})", std::nullopt, true, ""},
  };
  for (const auto& c : cases) {
    auto m = extractOK(record(R"("CpuOptions":)" + c.options));
    if (c.count) EXPECT_EQ(ValueOf<int32_t>(m, f::kLogicalCPUCount), *c.count) << c.options;
    else EXPECT_TRUE(Is<f::ErrorFeatureDataMissing>(ErrorOf(m, f::kLogicalCPUCount)));
    if (c.ht) EXPECT_EQ(ValueOf<bool>(m, f::kAWSHyperthreading), *c.ht) << c.options;
    else EXPECT_EQ(ErrorOf(m, f::kAWSHyperthreading).Message(), c.htError) << c.options;
  }
  auto m = extractOK(record(R"("CpuOptions":{"CoreCount":4,"ThreadsPerCore":2})"));
  // The evidence names ThreadsPerCore, the member the flag is drawn from.
  EXPECT_EQ(FeatureOf(m, f::kAWSHyperthreading)->Evidence,
            "EC2:DescribeInstances().CpuOptions.ThreadsPerCore = 2");
}

TEST(EC2Extract, MemoryNameAndState) {
  // The InstanceType object sits beside Instance (the rest argument); 16384 MiB × 1048576 gives
  // the 17179869184 bytes expected.
  auto m = extractOK(record("", R"("InstanceType":{"InstanceType":"r5.large","MemoryInfo":{"SizeInMiB":16384}})"));
  EXPECT_EQ(ValueOf<int64_t>(m, f::kRAMSize), 17179869184);
  EXPECT_EQ(FeatureOf(m, f::kRAMSize)->Evidence,
            "EC2:DescribeInstanceTypes().MemoryInfo.SizeInMiB = 16384");

  // Without a usable Name tag the instance ID names the VM, with the lowest confidence.
  for (const std::string tags : {"", R"("Tags":[{"Key":"Name","Value":""},{"Key":"env"}])"}) {
    // Both an absent Tags list and a Name tag with an empty value, next to a tag with no value,
    // fall back to the ID.
    auto n = extractOK(record(tags));
    EXPECT_EQ(ValueOf<std::string>(n, f::kVMName), "i-0123456789abcdef0");
    EXPECT_EQ(FeatureOf(n, f::kVMName)->Confidence, 1u);
  }

  // AWS state names mapped to instance statuses; an empty status marks a state with no mapping,
  // which must fail with the state quoted in the message.
  const struct {
    std::string state;
    std::string status;  // empty: fails
  } states[] = {{"pending", "pending"},  {"running", "on"},  {"stopped", "off"},
                {"stopping", "suspending"}, {"terminated", ""}, {"shutting-down", ""}};
  for (const auto& s : states) {
    auto st = extractOK(record(R"("State":{"Name":")" + s.state + R"("})"));
    if (!s.status.empty()) {
      EXPECT_EQ(ValueOf<f::InstanceStatusType>(st, f::kInstanceStatus), s.status);
    } else {
      EXPECT_EQ(ErrorOf(st, f::kInstanceStatus).Message(),
                "unsupported AWS Instance State Name \"" + s.state + "\"");
    }
  }
}

// Platform is read only as lower-case "windows"; "Windows" fails as an unknown platform. An SSM
// PlatformType overrides it: MacOS gives family Other at confidence 3, and Solaris fails. With
// neither, Linux is guessed at confidence 2.
TEST(EC2Extract, GuestOS) {
  const struct {
    std::string parts;
    std::string family;  // empty: fails with err
    uint64_t confidence;
    std::string err;
  } cases[] = {
      {"", "Linux", 2, ""},
      {R"("Platform":"windows")", "Windows", 3, ""},
      {R"("Platform":"Windows")", "", 0, "unknown platform: Windows"},
      {R"("Platform":"windows"},"InstanceInformation":{"PlatformType":"MacOS")", "Other", 3, ""},
      {R"("Platform":""},"InstanceInformation":{"PlatformType":"Solaris")", "", 0,
       "unknown platform: Solaris"},
  };
  for (const auto& c : cases) {
    // A fragment containing a closing brace ends the Instance object early, so its remainder opens
    // a top-level InstanceInformation object, which record's final brace closes.
    auto m = extractOK(record(c.parts));
    if (c.family.empty()) {
      EXPECT_EQ(ErrorOf(m, f::kGuestOS).Message(), c.err);
      continue;
    }
    EXPECT_EQ(ValueOf<f::GuestOSType>(m, f::kGuestOS).Family, c.family) << c.parts;
    EXPECT_EQ(FeatureOf(m, f::kGuestOS)->Confidence, c.confidence) << c.parts;
  }

  // i386 clears Is64Bit, and SSM's name and version set Name, ID and Version, with "22.04"
  // becoming 22.4.0. The evidence joins the EC2 and SSM sources with a newline.
  auto m = extractOK(record(R"("Architecture":"i386","PlatformDetails":"Red Hat Enterprise Linux")",
                            R"("InstanceInformation":{"PlatformType":"Linux","PlatformName":"Ubuntu","PlatformVersion":"22.04"})"));
  const auto os = ValueOf<f::GuestOSType>(m, f::kGuestOS);
  EXPECT_FALSE(os.Is64Bit);
  EXPECT_EQ(os.Name, "Ubuntu");
  EXPECT_EQ(os.ID, f::kOSIDUbuntu);
  ASSERT_TRUE(os.Version);
  EXPECT_EQ(os.Version->String(), "22.4.0");
  EXPECT_EQ(FeatureOf(m, f::kGuestOS)->Evidence,
            "EC2:DescribeInstances().{Platform,PlatformDetails}\n"
            "SSM:DescribeInstanceInformation().{PlatformType,PlatformName,PlatformVersion}");
  // arm64, a Mac x86 architecture and an empty one all count as 64-bit; in these cases only i386
  // clears it.
  for (const std::string arch : {"arm64", "x86_64_mac", ""}) {
    auto a = extractOK(record(R"("Architecture":")" + arch + R"(")"));
    EXPECT_TRUE(ValueOf<f::GuestOSType>(a, f::kGuestOS).Is64Bit) << arch;
  }
}

TEST(EC2Extract, Disks) {
  // The volume is joined to its mapping by VolumeId. The ID and type come from the volume, the
  // label from the mapping's device name, and Size 8 (GiB) gives 8589934592 bytes.
  auto m = extractOK(record(R"("BlockDeviceMappings":[{"DeviceName":"/dev/xvda","Ebs":{"VolumeId":"vol-1"}}])",
                            R"("Volumes":[{"VolumeId":"vol-1","VolumeType":"gp3","Size":8}])"));
  auto disks = ValueOf<f::DiskInfosCollection>(m, f::kDisks);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0]->ID, "vol-1");
  EXPECT_EQ(disks[0]->Label, "/dev/xvda");
  EXPECT_EQ(disks[0]->VolumeTypeLabel, "gp3");
  EXPECT_EQ(disks[0]->SizeBytes, 8589934592);

  // A volume no mapping names fails the whole feature, with an error-level log line.
  auto mirror = std::make_shared<testutil::RecordingMirror>();
  // RecordingContext routes the extractor's log lines into mirror. The whole Disks feature fails
  // because vol-2 has no mapping, though vol-1 has one, and the message is logged exactly once.
  auto bad = extractOK(record(R"("BlockDeviceMappings":[{"DeviceName":"/dev/xvda","Ebs":{"VolumeId":"vol-1"}}])",
                              R"("Volumes":[{"VolumeId":"vol-1","Size":8},{"VolumeId":"vol-2","Size":1}])"),
                       testutil::RecordingContext(mirror));
  EXPECT_EQ(ErrorOf(bad, f::kDisks).Message(), "no mapping found for volume \"vol-2\"");
  EXPECT_EQ(mirror->Find("no mapping found for volume \"vol-2\"").size(), 1u);

  // With neither mappings nor volumes the list is empty rather than missing, unlike NICs below.
  auto none = extractOK(record(""));
  EXPECT_TRUE(ValueOf<f::DiskInfosCollection>(none, f::kDisks).empty());
}

TEST(EC2Extract, NICsAndAddresses) {
  auto mirror = std::make_shared<testutil::RecordingMirror>();
  // Four interfaces: a valid one at device index 0; one with the malformed MAC zz:00; one without
  // Attachment; and one at device index 2 with a hyphenated MAC, status available and a public
  // association.
  const std::string nics = R"("PublicIpAddress":"54.1.2.3","PrivateIpAddress":"10.0.0.5","NetworkInterfaces":[
      {"Attachment":{"DeviceIndex":0},"MacAddress":"02:00:00:00:00:01","Status":"in-use",
       "PrivateIpAddresses":[{"PrivateIpAddress":"10.0.0.5"},{"PrivateIpAddress":"bogus"}]},
      {"Attachment":{"DeviceIndex":1,"NetworkCardIndex":1},"MacAddress":"zz:00","Status":"in-use"},
      {"MacAddress":"02:00:00:00:00:03"},
      {"Attachment":{"DeviceIndex":2,"NetworkCardIndex":0},"MacAddress":"02-00-00-00-00-04","Status":"available",
       "Association":{"PublicIp":"54.9.9.9"},"PrivateIpAddresses":[{"PrivateIpAddress":"10.0.1.7"}]}])";
  auto m = extractOK(record(nics), testutil::RecordingContext(mirror));

  const auto list = ValueOf<f::NICsCollection>(m, f::kNICs);
  ASSERT_EQ(list.size(), 2u);  // the bad MAC and the card without attachment are left out
  EXPECT_EQ(list[0].Index, 0);
  // An interface without NetworkCardIndex is not hardware, while the one with NetworkCardIndex 0
  // at list[1] is.
  EXPECT_FALSE(list[0].IsHardware);
  EXPECT_TRUE(list[0].IsUp);
  // "bogus" is dropped from the private addresses.
  ASSERT_EQ(list[0].IPs.size(), 1u);
  // Index is the attachment's DeviceIndex, not the position in the list.
  EXPECT_EQ(list[1].Index, 2);
  EXPECT_TRUE(list[1].IsHardware);
  // Status available is not up; in-use is.
  EXPECT_FALSE(list[1].IsUp);
  ASSERT_EQ(list[1].IPs.size(), 2u);
  // The association's public address comes before the private one.
  EXPECT_EQ(list[1].IPs[0].IP.String(), "54.9.9.9");
  // One evidence line per kept interface, joined by newlines.
  EXPECT_EQ(FeatureOf(m, f::kNICs)->Evidence,
            "EC2:DescribeNetworkInterfaces().Attachment.DeviceIndex = 0\n"
            "EC2:DescribeNetworkInterfaces().Attachment.DeviceIndex = 2");
  EXPECT_EQ(ValueOf<net::HardwareAddr>(m, f::kPrimaryMACAddress).String(), "02:00:00:00:00:01");
  // Each dropped interface leaves a log line naming why.
  EXPECT_FALSE(mirror->Find("NICs: Invalid MACAddress").empty());
  EXPECT_FALSE(mirror->Find("NICs: No attachment").empty());

  const auto ips = ValueOf<f::IPAddressesCollection>(m, f::kIPAddresses).Strings();
  EXPECT_EQ(ips, (std::vector<std::string>{"54.1.2.3", "10.0.0.5", "10.0.1.7"}));
  // The primary IP is the top-level PrivateIpAddress.
  EXPECT_EQ(ValueOf<net::IP>(m, f::kPrimaryIPAddress).String(), "10.0.0.5");

  // The card at index 0 has no MAC: no primary MAC.
  auto noMAC = extractOK(record(R"("NetworkInterfaces":[{"Attachment":{"DeviceIndex":0}}])"));
  // An attached interface without a MAC is still listed but yields no primary MAC.
  EXPECT_TRUE(Is<f::ErrorFeatureDataMissing>(ErrorOf(noMAC, f::kPrimaryMACAddress)));
  EXPECT_TRUE(ValueOf<f::NICsCollection>(noMAC, f::kNICs).size() == 1);
  auto absent = extractOK(record(""));
  // Without NetworkInterfaces, both NICs and the primary MAC are missing, not empty.
  EXPECT_TRUE(Is<f::ErrorFeatureDataMissing>(ErrorOf(absent, f::kNICs)));
  EXPECT_TRUE(Is<f::ErrorFeatureDataMissing>(ErrorOf(absent, f::kPrimaryMACAddress)));
}

TEST(EC2Extract, PerfSamples) {
  // Metric IDs as the collector builds them: QueryPrefix of the name, "_", the ID's tail.
  const struct {
    std::string name;
    int64_t metric;
  } names[] = {{"CPUUtilization", 0}, {"mem_used_percent", 1}, {"NetworkOut", 5},
               {"NetworkIn", 4},      {"EBSReadOps", 2},       {"EBSWriteOps", 3}};
  std::string metrics;
  // v starts at 1 and rises per name, so CPU gets 1, memory 2, NetworkOut 3, NetworkIn 4,
  // EBSReadOps 5 and EBSWriteOps 6; the assertions below read these back through the metric
  // numbers.
  double v = 1;
  for (const auto& n : names) {
    if (!metrics.empty()) metrics += ",";
    metrics += Sprintf(R"({"Id":"%s_0123456789abcdef0","Timestamps":["2026-12-01T10:00:00Z"],"Values":[%v]})",
                       kavet::ec2::QueryPrefix(n.name), v++);
  }
  // Skipped: two underscores, no underscore, an unknown prefix, a length mismatch, no ID. The
  // same instant in another zone falls into the one sample.
  metrics += R"(,{"Id":"cpu_utilization_x","Timestamps":["2026-12-01T10:00:00Z"],"Values":[99]},
      {"Id":"cpuutilization","Timestamps":["2026-12-01T10:00:00Z"],"Values":[99]},
      {"Id":"diskreadbytes_x","Timestamps":["2026-12-01T10:00:00Z"],"Values":[99]},
      {"Id":"cpuutilization_y","Timestamps":["2026-12-01T10:00:00Z"],"Values":[]},
      {"Timestamps":["2026-12-01T10:00:00Z"],"Values":[99]},
      {"Id":"networkin_x","Timestamps":["2026-12-01T11:00:00+01:00","2026-12-01T10:10:00Z"],"Values":[7,8]})";
  // The Metrics array goes beside Instance.
  auto m = extractOK(record("", R"("Metrics":[)" + metrics + "]"));
  auto samples = ValueOf<f::ListOf<f::InventoryPerfSample>>(m, f::kInventoryPerfSamples);
  // The kept results collapse into two instants: 10:00Z, which also takes 11:00+01:00, and 10:10Z.
  ASSERT_EQ(samples.size(), 2u);
  // Sorting by time keeps the checks independent of the order the samples come back in.
  std::sort(samples.begin(), samples.end(),
            [](const auto& a, const auto& b) { return a.Timestamp.Before(b.Timestamp); });
  const auto& first = samples[0].Metrics;
  // Six metrics means none of the skipped results added a value.
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first.at(f::PerformanceMetric{0}), 1);
  EXPECT_EQ(first.at(f::PerformanceMetric{1}), 2);
  EXPECT_EQ(first.at(f::PerformanceMetric{5}), 3);
  // networkin_x comes after networkin_0123... in ID order and wins the shared instant.
  EXPECT_EQ(first.at(f::PerformanceMetric{4}), 7);
  EXPECT_EQ(first.at(f::PerformanceMetric{2}), 5);
  EXPECT_EQ(first.at(f::PerformanceMetric{3}), 6);
  // The 10:10Z instant holds only networkin_x's second value.
  EXPECT_EQ(samples[1].Metrics.at(f::PerformanceMetric{4}), 8);

  // An empty Metrics array gives an empty list, while an absent one is missing.
  auto empty = extractOK(record("", R"("Metrics":[])"));
  EXPECT_TRUE(ValueOf<f::ListOf<f::InventoryPerfSample>>(empty, f::kInventoryPerfSamples).empty());
  auto absent = extractOK(record(""));
  EXPECT_TRUE(Is<f::ErrorFeatureDataMissing>(ErrorOf(absent, f::kInventoryPerfSamples)));
}

TEST(EC2Extract, DecodingRules) {
  // Outer and AWS members both match without regard to case.
  auto m = extractOK(R"({"instance":{"instanceid":"i-1","TAGS":[{"key":"Name","value":"db"}]},"ownerid":"42"})");
  EXPECT_EQ(ValueOf<std::string>(m, f::kPlatformVMID), "i-1");
  EXPECT_EQ(ValueOf<std::string>(m, f::kVMName), "db");
  EXPECT_EQ(ValueOf<std::string>(m, f::kAWSAccountID), "42");
  EXPECT_EQ((ValueOf<f::StringMap>(m, f::kAWSTags)), (f::StringMap{{"Name", "db"}}));

  // Bad input fails the extraction and adds nothing.
  for (const std::string bad : {"", "{", R"({"Instance":{"CpuOptions":{"CoreCount":"4"}}})", "[1]"}) {
    EXPECT_FALSE(ExtractFeatures(Background(), Bytes(bad))) << bad;
    dataitem::RawDataItemPtr rdi = inventoryrecordtest::RawItem(dataitem::kAWSVM, bad);
    ExtractionResult result(rdi);
    // Through the framework entry, the failure also leaves the result without PDIs.
    EXPECT_FALSE(extract(Background(), *rdi, result));
    EXPECT_TRUE(result.PDIs().empty());
  }
  // An item over the cap is refused before decoding.
  std::string huge = record("", R"("OwnerID":")" +
                                    std::string(inventoryrecord::kMaxRecordJSONBytes, 'x') + "\"");
  auto r = ExtractFeatures(Background(), Bytes(huge));
  ASSERT_FALSE(r);
  // Only the word "exceeds" is pinned, not the whole message.
  EXPECT_NE(r.error().Message().find("exceeds"), std::string::npos);
}

}  // namespace
}  // namespace kavet::featureextractors::ec2
