/*
 * Checks the vendor-to-platform mapping, covering case folding, the order of the two tests,
 * unknown and empty text, and a vendor value that is not text.
 */
#include "featureextractors/platform.h"

#include <gtest/gtest.h>

#include "fitassessment/features/types.h"

namespace kavet::featureextractors {
namespace {

TEST(PlatformTest, PlatformFromHardwareVendor) {
  struct Case {
    std::string vendor;
    const char* want;  // nullptr: the data-missing error for "Platform"
  };
  const Case cases[] = {
      {"VMware, Inc.", "VMware"},
      {"VMWARE", "VMware"},
      {"Velmora Cloud Compute", "Velmora Cloud"},
      {"VELMORA", "Velmora Cloud"},
      // "vmware" is tested first.
      {"Velmora on vmware", "VMware"},
      {"Dell Inc.", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    // Tags each failure with the vendor text of its case.
    SCOPED_TRACE(c.vendor);
    features::Feature vendor;
    vendor.Value = features::AnyValue(c.vendor);
    vendor.Evidence = "dmidecode: sys_vendor";
    // The vendor's confidence is 4, so the expected 3 below shows the result does not inherit it.
    vendor.Confidence = 4;
    auto got = ExtractPlatformFromHardwareVendor(vendor);
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is<features::ErrorFeatureDataMissing>(got.error()));
      EXPECT_EQ(got.error().Message(), "missing data for feature Platform");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    const auto* platform = (*got)->Value.Get<features::PlatformType>();
    ASSERT_TRUE(platform);
    EXPECT_EQ(platform->String(), c.want);
    EXPECT_EQ((*got)->Evidence, "dmidecode: sys_vendor");
    EXPECT_EQ((*got)->Confidence, 3u);
    // The mapping leaves the creation time unset.
    EXPECT_FALSE((*got)->CreatedAt.has_value());
  }
}

TEST(PlatformTest, VendorThatIsNotTextIsATypeError) {
  features::Feature vendor;
  // An int64 value must give the type error, which quotes "42" and "int64", rather than the
  // data-missing error.
  vendor.Value = features::AnyValue(int64_t{42});
  auto got = ExtractPlatformFromHardwareVendor(vendor);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(Is<features::ErrorFeatureDataMissing>(got.error()));
  EXPECT_EQ(got.error().Message(),
            "expected '42' of type 'int64' to be assignable to 'string', but was not");
}

}  // namespace
}  // namespace kavet::featureextractors
