/*
 * Checks ExtractFingerprints on FeatureOrErrorMap sources built with Entry. It covers the feature
 * each asset type reads, the WordPress constant, the NIC text format, the machine-ID fallback for
 * a VM, the debug log lines for failed or empty derivations, and the exception for unknown asset
 * types. Texts reduces a result to id-to-text pairs so whole results compare with a single
 * EXPECT_EQ.
 */
#include "featureextractors/fingerprints/fingerprints.h"

#include <gtest/gtest.h>

#include "dataitem/feature_or_error.h"
#include "featureextractors/programming_error.h"
#include "featureextractors/testutil_test.h"
#include "fitassessment/features/types.h"

namespace kavet::fingerprints {
namespace {

using featureextractors::testutil::RecordingContext;
using featureextractors::testutil::RecordingMirror;

// Confidence 2 and non-empty evidence let tests see that a fingerprint does not take them over:
// its confidence is 5 and its evidence is "".
std::shared_ptr<dataitem::FeatureOrError> Entry(features::AnyValue v) {
  auto f = std::make_shared<features::Feature>();
  f->Value = std::move(v);
  f->Confidence = 2;
  f->Evidence = "from the archive";
  return dataitem::NewFeaturesOrError(f, {});
}

// An empty `mac` gives a card without a MAC address, which fingerprintNICs leaves out.
features::NIC Card(bool hardware, net::HardwareAddr mac) {
  features::NIC n;
  n.IsHardware = hardware;
  n.MACAddress = std::move(mac);
  return n;
}

// id -> text value of the result.
std::map<std::string, std::string> Texts(const features::Map& m) {
  // A null feature or a non-text value becomes "<not text>", so a wrong type shows up as a
  // mismatch instead of a crash.
  std::map<std::string, std::string> out;
  for (const auto& [id, f] : m) {
    const std::string* s = f ? f->Value.Get<std::string>() : nullptr;
    out[id] = s ? *s : "<not text>";
  }
  return out;
}

// Each case gives exactly one source feature, so exactly one fingerprint must come out. The VM
// rows here use PlatformVMID and BIOSUUID; NICs has its own test.
TEST(FingerprintsTest, EachAssetTypeReadsItsFeature) {
  struct Case {
    std::string assetType, feature, fingerprint;
  };
  const Case cases[] = {
      {"VM", "PlatformVMID", "Fingerprint-PlatformVMID"},
      {"VM", "BIOSUUID", "Fingerprint-SMBIOSUUID"},
      {"Database", "DatabaseGeneratedID", "Fingerprint-DatabaseGeneratedID"},
      {"VCenter", "VCUUID", "Fingerprint-PlatformVCUUID"},
      {"ESX", "ESXMORef", "Fingerprint-MORef"},
      {"TomcatServer", "TomcatServerDir", "Fingerprint-TomcatServerDirectory"},
      {"TomcatApp", "TomcatAppPath", "Fingerprint-TomcatAppPath"},
      {"IISSite", "IISSiteName", "Fingerprint-IISSiteName"},
      {"IISApp", "IISAppPath", "Fingerprint-IISAppPath"},
      {"InstalledSoftware", "InstalledSoftwareName", "Fingerprint-InstalledSoftwareName"},
      {"ApacheServer", "ApacheServerDir", "Fingerprint-ApacheServerHomeDirectory"},
      {"ApacheVirtualHost", "ApacheVirtualHostPath", "Fingerprint-ApacheVirtualHostPath"},
      {"JBossServer", "JBossHomeDir", "Fingerprint-JBossServerHomeDirectory"},
      {"JBossApp", "JBossAppPath", "Fingerprint-JBossAppPath"},
      {"WebSphereAppServer", "WebSphereInstallationPath",
       "Fingerprint-WebSphereInstallationPath"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assetType + "/" + c.feature);
    // The source is keyed by plain feature ID text and holds a text value, so the one fingerprint
    // can be traced back to the one entry.
    dataitem::FeatureOrErrorMap source{{c.feature, Entry(std::string("value of ") + c.feature)}};
    features::Map got = ExtractFingerprints(Background(), source, c.assetType);
    ASSERT_EQ(got.size(), 1u);
    const features::FeaturePtr& f = got.begin()->second;
    EXPECT_EQ(got.begin()->first, c.fingerprint);
    ASSERT_TRUE(f->Value.Get<std::string>());
    EXPECT_EQ(*f->Value.Get<std::string>(), "value of " + c.feature);
    // The fingerprint's confidence is 5, the fixed fingerprint confidence, not the source's 2.
    EXPECT_EQ(f->Confidence, 5u);
    EXPECT_EQ(f->Evidence, "");
    // The fingerprint carries no creation time, unlike nothing in the source either; each
    // fingerprint is built fresh, not copied.
    EXPECT_FALSE(f->CreatedAt.has_value());

    // Nothing to read gives nothing, which the caller judges.
    EXPECT_TRUE(ExtractFingerprints(Background(), dataitem::FeatureOrErrorMap{}, c.assetType)
                    .empty());
  }
}

// A site with a version feature and a site with no features get the same map, because the
// derivation reads nothing from the source.
TEST(FingerprintsTest, WordPressSitesAllShareOneValue) {
  dataitem::FeatureOrErrorMap one{{"WordPressVersion", Entry(std::string("6.1"))}};
  dataitem::FeatureOrErrorMap other;
  auto a = Texts(ExtractFingerprints(Background(), one, "WordPressSite"));
  auto b = Texts(ExtractFingerprints(Background(), other, "WordPressSite"));
  EXPECT_EQ(a, (std::map<std::string, std::string>{
                   {"Fingerprint-WordPress", "WordPress-Fingerprint"}}));
  EXPECT_EQ(a, b);
}

// Only NICs is given, so the other VM rows fail and are dropped. In the nullopt cases the
// machine-ID fallback also runs but finds no MachineID entry, so the result stays empty.
TEST(FingerprintsTest, NICFingerprint) {
  using net::HardwareAddr;
  struct Case {
    const char* name;
    features::NICsCollection nics;
    std::optional<std::string> want;  // Fingerprint-NICs, nullopt: none
  };
  // The first case mixes order and a virtual card: the two hardware MACs come out lower-case and
  // in ascending order, and the virtual 02:42:ac:11:00:02 is left out.
  const Case cases[] = {
      {"hardware cards sorted, lower case",
       {Card(true, {0x00, 0x50, 0x56, 0xBB, 0x00, 0x02}),
        Card(false, {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}),
        Card(true, {0x00, 0x50, 0x56, 0xAA, 0x00, 0x01})},
       "00:50:56:aa:00:01,00:50:56:bb:00:02"},
      {"only virtual cards", {Card(false, {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02})}, std::nullopt},
      {"no cards", features::NICsCollection::Empty(), std::nullopt},
      // Left out: a lone "," would be shared by unrelated machines.
      {"hardware cards without MAC", {Card(true, {}), Card(true, {})}, std::nullopt},
      {"a card without MAC beside one with",
       {Card(true, {}), Card(true, {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01})},
       "02:00:5e:10:00:01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dataitem::FeatureOrErrorMap source{{"NICs", Entry(c.nics)}};
    // A NIC case that yields "" leaves the result empty, which also triggers the fallback; that is
    // why none of these sources hold a MachineID.
    auto got = Texts(ExtractFingerprints(Background(), source, "VM"));
    if (c.want) {
      EXPECT_EQ(got, (std::map<std::string, std::string>{{"Fingerprint-NICs", *c.want}}));
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

// The virtual card gives empty NIC text, which is dropped; the BIOS UUID alone is kept, so the
// machine-ID fallback does not run.
TEST(FingerprintsTest, VMWithOnlyABIOSUUID) {
  dataitem::FeatureOrErrorMap source{
      {"BIOSUUID", Entry(std::string("4c4c4544-0042"))},
      {"NICs", Entry(features::NICsCollection{Card(false, {0x02, 0x42, 0, 0, 0, 1})})}};
  EXPECT_EQ(Texts(ExtractFingerprints(Background(), source, "VM")),
            (std::map<std::string, std::string>{{"Fingerprint-SMBIOSUUID", "4c4c4544-0042"}}));
}

// The machine ID names a VM only where none of the three others can: a container-like guest
// keeps being collected, and no machine that has another fingerprint changes identity.
TEST(FingerprintsTest, MachineIDOnlyWhenNothingElseNamesTheVM) {
  // A virtual-only card gives empty NIC text, the hardware card gives one MAC, and `id` is the
  // machine ID that only the fallback reads.
  const auto virtualOnly = Entry(features::NICsCollection{Card(false, {0x02, 0x42, 0, 0, 0, 1})});
  const auto hardware = Entry(features::NICsCollection{Card(true, {0x02, 0x00, 0x5e, 0, 0, 1})});
  const auto id = Entry(std::string("0123456789abcdef0123456789abcdef"));
  struct Case {
    const char* name;
    dataitem::FeatureOrErrorMap source;
    std::map<std::string, std::string> want;
  };
  // "an empty machine ID" runs the fallback but gets "", which is dropped. "nothing at all" runs
  // it with no MachineID entry, which fails and is dropped.
  const Case cases[] = {
      {"only a virtual card and a machine ID",
       {{"NICs", virtualOnly}, {"MachineID", id}},
       {{"Fingerprint-MachineID", "0123456789abcdef0123456789abcdef"}}},
      {"a physical card: the machine ID stays out",
       {{"NICs", hardware}, {"MachineID", id}},
       {{"Fingerprint-NICs", "02:00:5e:00:00:01"}}},
      {"a BIOS UUID: the machine ID stays out",
       {{"BIOSUUID", Entry(std::string("4c4c4544"))}, {"MachineID", id}},
       {{"Fingerprint-SMBIOSUUID", "4c4c4544"}}},
      {"an empty machine ID", {{"MachineID", Entry(std::string())}}, {}},
      {"nothing at all", {{"NICs", virtualOnly}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Texts(ExtractFingerprints(Background(), c.source, "VM")), c.want) << c.name;
  }
  // Other asset types never use it.
  const dataitem::FeatureOrErrorMap onlyID{{"MachineID", id}};
  // Only the "VM" asset type has the fallback, so a Database with nothing but a machine ID gets no
  // fingerprint.
  EXPECT_TRUE(ExtractFingerprints(Background(), onlyID, "Database").empty());
}

// PlatformVMID is empty text, NICs has the wrong type, and BIOSUUID holds an error. All three are
// dropped, so the fallback runs and fails on the missing MachineID, and the result is empty.
TEST(FingerprintsTest, FailingAndEmptyValuesAreLoggedAndSkipped) {
  auto mirror = std::make_shared<RecordingMirror>();
  dataitem::FeatureOrErrorMap source{
      {"PlatformVMID", Entry(std::string(""))},
      {"NICs", Entry(std::string("not a list"))},
      {"BIOSUUID", dataitem::NewFeaturesOrError(nullptr, NewError("dmidecode failed"))}};
  EXPECT_TRUE(ExtractFingerprints(RecordingContext(mirror), source, "VM").empty());

  auto empty = mirror->Find("Fingerprint is empty, ignoring");
  ASSERT_EQ(empty.size(), 1u);
  // The empty PlatformVMID was the first row tried, so its log line carries only its own key.
  EXPECT_EQ(empty[0].pairs, (std::vector<std::string>{"fpKey", "Fingerprint-PlatformVMID"}));
  auto failed = mirror->Find("Extracting fingerprint");
  // The two failures, then the machine ID tried for want of any other (missing here).
  ASSERT_EQ(failed.size(), 3u);
  // The last four pairs are "fpKey", "Fingerprint-MachineID", "cause" and the error text. Counting
  // back three reaches the key without pinning the wording of the missing-feature error.
  EXPECT_EQ(failed[2].pairs.at(failed[2].pairs.size() - 3), "Fingerprint-MachineID");
  // The keys pile up: each derivation logs with the keys of the earlier ones too.
  EXPECT_EQ(failed[0].pairs,
            (std::vector<std::string>{
                "fpKey", "Fingerprint-PlatformVMID", "fpKey", "Fingerprint-NICs", "cause",
                "expected 'not a list' of type 'string' to be assignable to "
                "'features.NICsCollection', but was not"}));
  // The BIOSUUID failure carries the error text stored in the source entry unchanged, after three
  // keys.
  EXPECT_EQ(failed[1].pairs,
            (std::vector<std::string>{"fpKey", "Fingerprint-PlatformVMID", "fpKey",
                                      "Fingerprint-NICs", "fpKey", "Fingerprint-SMBIOSUUID",
                                      "cause", "dmidecode failed"}));
}

// The match is exact, so lowercase "vm" fails just like an unlisted type or "".
TEST(FingerprintsTest, UnknownAssetTypeIsAProgrammingError) {
  for (std::string_view type : {"GenericAsset", "", "vm"}) {
    SCOPED_TRACE(type);
    try {
      // Reaching the next line means no exception was thrown, which is itself a failure.
      ExtractFingerprints(Background(), dataitem::FeatureOrErrorMap{}, type);
      ADD_FAILURE() << "no exception";
    } catch (const featureextractors::ProgrammingError& e) {
      EXPECT_EQ(std::string(e.what()), "unknown assetType " + std::string(type));
    }
  }
}

}  // namespace
}  // namespace kavet::fingerprints
