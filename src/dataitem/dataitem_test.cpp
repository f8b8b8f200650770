/*
 * Checks the data item constructors and accessors. Raw items come from NewRawDataItem, and parsed
 * items are derived from them with NewParsedDataItem. The tests cover the asset type chosen for
 * each raw/parsed type pair, the String and Dump text forms, the binary round trip, feature lookup
 * on a parsed item, and relations. A local URL type carries a password, so the tests can check
 * that marshalling drops credentials. Feat builds a feature with a chosen value and confidence.
 */
#include "dataitem/dataitem.h"

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "fitassessment/features/feature.h"

namespace kavet::dataitem {
namespace {

// A one-part URL whose String shows only Host. The password lives in a separate field, so only
// WithoutCredentials decides whether it is kept.
class HostURL : public asseturl::JSONPart<HostURL> {
 public:
  std::string Host;
  std::string Password;
  std::string Scheme() const override { return "dihost"; }
  std::string String() const override { return "dihost://" + Host; }
  // Clears the password on a copy, so the item's own URL keeps its password. The binary test
  // relies on "secret" being absent after marshalling.
  std::shared_ptr<const asseturl::AssetURL> WithoutCredentials() const override {
    auto c = std::make_shared<HostURL>(*this);
    c->Password.clear();
    return c;
  }
};
KAVET_JSON_FIELDS(HostURL, Host, Password)

URLPtr HostAt(std::string host) {
  // A function-local static runs the registration once per process, no matter how many times
  // HostAt is called. Every test that needs the URL type goes through here first.
  static bool registered = [] {
    asseturl::RegisterURL<HostURL>();
    return true;
  }();
  (void)registered;
  auto h = std::make_shared<HostURL>();
  h->Host = std::move(host);
  // A fixed, searchable password, so BinaryFormKeepsIdentitiesAndFeatureIDs can look for it in the
  // marshalled text.
  h->Password = "secret";
  return asseturl::NewMultiPartURL(h);
}

// Returns a fresh feature with the given value and confidence and default values for everything
// else.
features::FeaturePtr Feat(features::AnyValue v, uint64_t confidence) {
  auto f = std::make_shared<features::Feature>();
  f->Value = std::move(v);
  f->Confidence = confidence;
  return f;
}

// Each case gives a raw type, a parsed type, and either the expected asset type or the exact
// error. The table shows several rules. Parsed types are matched case-sensitively ("tomcatserver"
// fails). HostInfo yields ESX whatever the parsed type is. Some raw types accept an empty parsed
// type. An unknown raw type fails with a rawDataType message.
TEST(DataItemTest, AssetTypeOfParsedItems) {
  struct Case {
    std::string rdt, pdt, want, err;
  } cases[] = {
      {"GuestLinux", "TomcatApplication", "TomcatApp", ""},
      {"GuestLinux", "JBossApplication", "JBossApp", ""},
      {"GuestLinux", "WebSphereAppServer", "WebSphereAppServer", ""},
      {"GuestLinux", "IISSite", "", "unrecognized parsedDataType: IISSite"},
      {"GuestLinux", "tomcatserver", "", "unrecognized parsedDataType: tomcatserver"},
      {"GuestWindows", "IISApp", "IISApp", ""},
      {"GuestWindows", "", "", "unrecognized parsedDataType: "},
      {"RVTools", "ESX", "ESX", ""},
      {"RVTools", "Database", "", "unrecognized parsedDataType: Database"},
      {"HostInfo", "", "ESX", ""},
      {"HostInfo", "Nonsense", "ESX", ""},
      {"VCenterInfo", "VM", "VCenter", ""},
      {"RDSDatabase", "", "Database", ""},
      {"RemoteWMI", "", "VM", ""},
      {"GenericAsset", "", "GenericAsset", ""},
      {"Unknown", "VM", "", "unrecognized rawDataType: Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rdt + "/" + c.pdt);
    // The raw item gets a null URL and no data, because only the types matter for the asset type.
    auto rdi = NewRawDataItem(nullptr, c.rdt, {});
    auto pdi = NewParsedDataItem(*rdi, c.pdt, {});
    // When an error is expected, the result must hold no item and carry exactly that message.
    if (!c.err.empty()) {
      ASSERT_FALSE(pdi);
      EXPECT_EQ(pdi.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(pdi) << pdi.error().Message();
    EXPECT_EQ((*pdi)->AssetType, c.want);
    EXPECT_EQ((*pdi)->ParsedDataType, c.pdt);
    EXPECT_EQ((*pdi)->OriginalRawDataType, c.rdt);
    // The parsed item links back to the raw item's ID but gets its own new UUID.
    EXPECT_EQ((*pdi)->RawDataItemID, rdi->ID);
    EXPECT_TRUE(IsValidUUID((*pdi)->ID));
    EXPECT_NE((*pdi)->ID, rdi->ID);
  }
}

TEST(DataItemTest, NewRawDataItem) {
  auto url = HostAt("h1");
  auto a = NewRawDataItem(url, kGuestLinux, Bytes{1, 2, 3});
  // Two items built from the same URL and type still get different IDs, because each call makes a
  // fresh one.
  auto b = NewRawDataItem(url, kGuestLinux, {});
  EXPECT_TRUE(IsValidUUID(a->ID));
  EXPECT_NE(a->ID, b->ID);
  EXPECT_FALSE(a->IsDummy);
  // Comparing shared pointers shows the item keeps the very URL object it was given.
  EXPECT_EQ(a->GetURL(), url);
  EXPECT_EQ(a->GetType(), "GuestLinux");
}

TEST(DataItemTest, ParsedItemGetTypeAndGet) {
  auto rdi = NewRawDataItem(HostAt("vm1"), kVSphereVMData, {});
  FeatureOrErrorMap m;
  // This entry holds {"x"} with confidence 9. The Get below still returns {"VSphereVMData"} with
  // confidence 5, so the parsed item answers this feature from its raw type and ignores the map.
  m["AvailableRawDataTypes"] = NewFeaturesOrError(Feat(std::vector<std::string>{"x"}, 9), {});
  m["RAMSize"] = NewFeaturesOrError(Feat(int64_t{1024}, 3), {});
  m["CPUName"] = NewFeaturesOrError(nullptr, NewError("no cpu"));
  // An empty parsed type is accepted for VSphereVMData.
  auto pdi = *NewParsedDataItem(*rdi, "", m);
  EXPECT_EQ(pdi->GetType(), "VSphereVMData");
  pdi->ParsedDataType = "VM";
  // GetType joins the raw and parsed types with '/', and only when the parsed type is non-empty.
  EXPECT_EQ(pdi->GetType(), "VSphereVMData/VM");

  Context ctx = Background();
  auto avail = pdi->Get(ctx, "AvailableRawDataTypes");
  ASSERT_TRUE(avail);
  EXPECT_EQ(*(*avail)->Value.Get<features::ListOf<std::string>>(),
            std::vector<std::string>{"VSphereVMData"});
  // The built-in answer has a fixed confidence of 5, no evidence and no creation time.
  EXPECT_EQ((*avail)->Confidence, 5u);
  EXPECT_TRUE((*avail)->Evidence.empty());
  EXPECT_FALSE((*avail)->CreatedAt);

  auto ram = pdi->Get(ctx, "RAMSize");
  ASSERT_TRUE(ram);
  EXPECT_EQ(*(*ram)->Value.Get<int64_t>(), 1024);
  auto cpu = pdi->Get(ctx, "CPUName");
  ASSERT_FALSE(cpu);
  // An entry that holds an error returns that error unchanged.
  EXPECT_EQ(cpu.error().Message(), "no cpu");
  auto missing = pdi->Get(ctx, "BIOSName");
  ASSERT_FALSE(missing);
  // An ID with no entry gives ErrorFeatureDataMissing naming that ID.
  EXPECT_TRUE(IsErr(missing.error(), features::NewErrorFeatureDataMissing("BIOSName")));

  auto ids = pdi->FeatureIDs();
  // FeatureIDs counts map entries, so the error entry for CPUName counts as well: 3 in all.
  EXPECT_EQ(ids.size(), 3u);
  // The map alone does not answer AvailableRawDataTypes by itself.
  FeatureOrErrorMap plain;
  EXPECT_FALSE(plain.Get(ctx, "AvailableRawDataTypes"));
}

TEST(DataItemTest, TextForms) {
  auto bare = NewRawDataItem(nullptr, kAWSVM, {});
  bare->ID = "r1";
  // With a null URL, String leaves out the URL field. The byte count is the size of Data.
  EXPECT_EQ(bare->String(), "RawDataItem< Type=AWSVM, ID=r1, 0 bytes of data >");
  auto with_url = NewRawDataItem(HostAt("h1"), kGuestLinux, Bytes{'a', 'b'});
  with_url->ID = "r2";
  EXPECT_EQ(with_url->String(), "RawDataItem< Type=GuestLinux, ID=r2, URL=dihost://h1, 2 bytes of data >");

  std::string not_json = "not {json";
  bare->Data = Bytes(not_json.begin(), not_json.end());
  // Data that does not parse as JSON is appended verbatim after the String form and a
  // colon-newline.
  EXPECT_EQ(bare->Dump(), "RawDataItem< Type=AWSVM, ID=r1, 9 bytes of data >:\nnot {json");
  std::string json = R"({"a":[1,{"b":"x,:y"}],"c":{},"d":[]})";
  bare->Data = Bytes(json.begin(), json.end());
  // Valid JSON is pretty-printed with two-space indents. Commas and colons inside strings are left
  // alone, and empty objects and arrays stay inline.
  EXPECT_EQ(bare->Dump().substr(bare->String().size()),
            ":\n{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x,:y\"\n    }\n  ],\n  \"c\": {},\n"
            "  \"d\": []\n}");

  FeatureOrErrorMap m;
  m["RAMSize"] = NewFeaturesOrError(Feat(int64_t{2048}, 3), {});
  m["CPUName"] = NewFeaturesOrError(nullptr, NewError("no cpu"));
  auto pdi = *NewParsedDataItem(*with_url, "TomcatServer", m);
  EXPECT_EQ(pdi->String(), "ParsedDataItem< Type=GuestLinux/TomcatServer, URL=dihost://h1, 2 features >");
  // Dump prints one tab-indented line per feature, sorted by ID, so CPUName comes before RAMSize.
  // An error entry shows its message and a feature shows its value.
  EXPECT_EQ(pdi->Dump(), pdi->String() + ":\n\tCPUName: no cpu\n\tRAMSize: 2048\n");
  pdi->URL = nullptr;
  // A null URL is printed as <nil>.
  EXPECT_EQ(pdi->String(), "ParsedDataItem< Type=GuestLinux/TomcatServer, URL=<nil>, 2 features >");
}

TEST(DataItemTest, BinaryFormKeepsIdentitiesAndFeatureIDs) {
  auto rdi = NewRawDataItem(HostAt("h1"), kGuestLinux, {});
  FeatureOrErrorMap m;
  m["RAMSize"] = NewFeaturesOrError(Feat(int64_t{2048}, 3), {});
  m["CPUName"] = NewFeaturesOrError(nullptr, NewError("no cpu"));
  auto pdi = *NewParsedDataItem(*rdi, "VM", m);
  auto bin = pdi->MarshalBinary();
  ASSERT_TRUE(bin) << bin.error().Message();
  std::string text(bin->begin(), bin->end());
  EXPECT_EQ(text.find("secret"), std::string::npos);  // credentials removed
  // Features are marshalled as empty objects, so only their IDs survive the round trip.
  EXPECT_NE(text.find(R"("Features":{"CPUName":{},"RAMSize":{}})"), std::string::npos) << text;

  ParsedDataItem back;
  ASSERT_TRUE(back.UnmarshalBinary(*bin));
  EXPECT_EQ(back.ID, pdi->ID);
  EXPECT_EQ(back.RawDataItemID, rdi->ID);
  EXPECT_EQ(back.AssetType, "VM");
  EXPECT_EQ(back.ParsedDataType, "VM");
  EXPECT_EQ(back.OriginalRawDataType, "GuestLinux");
  ASSERT_TRUE(back.URL);
  EXPECT_EQ(back.URL->String(), "dihost://h1");
  ASSERT_EQ(back.Features.size(), 2u);
  // After unmarshalling, an entry holds neither a feature nor an error.
  auto [f, err] = back.Features["RAMSize"]->Get();
  EXPECT_FALSE(f);
  EXPECT_FALSE(err);
}

TEST(DataItemTest, Relations) {
  auto vc = NewRawDataItem(nullptr, kVCenterInfo, {});
  auto vm = NewRawDataItem(nullptr, kVSphereVMData, {});
  // A relation simply stores both item pointers and the relation type; the parsed form does the
  // same.
  auto r = NewRawDataItemRelation(vc, vm, kVCenterOfVM);
  EXPECT_EQ(r.Source, vc);
  EXPECT_EQ(r.Target, vm);
  EXPECT_EQ(r.Type, "VCenterOfVM");
  auto p1 = *NewParsedDataItem(*vc, "", {});
  auto p2 = *NewParsedDataItem(*vm, "", {});
  auto pr = NewParsedDataItemRelation(p1, p2, kVCenterOfVM);
  EXPECT_EQ(pr.Source, p1);
  EXPECT_EQ(pr.Target, p2);
}

}  // namespace
}  // namespace kavet::dataitem
