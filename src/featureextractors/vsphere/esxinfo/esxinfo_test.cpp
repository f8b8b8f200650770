// The ESX host extractor on the records the vCenter collector writes and on odd ones.
#include "featureextractors/vsphere/esxinfo/esxinfo.h"

#include <gtest/gtest.h>

#include "fitassessment/features/feature_ids.h"

namespace kavet::featureextractors::esxinfo {
namespace {

namespace f = features;

// Copies the text's bytes into the Bytes type the extractor takes.
Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Either a feature with an empty err, or a null feature with the error's message.
struct Outcome {
  f::FeaturePtr feature;
  std::string err;
};

// Flattens the map into feature ID → Outcome. A decoding failure is flagged and gives an empty
// map, so the size checks after it fail visibly.
std::map<std::string, Outcome, std::less<>> Outcomes(std::string_view json) {
  auto m = extractFeatures(ToBytes(json));
  EXPECT_TRUE(m.has_value()) << json << ": " << m.error().Message();
  std::map<std::string, Outcome, std::less<>> out;
  if (!m) return out;
  for (const auto& [id, e] : *m) {
    auto [feature, err] = e->Get();
    out[id] = {feature, err ? err.Message() : ""};
  }
  return out;
}

TEST(ESXInfoTest, CollectorRecord) {
  auto got = Outcomes(
      R"j({"HostInfo":{"Hostname":"vc.velmora","Name":"ESX host","Version":"7.0.3",)j"
      R"j("Type":"embeddedEsx","OSType":"vmnix-x86","APIType":"HostAgent","APIVersion":"7.0",)j"
      R"j("UUID":"","CPUModel":"Velmora(R) CPU 2.40GHz","HyperThread":{"Active":false}},)j"
      R"j("MORef":"host-21"})j");
  // One entry per table row, whether it succeeded or not. UUID is given empty and read by no
  // provider.
  ASSERT_EQ(got.size(), 4u);
  ASSERT_NE(got["ESXVersion"].feature, nullptr);
  EXPECT_EQ(got["ESXVersion"].feature->Value.Get<f::VersionRef>()->value().String(), "7.0.3");
  EXPECT_EQ(got["ESXVersion"].feature->Evidence, "ESX Version = 7.0.3");
  EXPECT_EQ(got["ESXVersion"].feature->Confidence, 5u);
  EXPECT_EQ(*got["ESXMORef"].feature->Value.Get<std::string>(), "host-21");
  EXPECT_EQ(*got["ESXCPUHyperthreadingActive"].feature->Value.Get<bool>(), false);
  EXPECT_EQ(got["ESXCPUHyperthreadingActive"].feature->Confidence, 5u);
  EXPECT_EQ(*got["CPUName"].feature->Value.Get<std::string>(), "Velmora(R) CPU 2.40GHz");
  EXPECT_EQ(got["CPUName"].feature->Evidence, "ESX.Summary.Hardware.CpuModel");
}

// Lower-case member names still decode. A null or absent HostInfo fails the three HostInfo
// features, but MORef always succeeds. A null HyperThread fails only hyperthreading.
TEST(ESXInfoTest, MissingParts) {
  struct Case {
    const char* name;
    const char* json;
    std::map<std::string, std::string> errors;  // feature -> error; others succeed
  } cases[] = {
      {"lower-case keys, empty CPU model, no hyperthreading",
       R"({"hostinfo":{"version":"7.0.3","cpumodel":""},"moref":"host-12"})",
       {{"CPUName", "missing data in field HostInfo.CpuModel for feature CPUName"},
        {"ESXCPUHyperthreadingActive", "missing data for feature ESXCPUHyperthreadingActive"}}},
      {"HostInfo null",
       R"({"MORef":"host-1","HostInfo":null})",
       {{"CPUName", "missing data in field HostInfo.CpuModel for feature CPUName"},
        {"ESXCPUHyperthreadingActive", "missing data for feature ESXCPUHyperthreadingActive"},
        {"ESXVersion", "missing data for feature ESXVersion"}}},
      {"HostInfo absent, MORef empty",
       R"({"MORef":""})",
       {{"CPUName", "missing data in field HostInfo.CpuModel for feature CPUName"},
        {"ESXCPUHyperthreadingActive", "missing data for feature ESXCPUHyperthreadingActive"},
        {"ESXVersion", "missing data for feature ESXVersion"}}},
      {"no version, hyperthreading null",
       R"({"HostInfo":{"CPUModel":"x","HyperThread":null}})",
       {{"ESXCPUHyperthreadingActive", "missing data for feature ESXCPUHyperthreadingActive"}}},
  };
  for (const Case& c : cases) {
    auto got = Outcomes(c.json);
    ASSERT_EQ(got.size(), 4u) << c.name;
    // Every one of the four IDs is checked: the listed ones must fail with exactly that message,
    // and the rest must yield a feature.
    for (const auto& [id, o] : got) {
      auto want = c.errors.find(id);
      if (want != c.errors.end()) {
        EXPECT_EQ(o.err, want->second) << c.name << " " << id;
        EXPECT_EQ(o.feature, nullptr) << c.name << " " << id;
      } else {
        EXPECT_NE(o.feature, nullptr) << c.name << " " << id << ": " << o.err;
      }
    }
  }
  // No version: a success with an absent value and no evidence.
  auto none = Outcomes(R"({"HostInfo":{}})");
  ASSERT_NE(none["ESXVersion"].feature, nullptr);
  EXPECT_FALSE(none["ESXVersion"].feature->Value.Get<f::VersionRef>()->has_value());
  EXPECT_EQ(none["ESXVersion"].feature->Evidence, "");
  EXPECT_EQ(*none["ESXMORef"].feature->Value.Get<std::string>(), "");
}

TEST(ESXInfoTest, RefusedPayloads) {
  auto bad = extractFeatures(ToBytes("x"));
  ASSERT_FALSE(bad.has_value());
  // Decodes the same text directly, to show the extractor passes the reader's message through
  // without wrapping it.
  Status direct = [] {
    sorvicontracts::ESXData d;
    return FromJSON("x", d);
  }();
  EXPECT_EQ(bad.error().Message(), direct.error().Message());  // the reader's error unchanged

  // The filler alone reaches the limit, so the quotes and key push the payload past it.
  std::string big =
      R"({"MORef":")" + std::string(sorvicontracts::kMaxHostInfoJSONBytes, 'a') + "\"}";
  auto over = extractFeatures(ToBytes(big));
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().Message().find(" exceeds "), std::string::npos) << over.error().Message();

