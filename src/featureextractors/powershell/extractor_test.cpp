// The Windows extractor end to end: the generator's fixture in its three containers, the
// fingerprint entry point, the registered extractor and the archive-level limits.
#include "featureextractors/powershell/extractor.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "featureextractors/fingerprints/fingerprints.h"
#include "featureextractors/powershell/testing/winarch_builder.h"
#include "featureextractors/testutil_test.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/types.h"

namespace kavet::featureextractors::powershell {
namespace {

// A logger that drops its output, passed to every extraction; the tests check results, not log
// output.
const applogger::Logger kLog = applogger::Discard();

// The stored JSON of every feature, or "error: <text>".
std::map<std::string, std::string> stored(const dataitem::FeatureOrErrorMap& m) {
  std::map<std::string, std::string> out;
  for (const auto& [id, entry] : m) {
    // The error is checked first, so an entry holding an error is stored as "error: <text>" even
    // if a feature is also set.
    auto [f, err] = entry->Get();
    if (err) {
      out[id] = "error: " + err.Message();
      continue;
    }
    Result<std::string> json = features::MarshalFeatureJSON(*f);
    // A feature that fails to marshal is stored as its own text instead of failing the helper, so
    // a map comparison still shows which ID differs.
    out[id] = json ? *json : "unencodable: " + json.error().Message();
  }
  return out;
}

// Throws if the ID is absent. On an error entry it records a test failure and returns a static
// empty feature, so the caller's next check fails instead of dereferencing null.
const features::Feature& featureOf(const dataitem::FeatureOrErrorMap& m, std::string_view id) {
  auto [f, err] = m.at(std::string(id))->Get();
  EXPECT_FALSE(err) << id << ": " << err.Message();
  static const features::Feature kNone;
  return f ? *f : kNone;
}

// The counterpart for expected errors: without one, the returned empty text makes any find() check
// against it fail too.
std::string errorOf(const dataitem::FeatureOrErrorMap& m, std::string_view id) {
  auto [f, err] = m.at(std::string(id))->Get();
  EXPECT_TRUE(err) << id;
  return err ? err.Message() : std::string();
}

// Pins the table sizes: a provider row added or removed must update these and the 36 used below;
// three cloud-metadata entries map to platforms.
TEST(WindowsExtractorTest, DispatchTableHas36Rows) {
  InitTables();
  EXPECT_EQ(DispatchTable().size(), 36u);
  EXPECT_EQ(featureIDs().size(), 36u);
  EXPECT_EQ(allPlatformPaths().size(), 3u);
}

// The same fixture as zip, gzip-compressed tar and plain tar must give identical stored maps,
// error texts included, with the zip map as reference.
TEST(WindowsExtractorTest, TheFixtureReadsTheSameFromEveryContainer) {
  const std::string zip = testing::Generate("zip");
  Result<dataitem::FeatureOrErrorMap> m = ExtractFeatures(zip, kLog);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_EQ(m->size(), 36u);
  const auto fromZip = stored(*m);
  for (const auto& [id, text] : fromZip) {
    // "41,5" is a counter text, which takes no decimal comma.
    if (id == features::kMemoryUtilization) continue;
    // rfind at position 0 is a prefix test: npos means the text does not start with "error".
    EXPECT_EQ(text.rfind("error", 0), std::string::npos) << id << ": " << text;
  }
  for (const char* kind : {"tgz", "tar"}) {
    Result<dataitem::FeatureOrErrorMap> other = ExtractFeatures(testing::Generate(kind), kLog);
    ASSERT_TRUE(other) << kind << ": " << other.error().Message();
    EXPECT_EQ(stored(*other), fromZip) << kind;
  }

  const features::Feature& os = featureOf(*m, features::kGuestOS);
  EXPECT_EQ(os.Confidence, 5u);
  const features::Feature& platform = featureOf(*m, features::kPlatform);
  // The platform rests on the cloud entry named in Evidence, at confidence 4, while the status
  // rests on the archive existing, at 5.
  EXPECT_EQ(*platform.Value.Get<features::PlatformType>(), features::kPlatformAWS);
  EXPECT_EQ(platform.Evidence, "aws/instance-id");
  EXPECT_EQ(platform.Confidence, 4u);
  const features::Feature& vmid = featureOf(*m, features::kPlatformVMID);
  EXPECT_EQ(*vmid.Value.Get<std::string>(), "i-0123456789abcdef0");
  EXPECT_EQ(vmid.Evidence, "aws/instance-id");
  const features::Feature& status = featureOf(*m, features::kInstanceStatus);
  EXPECT_EQ(status.Evidence, "Collection existence");
  EXPECT_EQ(status.Confidence, 5u);
  const auto& nics = *featureOf(*m, features::kNICs).Value.Get<features::NICsCollection>();
  ASSERT_EQ(nics.size(), 2u);
  EXPECT_EQ(nics[0].Index, 1);
  EXPECT_EQ(nics[1].Index, 3);
  EXPECT_TRUE(nics[1].IPs.empty());  // 269 is not 13
  EXPECT_EQ(*featureOf(*m, features::kMachineName).Value.Get<std::string>(), "WIN-SQL01");
  EXPECT_EQ(*featureOf(*m, features::kLogicalCPUCount).Value.Get<int64_t>(), 4);
  // The typed getter converts the 64-bit count to the registered type.
  Result<features::FeaturePtr> typed =
      features::ToExpectedType(features::kLogicalCPUCount, featureOf(*m, features::kLogicalCPUCount));
  ASSERT_TRUE(typed) << typed.error().Message();
  EXPECT_EQ(*(*typed)->Value.Get<int32_t>(), 4);
  // The NUMA count is stored as uint32_t, unlike the 64-bit CPU count above.
  EXPECT_EQ(*featureOf(*m, features::kNUMANodeCount).Value.Get<uint32_t>(), 1u);
}

// Every ID is still present; all but the instance status fail as missing data, since the status
// needs only the archive itself.
TEST(WindowsExtractorTest, AnArchiveWithOnlyTheMarker) {
  const std::string zip = testing::BuildArchive(testing::Kind::kZip, {{"windows", ""}});
  Result<dataitem::FeatureOrErrorMap> m = ExtractFeatures(zip, kLog);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 36u);
  for (const auto& [id, entry] : *m) {
    auto [f, err] = entry->Get();
    if (id == features::kInstanceStatus) {
      EXPECT_FALSE(err);
      continue;
    }
    EXPECT_TRUE(Is<features::ErrorFeatureDataMissing>(err)) << id << ": " << err.Message();
  }

