/*
 * Tests the LDST VM extractor on a full record from testdata, both through ExtractFeatures and
 * through the registered extractor reached by Extract. Small hand-built records then probe the
 * integer conversions, guest descriptions that identification does not know, records with no VM
 * details, and bodies that fail to decode. The helpers below build those records and fail the test
 * when decoding fails.
 */
#include "featureextractors/ldst/ldstvm/ldstvm.h"

#include <gtest/gtest.h>

#include <string>

#include "featureextractors/inventoryrecord_test.h"
#include "featureextractors/vsphere/guestos.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"

namespace kavet::featureextractors::ldstvm {
namespace {

namespace f = ::kavet::features;
using inventoryrecordtest::Bytes;
using inventoryrecordtest::ErrorOf;
using inventoryrecordtest::FeatureOf;
using inventoryrecordtest::ValueOf;

const std::string kVM1 = KAVET_SOURCE_DIR "/src/featureextractors/ldst/ldstvm/testdata/vm1.json";

// On a decoding failure this records a failed expectation with the decoder's message and returns
// an empty map, so the case carries on instead of aborting.
dataitem::FeatureOrErrorMap extractOK(const std::string& json) {
  auto m = ExtractFeatures(Bytes(json));
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : dataitem::FeatureOrErrorMap{};
}

// Wraps members into a record with a project ID and a details object, e.g.
// details("\"cpuCount\":8") gives {"projectID":"p","lodestraVMDetails":{"cpuCount":8}}.
std::string details(const std::string& members) {
  return R"({"projectID":"p","lodestraVMDetails":{)" + members + "}}";
}

TEST(LDSTExtract, CommittedRecord) {
  auto m = extractOK(inventoryrecordtest::ReadFile(kVM1));
  // Eight is one entry per DispatchTable provider, Platform included.
  ASSERT_EQ(m.size(), 8u);
  EXPECT_EQ(ValueOf<f::PlatformType>(m, f::kPlatform), "VMware");
  EXPECT_EQ(ValueOf<std::string>(m, f::kPlatformVMID), "4210a8b2-5c3d-4e6f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(ValueOf<std::string>(m, f::kVMMORef), "vm-1234");
  EXPECT_EQ(FeatureOf(m, f::kVMMORef)->Evidence, "Lodestra:VmwareVmDetails.VmId");
  EXPECT_EQ(ValueOf<std::string>(m, f::kVMName), "db-server-7");
  EXPECT_EQ(ValueOf<int32_t>(m, f::kLogicalCPUCount), 4);  // 4,294,967,300 in its low 32 bits
  EXPECT_EQ(ValueOf<int64_t>(m, f::kRAMSize), 4294967296);
  const auto disks = ValueOf<f::DiskInfosCollection>(m, f::kDisks);
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0]->SizeBytes, 40960000000);  // decimal megabytes
  EXPECT_EQ(FeatureOf(m, f::kDisks)->Confidence, 3u);

  // The guest description goes through the vSphere identification unchanged.
  f::GuestOSType want;
  ASSERT_TRUE(vsphere::MapToGuestOSType("Microsoft Windows Server 2019 (64-bit)", nullptr, want));
  const auto os = ValueOf<f::GuestOSType>(m, f::kGuestOS);
  EXPECT_EQ(os.Family, want.Family);
  EXPECT_EQ(os.Family, "Windows");
  EXPECT_EQ(os.ID, want.ID);
  EXPECT_EQ(os.Name, want.Name);
  EXPECT_EQ(os.Is64Bit, want.Is64Bit);
  EXPECT_EQ(os.Version, want.Version);
  EXPECT_EQ(FeatureOf(m, f::kGuestOS)->Confidence, 3u);

  // The same file through the generic entry point: a raw item of kind LDSTVM must yield one result
  // holding exactly one parsed item.
  Register();
  auto results = Extract(Background(), inventoryrecordtest::RawItem(
                                           dataitem::kLDSTVM, inventoryrecordtest::ReadFile(kVM1)));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0]->PDIs().size(), 1u);
  EXPECT_TRUE(results[0]->PDIs()[0]->Features.count("Fingerprint-PlatformVMID"));
}

TEST(LDSTExtract, NumbersAndGuestOS) {
  const struct {
    std::string members;
    int32_t cpus;
    int64_t disk;
  } cases[] = {
      {R"("cpuCount":8,"committedStorageMb":"40960")", 8, 40960000000},
      {R"("cpuCount":4294967295,"committedStorageMb":"9000000000000")", -1, 9000000000000000000},
      {R"("committedStorageMb":"0")", 0, 0},
  };
  // Each case is derived as follows: "40960" MB times 1,000,000 is 40,960,000,000 bytes; cpuCount
  // 4294967295 fills all 32 bits and reads back as int32 -1; "9000000000000" MB is 9×10^18 bytes,
  // just below the int64 maximum of about 9.22×10^18; a record without cpuCount gives 0 CPUs.
  for (const auto& c : cases) {
    auto m = extractOK(details(c.members));
    EXPECT_EQ(ValueOf<int32_t>(m, f::kLogicalCPUCount), c.cpus) << c.members;
    EXPECT_EQ(ValueOf<f::DiskInfosCollection>(m, f::kDisks)[0]->SizeBytes, c.disk) << c.members;
  }

  // An unknown description keeps the name only; an empty one gives an all-empty value.
  const struct {
    std::string description;
    std::string name;
  } unknown[] = {{"Plan 9", "Plan 9"}, {"", ""}};
  // Both descriptions still give a GuestOS feature at confidence 3, never an error.
  for (const auto& c : unknown) {
    auto m = extractOK(details(R"("guestDescription":")" + c.description + "\""));
    const auto os = ValueOf<f::GuestOSType>(m, f::kGuestOS);
    EXPECT_EQ(os.Name, c.name);
    EXPECT_TRUE(os.Family.empty());
    EXPECT_TRUE(os.ID.empty());
    EXPECT_FALSE(os.Version);
    EXPECT_EQ(FeatureOf(m, f::kGuestOS)->Confidence, 3u);
  }

  // No VM details: Platform and seven times the one error value.
  for (const std::string body : {"{}", "null", R"({"lodestraVMDetails":null})"}) {
    // An empty object, JSON null and a null details member all count as missing VM details, yet
    // Platform is still produced.
    auto m = extractOK(body);
    EXPECT_EQ(ValueOf<f::PlatformType>(m, f::kPlatform), "VMware");
    for (auto id : {f::kPlatformVMID, f::kVMMORef, f::kVMName, f::kLogicalCPUCount, f::kRAMSize,
                    f::kGuestOS, f::kDisks}) {
      EXPECT_EQ(ErrorOf(m, id), errMissingSourceVM()) << body << " " << id;
    }
  }
  EXPECT_EQ(errMissingSourceVM().Message(), "missing source vm data");

  // committedStorageMb must be a JSON string of digits, so a JSON number or "4.5" fails decoding,
  // as does a top-level array.
  for (const std::string bad : {R"({"lodestraVMDetails":{"committedStorageMb":40960}})",
                                R"({"lodestraVMDetails":{"committedStorageMb":"4.5"}})", "[]"}) {
    EXPECT_FALSE(ExtractFeatures(Bytes(bad))) << bad;
  }
}

}  // namespace
}  // namespace kavet::featureextractors::ldstvm