  // The reader's nesting limit still holds below the size cap.
  std::string deep =
      R"({"HostInfo":{"Name":)" + std::string(2000, '[') + std::string(2000, ']') + "}}";
  // 2000 nested arrays stay well under the size cap, yet decoding still fails.
  EXPECT_FALSE(extractFeatures(ToBytes(deep)).has_value());

  // A payload that fails to decode makes the registered extractor fail and add no parsed item.
  auto rdi = dataitem::NewRawDataItem(nullptr, dataitem::kHostInfo, ToBytes("x"));
  ExtractionResult result(rdi);
  EXPECT_FALSE(FeatureExtractor(Background(), *rdi, result).has_value());
  EXPECT_TRUE(result.PDIs().empty());
}

// A null HostInfo is not a decoding error, so one ESX item is still added, with an empty
// ParsedDataType.
TEST(ESXInfoTest, ExtractorAddsOneESXItem) {
  auto rdi = dataitem::NewRawDataItem(nullptr, dataitem::kHostInfo,
                                      ToBytes(R"({"HostInfo":null,"MORef":"host-1"})"));
  ExtractionResult result(rdi);
  ASSERT_TRUE(FeatureExtractor(Background(), *rdi, result).has_value());
  ASSERT_EQ(result.PDIs().size(), 1u);
  EXPECT_EQ(result.PDIs()[0]->AssetType, dataitem::kAssetESX);
  EXPECT_EQ(result.PDIs()[0]->ParsedDataType, "");
}

}  // namespace
}  // namespace kavet::featureextractors::esxinfo