  // Through the registry: the item has no fingerprint, so it is dropped with a report.
  Registry reg;
  // A fresh registry with only this extractor runs the path from raw item to results and reports.
  reg.Register(dataitem::kGuestWindows, guestwindows::kVM, Extractor);
  auto rep = std::make_shared<testutil::RecordingReporter>();
  auto mirror = std::make_shared<testutil::RecordingMirror>();
  const auto results = reg.Extract(testutil::RecordingContext(mirror, rep),
                                   dataitem::NewRawDataItem(nullptr, dataitem::kGuestWindows,
                                                            Bytes(zip.begin(), zip.end())));
  // One result with no parsed items and exactly one report, matched by prefix since the report
  // text continues.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]->PDIs().empty());
  ASSERT_EQ(rep->Errors().size(), 1u);
  EXPECT_EQ(rep->Errors()[0].rfind("Could not find any fingerprints for discovered VM asset.", 0), 0u);
}

TEST(WindowsExtractorTest, PlatformFromCloudEntriesOrTheVendor) {
  struct Case {
    const char* name;
    testing::Entries entries;
    std::string platform;  // empty: missing data
    uint64_t confidence;
    bool hasVMID;
  };
  // An empty platform means the provider must fail with the kPlatform missing-data error. A cloud
  // entry proves its platform even when empty or blank, at confidence 4. Only a known vendor gives
  // confidence 3, and an unreadable CSV counts as missing. The two cloud cases differ on the VM
  // ID: the blank one gives an empty ID, the empty Azure one gives none.
  const Case cases[] = {
      {"empty azure id", {{"azure\\vm_id", ""}}, "Azure", 4, false},
      {"blank hvx id", {{"hvx\\id", " \r\n"}}, "Velmora Cloud", 4, true},
      {"vmware vendor", {{"wmi\\computerSystem.csv", "Manufacturer\r\n\"VmWare, Inc.\"\r\n"}}, "VMware", 3, false},
      {"other vendor", {{"wmi\\computerSystem.csv", "Manufacturer\r\nAcme\r\n"}}, "", 0, false},
      {"vendor unreadable", {{"wmi\\computerSystem.csv", "Manufacturer,X\r\nA\r\n"}}, "", 0, false},
  };
  for (const Case& c : cases) {
    testing::Entries entries = c.entries;
    // Prepends the marker entry to each case's entries.
    entries.insert(entries.begin(), {"windows", ""});
    Result<archive> a = parseWDTArchive(testing::BuildArchive(testing::Kind::kTar, entries));
    ASSERT_TRUE(a);
    Result<FeaturePtr> p = platform(*a, kLog);
    if (c.platform.empty()) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_TRUE(IsErr(p.error(), features::NewErrorFeatureDataMissing(features::kPlatform))) << c.name;
    } else {
      ASSERT_TRUE(p) << c.name << ": " << p.error().Message();
      EXPECT_EQ(*(*p)->Value.Get<features::PlatformType>(), features::PlatformType(c.platform)) << c.name;
      EXPECT_EQ((*p)->Confidence, c.confidence) << c.name;
    }
    Result<FeaturePtr> id = platformVMID(*a, kLog);
    EXPECT_EQ(bool(id), c.hasVMID) << c.name;
    if (id) {
      EXPECT_EQ(*(*id)->Value.Get<std::string>(), "") << c.name;
    } else {
      EXPECT_TRUE(Is<features::ErrorFeatureDataMissing>(id.error())) << c.name;
    }
  }
}

