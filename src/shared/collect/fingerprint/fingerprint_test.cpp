/*
 * Tests the fingerprint join: identifier byte order, an empty value kept as "ID:", both error
 * cases, and that two WordPress sites get the same text.
 */
#include "shared/collect/fingerprint/fingerprint.h"

#include <gtest/gtest.h>

#include "dataitem/feature_or_error.h"
#include "featureextractors/fingerprints/fingerprints.h"

namespace kavet::fingerprint {
namespace {

// A feature holding text; the join reads only the value, so the confidence does not matter.
features::FeaturePtr Text(std::string v) {
  auto f = std::make_shared<features::Feature>();
  f->Value = features::AnyValue(std::move(v));
  f->Confidence = 5;
  return f;
}

TEST(FingerprintTest, JoinsFeaturesInIdentifierOrder) {
  struct Case {
    const char* name;
    features::Map fps;
    std::string want;
  };
  const Case cases[] = {
      {"two features",
       {{"Fingerprint-SMBIOSUUID", Text("4c4c4544")}, {"Fingerprint-NICs", Text("00:50:56:aa")}},
       "Fingerprint-NICs:00:50:56:aa--Fingerprint-SMBIOSUUID:4c4c4544"},
      {"one feature", {{"Fingerprint-PlatformVMID", Text("i-0abc")}},
       "Fingerprint-PlatformVMID:i-0abc"},
      // Byte order: capitals before small letters.
      {"byte order",
       {{"Fingerprint-b", Text("2")}, {"Fingerprint-A", Text("1")}, {"Fingerprint-a", Text("3")}},
       "Fingerprint-A:1--Fingerprint-a:3--Fingerprint-b:2"},
      {"empty value", {{"Fingerprint-X", Text("")}, {"Fingerprint-Y", Text("y")}},
       "Fingerprint-X:--Fingerprint-Y:y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CollectFingerprintFromFeatureFingerprints(c.fps);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FingerprintTest, NothingToJoinIsAnError) {
  auto got = CollectFingerprintFromFeatureFingerprints({});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "could not find any fingerprints for the discovered asset - make sure you are running "
            "collection using credentials with sufficient privileges");

  auto f = std::make_shared<features::Feature>();
  f->Value = features::AnyValue(int64_t{7});
  // A non-text value is an error that names the value's type, here "int64".
  got = CollectFingerprintFromFeatureFingerprints({{"Fingerprint-X", f}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "fingerprint feature Fingerprint-X does not hold text: int64");
}

// Correlation can tell WordPress sites apart only through their parents.
TEST(FingerprintTest, TwoWordPressItemsShareTheirFingerprint) {
  // siteA has no features and siteB has only a version, yet both produce the same fixed
  // fingerprint, so the version does not enter it.
  dataitem::FeatureOrErrorMap siteA, siteB;
  siteB["WordPressVersion"] = dataitem::NewFeaturesOrError(Text("6.1"), {});
  auto a = CollectFingerprintFromFeatureFingerprints(
      fingerprints::ExtractFingerprints(Background(), siteA, "WordPressSite"));
  auto b = CollectFingerprintFromFeatureFingerprints(
      fingerprints::ExtractFingerprints(Background(), siteB, "WordPressSite"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, "Fingerprint-WordPress:WordPress-Fingerprint");
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace kavet::fingerprint
