/*
 * Runs the HVX VM extractor on a committed instance record and on small records built inline. It
 * checks the ten features with their evidence and confidence, the CPU rule, the status table,
 * whole-text licence matching, large decimal-string numbers, missing parts and refused payloads.
 * extractOK fails the test on a decoding error and returns an empty map so later lookups still
 * run. record composes the outer JSON from member texts for the instance and the machine type.
 */
#include "featureextractors/vclp/hvxvm/hvxvm.h"

#include <gtest/gtest.h>

#include <string>

#include "featureextractors/inventoryrecord.h"
#include "featureextractors/inventoryrecord_test.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"

namespace kavet::featureextractors::hvxvm {
namespace {

namespace f = ::kavet::features;
using inventoryrecordtest::Bytes;
using inventoryrecordtest::ErrorOf;
using inventoryrecordtest::FeatureOf;
using inventoryrecordtest::ValueOf;

const std::string kInstance1 =
    KAVET_SOURCE_DIR "/src/featureextractors/vclp/hvxvm/testdata/instance1.json";

// Marks the failure here and returns an empty map, so one bad case does not abort the loops that
// call it.
dataitem::FeatureOrErrorMap extractOK(const std::string& json) {
  auto m = ExtractFeatures(Bytes(json));
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : dataitem::FeatureOrErrorMap{};
}

// A part is left out when its text is empty, and the comma appears only when both parts are
// present. For example, ("", "\"guestCpus\":8") gives {"halvexMachineType":{"guestCpus":8}}, and
// two empty texts give "{}".
std::string record(const std::string& instance, const std::string& machineType = "") {
  std::string out = "{";
  if (!instance.empty()) out += R"("halvexInstance":{)" + instance + "}";
  if (!machineType.empty()) {
    out += std::string(instance.empty() ? "" : ",") + R"("halvexMachineType":{)" + machineType + "}";
  }
  return out + "}";
}

TEST(HVXExtract, CommittedRecord) {
  auto m = extractOK(inventoryrecordtest::ReadFile(kInstance1));
  ASSERT_EQ(m.size(), 10u);
  // The 19-digit ID, digit for digit (a double would have rounded it).
  EXPECT_EQ(ValueOf<std::string>(m, f::kPlatformVMID), "8464748392847560123");
  EXPECT_EQ(FeatureOf(m, f::kPlatformVMID)->Evidence, "Halvex:Instance.Id");
  EXPECT_EQ(ValueOf<f::PlatformType>(m, f::kPlatform), "Velmora Cloud");
  EXPECT_EQ(ValueOf<std::string>(m, f::kVMName), "app-server-1");
  EXPECT_EQ(ValueOf<std::string>(m, f::kInventoryPath),
            "https://compute.velmora.example/v1/projects/velmora-prj-042/zones/zone-a/instances/app-server-1");
  EXPECT_EQ(ValueOf<int32_t>(m, f::kLogicalCPUCount), 6);
  // 15360 MiB in bytes, matching the unsigned MiB product in getRAMSizeBytes.
  EXPECT_EQ(ValueOf<int64_t>(m, f::kRAMSize), 16106127360);
  EXPECT_EQ(ValueOf<f::InstanceStatusType>(m, f::kInstanceStatus), "on");
  EXPECT_EQ(FeatureOf(m, f::kInstanceStatus)->Evidence, "Halvex:Instance.Status = RUNNING");
  EXPECT_EQ((ValueOf<f::StringMap>(m, f::kHVXVMLabels)), (f::StringMap{{"env", "prod"}, {"team", "web"}}));

  const auto os = ValueOf<f::GuestOSType>(m, f::kGuestOS);
  EXPECT_EQ(os.Family, "Windows");
  // getOS takes the architecture from the first disk with a specified one, not necessarily the
  // boot disk.
  EXPECT_EQ(os.Architecture, "X86_64");  // the first disk's is unspecified
  // getOS never sets Is64Bit, so it keeps its default.
  EXPECT_FALSE(os.Is64Bit);
  EXPECT_EQ(FeatureOf(m, f::kGuestOS)->Confidence, 3u);

  const auto disks = ValueOf<f::DiskInfosCollection>(m, f::kDisks);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0]->ID, "0");
  EXPECT_EQ(disks[0]->Name, "persistent-disk-0");
  // 10 GiB and 500 GiB: diskSizeGb × 2^30.
  EXPECT_EQ(disks[0]->SizeBytes, 10737418240);
  EXPECT_EQ(disks[1]->SizeBytes, 536870912000);

  // Goes through the registry end to end, where the VM ID appears under the key
  // "Fingerprint-PlatformVMID".
  Register();
  auto results = Extract(Background(), inventoryrecordtest::RawItem(
                                           dataitem::kHVXVM, inventoryrecordtest::ReadFile(kInstance1)));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0]->PDIs().size(), 1u);
  EXPECT_EQ(*results[0]->PDIs()[0]->Features.Get(Background(), "Fingerprint-PlatformVMID")
                 .value()->Value.Get<std::string>(),
            "8464748392847560123");
}