TEST(WindowsExtractorTest, Fingerprints) {
  // Fingerprints are texts: the NIC MACs joined by commas, the cloud VM ID and the SMBIOS UUID;
  // the VM name argument plays no part.
  Result<features::Map> fps = ExtractFingerprints(Background(), testing::Generate("zip"), "vm");
  ASSERT_TRUE(fps) << fps.error().Message();
  std::map<std::string, std::string> texts;
  for (const auto& [id, f] : *fps) texts[id] = *f->Value.Get<std::string>();
  EXPECT_EQ(texts, (std::map<std::string, std::string>{
                       {"Fingerprint-NICs", "00:50:56:aa:bb:01,00:50:56:aa:bb:02"},
                       {"Fingerprint-PlatformVMID", "i-0123456789abcdef0"},
                       {"Fingerprint-SMBIOSUUID", "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8"}}));

  Result<archive> a = parseWDTArchive(testing::Generate("tar"));
  ASSERT_TRUE(a);
  // The getter takes the archive by value, so it is moved in.
  const lazyFeatureGetter getter(std::move(*a));
  Result<FeaturePtr> f = getter.Get(Background(), "NotAFeature");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "no feature provider found for NotAFeature");

  // Empty input fails as an unrecognized archive rather than yielding no fingerprints.
  fps = ExtractFingerprints(Background(), "", "vm");
  ASSERT_FALSE(fps);
  EXPECT_EQ(fps.error().Message(), "unrecognized wdt archive format");
}

// A bad CRC on one zip entry fails only the four BIOS features read from it, each naming the
// entry. Every other feature, error or not, must match the good extraction exactly.
TEST(WindowsExtractorTest, ABadChecksumFailsOnlyTheFeaturesOfThatEntry) {
  Result<dataitem::FeatureOrErrorMap> good = ExtractFeatures(testing::Generate("zip"), kLog);
  Result<dataitem::FeatureOrErrorMap> bad =
      ExtractFeatures(testing::Generate("zip", {"--corrupt-crc", "wmi/bios.csv"}), kLog);
  ASSERT_TRUE(good);
  ASSERT_TRUE(bad) << bad.error().Message();
  auto g = stored(*good), b = stored(*bad);
  for (const char* id : {"BIOSName", "BIOSVersion", "BIOSVendor", "BIOSDate"}) {
    EXPECT_EQ(b[id].rfind("error: reading zip file wmi/bios.csv: ", 0), 0u) << id << ": " << b[id];
    // Drops the four from both maps so the comparison covers everything else.
    g.erase(id), b.erase(id);
  }
  EXPECT_EQ(g, b);
}

TEST(WindowsExtractorTest, LimitsOfTheContainers) {
  // A zip entry over the cap fails only its features.
  Result<dataitem::FeatureOrErrorMap> m =
      ExtractFeatures(testing::Generate("zip", {"--big", "wmi/networkAdapter.csv=300M"}), kLog);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_NE(errorOf(*m, features::kNICs).find("reading zip file wmi/networkAdapter.csv: "),
            std::string::npos);
  EXPECT_NE(errorOf(*m, features::kNICs).find("exceeds"), std::string::npos);
  // The BIOS UUID comes from another entry and is unaffected.
  EXPECT_EQ(*featureOf(*m, features::kBIOSUUID).Value.Get<std::string>(),
            "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8");

  // A tar entry over the cap, or too many zip entries, fail the archive.
  m = ExtractFeatures(testing::Generate("tgz", {"--big", "wmi/networkAdapter.csv=300M"}), kLog);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(),
            "tar entry wmi/networkAdapter.csv exceeds the limit of 268435456 bytes per entry");
  // 100001 entries is one over the 100000 cap.
  m = ExtractFeatures(testing::Generate("zip", {"--entries", "100001"}), kLog);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Message().find("exceeds the limit of 100000 entries"), std::string::npos)
      << m.error().Message();
}

}  // namespace
}  // namespace kavet::featureextractors::powershell
