// The vCenter extractor: the record the collector writes, absent parts, refused payloads.
#include "featureextractors/vsphere/vcenterinfo/vcenterinfo.h"

#include <gtest/gtest.h>

namespace kavet::featureextractors::vcenterinfo {
namespace {

namespace f = features;

// Copies the characters into a byte buffer so string literals can feed the byte-span APIs.
Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(VCenterInfoTest, Features) {
  // The second case uses lowercase keys and a three-part version. The third has no fields and
  // expects empty strings and a null version.
  struct Case {
    const char* json;
    const char* uuid;
    const char* host;
    const char* version;  // "" for none
    const char* evidence;
  } cases[] = {
      {R"({"Hostname":"vc.velmora","Name":"vCenter Server","Version":"6.5",)"
       R"("UUID":"dd9f-01","CPUModel":"","HyperThread":null})",
       "dd9f-01", "vc.velmora", "6.5.0", "VC Version = 6.5"},
      {R"({"uuid":"u","hostname":"h","version":"8.0.2"})", "u", "h", "8.0.2", "VC Version = 8.0.2"},
      {R"({})", "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto m = extractFeatures(ToBytes(c.json));
    ASSERT_TRUE(m.has_value()) << c.json << ": " << m.error().Message();
    // Each of the three providers yields a feature even for "{}": missing fields give empty
    // values, not errors.
    ASSERT_EQ(m->size(), 3u);
    auto feature = [&](std::string_view id) {
      auto [fp, err] = m->at(std::string(id))->Get();
      EXPECT_FALSE(err) << id;
      return fp;
    };
    EXPECT_EQ(*feature("VCUUID")->Value.Get<std::string>(), c.uuid) << c.json;
    EXPECT_EQ(feature("VCUUID")->Evidence, "VC.UUID");
    EXPECT_EQ(*feature("VCHost")->Value.Get<std::string>(), c.host) << c.json;
    EXPECT_EQ(feature("VCHost")->Evidence, "User input");
    const f::VersionRef v = *feature("VCVersion")->Value.Get<f::VersionRef>();
    // An absent version is a null VersionRef, compared here as the empty string.
    EXPECT_EQ(v ? v->String() : std::string(), c.version) << c.json;
    EXPECT_EQ(feature("VCVersion")->Evidence, c.evidence) << c.json;
    EXPECT_EQ(feature("VCVersion")->Confidence, 5u);
  }
}

TEST(VCenterInfoTest, RefusedPayloads) {
  auto bad = ParseHostInfo(ToBytes("x"));
  ASSERT_FALSE(bad.has_value());
  sorvicontracts::HostInfo h;
  // The message is the JSON reader's own error for the same input behind the fixed prefix.
  EXPECT_EQ(bad.error().Message(), "parsing host info: " + FromJSON("x", h).error().Message());

  // The 'a' run alone equals the cap, and the JSON around it pushes the total over, so the size
  // check fails before decoding.
  std::string big =
      R"({"UUID":")" + std::string(sorvicontracts::kMaxHostInfoJSONBytes, 'a') + "\"}";
  auto over = ParseHostInfo(ToBytes(big));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message().rfind("parsing host info: ", 0), 0u);
  EXPECT_NE(over.error().Message().find(" exceeds "), std::string::npos);

  auto rdi = dataitem::NewRawDataItem(nullptr, dataitem::kVCenterInfo, ToBytes("x"));
  ExtractionResult none(rdi);
  // A payload that does not decode makes the extractor fail and add no parsed item.
  EXPECT_FALSE(FeatureExtractor(Background(), *rdi, none).has_value());
  EXPECT_TRUE(none.PDIs().empty());

  auto good = dataitem::NewRawDataItem(nullptr, dataitem::kVCenterInfo, ToBytes("{}"));
  ExtractionResult one(good);
  ASSERT_TRUE(FeatureExtractor(Background(), *good, one).has_value());
  ASSERT_EQ(one.PDIs().size(), 1u);
  // Even an empty object yields exactly one parsed item, of the vCenter asset type.
  EXPECT_EQ(one.PDIs()[0]->AssetType, dataitem::kAssetVCenter);
}

}  // namespace
}  // namespace kavet::featureextractors::vcenterinfo