TEST(HVXExtract, CPURule) {
  const struct {
    std::string features;
    int32_t want;
  } cases[] = {
      {"", 8},
      {R"("advancedMachineFeatures":{"threadsPerCore":1,"visibleCoreCount":0})", 4},
      {R"("advancedMachineFeatures":{"threadsPerCore":2,"visibleCoreCount":3})", 6},
      {R"("advancedMachineFeatures":{"threadsPerCore":1,"visibleCoreCount":3})", 3},
  };
  for (const auto& c : cases) {
    // An empty features text is replaced by a name, so the instance exists without
    // advancedMachineFeatures and the first case expects guestCpus unchanged.
    auto m = extractOK(record(c.features.empty() ? R"("name":"x")" : c.features, R"("guestCpus":8)"));
    EXPECT_EQ(ValueOf<int32_t>(m, f::kLogicalCPUCount), c.want) << c.features;
  }
  // Without an instance the machine type alone counts.
  auto typeOnly = extractOK(record("", R"("guestCpus":8,"memoryMb":15360)"));
  EXPECT_EQ(ValueOf<int32_t>(typeOnly, f::kLogicalCPUCount), 8);
  EXPECT_EQ(ValueOf<int64_t>(typeOnly, f::kRAMSize), 16106127360);
  // Label extraction needs the instance, so it fails with the very error object the accessor
  // returns.
  EXPECT_EQ(ErrorOf(typeOnly, f::kHVXVMLabels), errMissingInstance());
  // Without a machine type the instance features stay.
  auto instanceOnly = extractOK(record(R"("name":"x","id":"7")"));
  EXPECT_EQ(ErrorOf(instanceOnly, f::kLogicalCPUCount), errMissingMachineType());
  EXPECT_EQ(ErrorOf(instanceOnly, f::kRAMSize), errMissingMachineType());
  EXPECT_EQ(ValueOf<std::string>(instanceOnly, f::kPlatformVMID), "7");
}

TEST(HVXExtract, StatusLicencesAndNumbers) {
  const struct {
    std::string status;
    std::string want;  // empty: unrecognised
  } statuses[] = {{"PROVISIONING", "on"}, {"STAGING", "on"},    {"RUNNING", "on"},
                  {"STOPPING", "on"},     {"REPAIRING", "on"},  {"SUSPENDING", "off"},
                  {"SUSPENDED", "off"},   {"TERMINATED", "off"}, {"running", ""}, {"", ""}};
  for (const auto& s : statuses) {
    // Only the status is given. Unrecognised texts fail just this feature, with the status quoted
    // in the message.
    auto m = extractOK(record(R"("status":")" + s.status + "\""));
    if (!s.want.empty()) {
      EXPECT_EQ(ValueOf<f::InstanceStatusType>(m, f::kInstanceStatus), s.want) << s.status;
    } else {
      EXPECT_EQ(ErrorOf(m, f::kInstanceStatus).Message(),
                "unrecognised HVX Instance status \"" + s.status + "\"");
    }
  }

  // Only a licence equal to a fragment marks Windows.
  const struct {
    std::string licences;
    std::string family;
  } licences[] = {
      {R"(["/velmora-winos/"])", "Windows"},
      {R"(["/velmora-internal-win-images/"])", "Windows"},
      {R"(["https://compute.velmora.example/v1/projects/velmora-winos/global/licenses/ws-2022"])", "Linux"},
      {"[]", "Linux"},
  };
  for (const auto& c : licences) {
    // A single boot disk carries the licences. The third case holds the public fragment inside a
    // longer URL and must stay Linux.
    auto m = extractOK(record(R"("disks":[{"boot":true,"licenses":)" + c.licences + "}]"));
    EXPECT_EQ(ValueOf<f::GuestOSType>(m, f::kGuestOS).Family, c.family) << c.licences;
  }

  // No boot disk: the one error value, while the disks are still listed.
  auto noBoot = extractOK(record(R"("disks":[{"boot":false,"index":3,"diskSizeGb":"8000000001"}])"));
  EXPECT_EQ(ErrorOf(noBoot, f::kGuestOS), errMissingBootDisk());
  EXPECT_EQ(errMissingBootDisk().Message(), "missing halvex instance boot disk");
  const auto disks = ValueOf<f::DiskInfosCollection>(noBoot, f::kDisks);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0]->ID, "3");
  // 8,000,000,001 GiB: exact only when the string is read as an integer.
  EXPECT_EQ(disks[0]->SizeBytes, 8589934593073741824);

  // The largest ID there is, and the record's members matched without regard to case.
  auto big = extractOK(R"({"HalvexInstance":{"ID":"18446744073709551615"}})");
  EXPECT_EQ(ValueOf<std::string>(big, f::kPlatformVMID), "18446744073709551615");

  // An empty record decodes fine. Every instance-based feature reports the missing-instance error,
  // while the platform needs no input.
  auto none = extractOK("{}");
  for (auto id : {f::kPlatformVMID, f::kInventoryPath, f::kVMName, f::kGuestOS, f::kDisks,
                  f::kHVXVMLabels, f::kInstanceStatus}) {
    EXPECT_EQ(ErrorOf(none, id), errMissingInstance()) << id;
  }
  EXPECT_EQ(errMissingInstance().Message(), "missing halvex instance data");
  EXPECT_EQ(errMissingMachineType().Message(), "missing halvex machine type data");

  // An ID written as a number, or not a number at all, fails the decoding.
  for (const std::string bad : {R"({"halvexInstance":{"id":8464748392847560123}})",
                                R"({"halvexInstance":{"id":"12ab"}})", "nope"}) {
    EXPECT_FALSE(ExtractFeatures(Bytes(bad))) << bad;
  }
  // The filler alone is the full limit, so the wrapper pushes the payload over it, and the size
  // check refuses it before decoding.
  std::string huge = R"({"projectID":")" +
                     std::string(inventoryrecord::kMaxRecordJSONBytes, 'p') + "\"}";
  auto r = ExtractFeatures(Bytes(huge));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("exceeds"), std::string::npos);
}

}  // namespace
}  // namespace kavet::featureextractors::hvxvm
