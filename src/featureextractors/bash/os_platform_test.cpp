/*
 * Table-driven tests of the Linux VM extractor's operating-system, platform, firmware, identity,
 * driver and application providers. Each case builds an artifacts collection with Collection,
 * which runs each entry through its type's parser. It then calls one provider and checks the
 * feature's value, evidence and confidence, or that the result is the data-missing error or an
 * empty feature. The cases fix which source wins when several artifacts feed one feature, and what
 * duplicates, unparsed content and absent artifacts give.
 */
#include <gtest/gtest.h>

#include <string>

#include "featureextractors/bash/provider_testutil.h"
#include "featureextractors/bash/providers.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"
#include "util/date/date.h"

namespace kavet::featureextractors::bash {
namespace {

using namespace features;
using testing::Collection;
using testing::IsEmptyFeature;
using testing::IsMissing;
using testing::MustFeature;

// One logger passed to every provider call; no test reads anything it records.
const applogger::Logger kLog = applogger::Discard();

// VERSION_ID carries a minor release and VERSION a point release, so cases can check that a
// debian_version file does not override a version os-release already gives in full.
constexpr const char* kUbuntuRelease =
    "PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n"
    "VERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\nID=ubuntu\nID_LIKE=debian\n";

// VERSION_ID and VERSION name only the major release, which leaves room for /etc/debian_version to
// supply the point release in the cases below.
constexpr const char* kDebianRelease =
    "PRETTY_NAME=\"Debian GNU/Linux 13 (trixie)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"13\"\n"
    "VERSION=\"13 (trixie)\"\nVERSION_CODENAME=trixie\nID=debian\n";

TEST(GuestOSTest, SourcesPerField) {
  struct Case {
    std::string name;
    std::vector<testing::Entry> entries;
    std::string wantName;
    std::string wantID;
    std::string wantVersion;  // normalised; empty: none
    std::string wantArch;
    // Across this table, 4 goes with every case that yields a version and 2 with every case that
    // does not, whatever the name and identifier found.
    ConfidenceScore wantConfidence;
  };
  // Versions come out as three normalised parts: "22.04.3" loses its leading zero to give
  // "22.4.3", and "7.6" is padded to "7.6.0".
  const Case cases[] = {
      {"os-release only",
       {{kLDTOSRelease, kUbuntuRelease}},
       "Ubuntu 22.04.3 LTS",
       "Ubuntu",
       "22.4.3",
       "",
       4},
      // The release file wins the identifier and the version, os-release the name.
      {"CentOS release file beside os-release",
       {{kLDTOSRelease,
         "PRETTY_NAME=\"CentOS Linux 7 (Core)\"\nID=\"centos\"\nVERSION=\"7 (Core)\"\n"},
        {kLDTCentOSRelease, "CentOS Linux release 7.9.2009 (Core)\n"}},
       "CentOS Linux 7 (Core)",
       "CentOS",
       "7.9.2009",
       "",
       4},
      {"Red Hat release file alone",
       {{kLDTRedHatRelease, "Red Hat Enterprise Linux Server release 7.6 (Maipo)\n"}},
       "Red Hat Enterprise Linux Server release 7.6 (Maipo)",
       "RedHat",
       "7.6.0",
       "",
       4},
      {"NAME when PRETTY_NAME is missing",
       {{kLDTOSRelease, "NAME=Debian\nID=debian\n"}},
       "Debian",
       "Debian",
       "",
       "",
       2},
      // "7." does not parse as a version, so os-release's VERSION is next.
      {"release file version ending in a dot",
       {{kLDTCentOSRelease, "CentOS release 7. beta\n"}, {kLDTOSRelease, "VERSION=\"7.1\"\n"}},
       "CentOS release 7. beta",
       "CentOS",
       "7.1.0",
       "",
       4},
      // Debian's os-release names only the major release; /etc/debian_version the point one.
      {"Debian point release",
       {{kLDTOSRelease, kDebianRelease}, {kLDTDebianVersion, "13.8\n"}},
       "Debian GNU/Linux 13 (trixie)",
       "Debian",
       "13.8.0",
       "",
       4},
      {"a debian_version of another major release is not read",
       {{kLDTOSRelease, kDebianRelease}, {kLDTDebianVersion, "12.5\n"}},
       "Debian GNU/Linux 13 (trixie)",
       "Debian",
       "13.0.0",
       "",
       4},
      {"a testing release's debian_version holds no number",
       {{kLDTOSRelease, kDebianRelease}, {kLDTDebianVersion, "forky/sid\n"}},
       "Debian GNU/Linux 13 (trixie)",
       "Debian",
       "13.0.0",
       "",
       4},
      {"a VERSION_ID with its minor release keeps os-release's version",
       {{kLDTOSRelease, kUbuntuRelease}, {kLDTDebianVersion, "22.9\n"}},
       "Ubuntu 22.04.3 LTS",
       "Ubuntu",
       "22.4.3",
       "",
       4},
      {"no OS artifacts", {}, "", "", "", "", 2},
      {"one architecture", {{kLDTArchitecture, "x86_64\n"}}, "", "", "", "x86_64", 2},
      {"two architectures",
       {{kLDTArchitecture, "x86_64\n"}, {kLDTArchitecture, "aarch64\n"}},
       "",
       "",
       "",
       "",
       2},
      // Several os-release records count as none.
      {"two os-release records",
       {{kLDTOSRelease, kUbuntuRelease}, {kLDTOSRelease, kUbuntuRelease}},
       "",
       "",
       "",
       "",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // MustFeature fails the test on an error, so guestOS must return a feature even with no
    // artifacts or with duplicated ones.
    FeaturePtr f = MustFeature(guestOS(Collection(c.entries), kLog));
    const auto* os = f->Value.Get<GuestOSType>();
    ASSERT_NE(os, nullptr) << f->Value.TypeName();
    // These two fields are expected in every case, including the one with no artifacts, so nothing
    // in this table changes them.
    EXPECT_EQ(os->Family.String(), "Linux");
    EXPECT_TRUE(os->Is64Bit);
    EXPECT_EQ(os->Name, c.wantName);
    EXPECT_EQ(os->ID.String(), c.wantID);
    // A null Version is compared as the empty string, which the table uses for "no version".
    EXPECT_EQ(os->Version ? os->Version->String() : "", c.wantVersion);
    // Only the single-architecture case fills this; two architecture artifacts leave it empty
    // rather than picking one.
    EXPECT_EQ(os->Architecture, c.wantArch);
    EXPECT_EQ(f->Evidence, "");
    EXPECT_EQ(f->Confidence, c.wantConfidence);
  }
}

// SELinux: the sestatus report when there is one; without it, a guest without selinuxfs has
// SELinux disabled (so the rules decide), and one with it lacks the data.
TEST(SeStatusTest, ReportElseAbsenceOfSELinux) {
  struct Case {
    std::string name;
    std::vector<testing::Entry> entries;
    // The report's text wins whenever present; "disabled" without a report comes from the
    // selinuxfs artifact saying "absent".
    std::string want;  // the value's text; empty: missing data
  };
  const Case cases[] = {
      {"report", {{kLDTSeStatus, "SELinux status:                 enabled\nCurrent mode:                   enforcing\n"}}, "enforcing"},
      {"report wins over absence", {{kLDTSeStatus, "SELinux status:                 disabled\n"}, {kLDTSELinuxFS, "absent\n"}}, "disabled"},
      {"no report, no SELinux", {{kLDTSELinuxFS, "absent\n"}}, "disabled"},
      {"no report, SELinux present", {{kLDTSELinuxFS, "present\n"}}, ""},
      {"no report, an archive that does not say", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike guestOS, this provider may return an error, so the result is kept unchecked until the
    // case says which outcome it expects.
    Result<FeaturePtr> r = seStatus(Collection(c.entries), kLog);
    if (c.want.empty()) {
      EXPECT_TRUE(IsMissing(r, "SeStatus")) << (r ? "a value" : r.error().Message());
      continue;
    }
    FeaturePtr f = MustFeature(r);
    const auto* s = f->Value.Get<SEStatusInfo>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->String(), c.want);
    // A value inferred from selinuxfs alone gets the same confidence 5 as one read from the
    // sestatus report.
    EXPECT_EQ(f->Confidence, 5u);
  }
}

// The machine ID: /etc/machine-id first, D-Bus's copy next; empty files count as none.
TEST(MachineIDTest, EtcFirstThenDBus) {
  // The provider tells the two sources apart by OriginalPath, not by type, and Art's default path
  // "./test/<type>" matches neither, so each artifact gets a real path.
  auto art = [](std::string path, std::string content) {
    auto a = testing::Art(kLDTMachineID, content);
    a->OriginalPath = std::move(path);
    return a;
  };
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<Artifact>> list;
    std::string want, evidence;  // want empty: missing data
  };
  // D-Bus's copy comes first in "both", so the /etc file wins by its path and not by its position;
  // the evidence drops the "./files" prefix, as "./files/etc/machine-id" gives "/etc/machine-id".
  const Case cases[] = {
      {"both", {art("./files/var/lib/dbus/machine-id", "bbbb\n"), art("./files/etc/machine-id", "aaaa\n")}, "aaaa", "/etc/machine-id"},
      {"D-Bus only", {art("./files/var/lib/dbus/machine-id", "bbbb\n")}, "bbbb", "/var/lib/dbus/machine-id"},
      {"an empty /etc/machine-id", {art("./files/etc/machine-id", "\n"), art("./files/var/lib/dbus/machine-id", "bbbb\n")}, "bbbb", "/var/lib/dbus/machine-id"},
      {"none", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArtifactsCollection coll;
    // The type is left out entirely for "none", so the provider meets no entry of the type rather
    // than an empty vector.
    if (!c.list.empty()) coll[kLDTMachineID] = c.list;
    Result<FeaturePtr> r = machineID(coll, kLog);
    if (c.want.empty()) {
      EXPECT_TRUE(IsMissing(r, "MachineID"));
      continue;
    }
    FeaturePtr f = MustFeature(r);
    EXPECT_EQ(f->Value.String(), c.want);
    EXPECT_EQ(f->Evidence, c.evidence);
  }
}

TEST(PlatformFeatureTest, PlatformArtifactThenVendor) {
  // One cloud folder entry: its platform with the entry path as evidence.
  {
    // The platform entry's content is a cloud folder path that the parser turns into a platform;
    // the path itself becomes the evidence.
    FeaturePtr f = MustFeature(platform(Collection({{kLDTPlatform, "./aws/instance-id"}}), kLog));
    ASSERT_TRUE(f->Value.Get<PlatformType>());
    EXPECT_EQ(f->Value.Get<PlatformType>()->String(), "AWS");
    EXPECT_EQ(f->Evidence, "./aws/instance-id");
    EXPECT_EQ(f->Confidence, 5u);
  }
  // Two entries: the vendor text decides.
  {
    // Two platform entries do not choose between themselves; the hardware vendor decides, with the
    // DMI vendor file as evidence and confidence 3 instead of 5.
    FeaturePtr f = MustFeature(platform(Collection({{kLDTPlatform, "./aws/instance-id"},
                                                    {kLDTPlatform, "./azure/vm_id"},
                                                    {kLDTHardwareVendor, "VMware, Inc.\n"}}),
                                        kLog));
    ASSERT_TRUE(f->Value.Get<PlatformType>());
    EXPECT_EQ(f->Value.Get<PlatformType>()->String(), "VMware");
    EXPECT_EQ(f->Evidence, "/sys/class/dmi/id/sys_vendor");
    EXPECT_EQ(f->Confidence, 3u);
  }
  // A failed platform entry and no vendor: missing data.
  {
    ArtifactsCollection c = Collection({{kLDTPlatform, "./aws/instance-id"}});
    // ParseError is set after parsing, so the entry keeps its parsed value but counts as failed.
    c[kLDTPlatform].front()->ParseError = NewError("bad folder");
    EXPECT_TRUE(IsMissing(platform(c, kLog), kPlatform));
  }
  // A vendor the rule does not know: missing data.
  EXPECT_TRUE(
      IsMissing(platform(Collection({{kLDTHardwareVendor, "Dell Inc."}}), kLog), kPlatform));
  // An empty collection is also missing data, not an empty feature.
  EXPECT_TRUE(IsMissing(platform(Collection({}), kLog), kPlatform));
}

// Each of the four SMBIOS providers gives a value from exactly one artifact; none, or two of the
// type, gives an empty feature and never an error.
TEST(SMBIOSFeatureTest, OneParsedArtifactElseEmpty) {
  struct Case {
    std::string id;
    featureProviderFunc provider;
    InputType type;
    std::string content;
    std::string evidence;
  };
  const Case cases[] = {
      {"HardwareVendor", hardwareVendor, kLDTHardwareVendor, "QEMU\n",
       "/sys/class/dmi/id/sys_vendor"},
      {"BIOSVersion", biosVersion, kLDTBIOSVersion, "1.16.2\n", "/sys/class/dmi/id/bios_version"},
      {"BIOSVendor", biosVendor, kLDTBIOSVendor, "SeaBIOS\n", "/sys/class/dmi/id/bios_vendor"},
      {"BIOSDate", biosDate, kLDTBIOSDate, "04/01/2014\n", "/sys/class/dmi/id/bios_date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Evidence is the fixed sysfs path of the attribute, not the artifact's "./test/..." path.
    FeaturePtr f = MustFeature(c.provider(Collection({{c.type, c.content}}), kLog));
    EXPECT_TRUE(f->Value.HasValue());
    EXPECT_EQ(f->Evidence, c.evidence);
    EXPECT_EQ(f->Confidence, 5u);
    EXPECT_TRUE(IsEmptyFeature(c.provider(Collection({}), kLog)));
    EXPECT_TRUE(
        IsEmptyFeature(c.provider(Collection({{c.type, c.content}, {c.type, c.content}}), kLog)));
  }
  // The date text is parsed into a date::Date value, not kept as a string.
  FeaturePtr date = MustFeature(biosDate(Collection({{kLDTBIOSDate, "04/01/2014\n"}}), kLog));
  EXPECT_TRUE(date->Value.Is<date::Date>()) << date->Value.TypeName();
  // A date that does not parse leaves no value: an empty feature.
  EXPECT_TRUE(IsEmptyFeature(biosDate(Collection({{kLDTBIOSDate, "yesterday"}}), kLog)));
}

// Only a found-paths line equal to "/sys/firmware/efi" means EFI; a deeper path such as
// ".../efi/efivars" does not count.
TEST(FirmwareTest, EFIOnlyForTheExactPath) {
  struct Case {
    std::string paths;
    const char* want;
  } cases[] = {
      {"/sys/firmware/efi\n/boot\n", "efi"},
      {"/sys/firmware/efi/efivars\n", "bios"},
      {"", "bios"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths);
    FeaturePtr f = MustFeature(firmware(Collection({{kLDTFoundPaths, c.paths}}), kLog));
    ASSERT_TRUE(f->Value.Get<FirmwareType>());
    EXPECT_EQ(f->Value.Get<FirmwareType>()->String(), c.want);
    EXPECT_EQ(f->Evidence, "/sys/firmware/efi");
    // Evidence and confidence are the same for both answers.
    EXPECT_EQ(f->Confidence, 4u);
  }
  // A found-paths artifact with empty content still gives "bios"; only the artifact's absence
  // gives an empty feature.
  EXPECT_TRUE(IsEmptyFeature(firmware(Collection({}), kLog)));
}

// Region and account are read independently from the same identity document, so one present key
// does not make the other available.
TEST(AWSIdentityTest, EachKeyOnItsOwn) {
  ArtifactsCollection c = Collection(
      {{kLDTAWSInstanceIdentityDocument, R"({"region":"eu-west-1","instanceId":"i-1"})"}});
  FeaturePtr region = MustFeature(awsRegion(c, kLog));
  ASSERT_TRUE(region->Value.Get<std::string>());
  EXPECT_EQ(*region->Value.Get<std::string>(), "eu-west-1");
  EXPECT_EQ(region->Evidence, "EC2 Instance Identity Document");
  EXPECT_EQ(region->Confidence, 4u);
  // The document above has no accountId, so the account feature is missing data even though the
  // region was found.
  EXPECT_TRUE(IsMissing(awsAccountID(c, kLog), kAWSAccountID));

  FeaturePtr account = MustFeature(awsAccountID(
      Collection({{kLDTAWSInstanceIdentityDocument, R"({"accountId":"123456789012"})"}}), kLog));
  ASSERT_TRUE(account->Value.Get<std::string>());
  EXPECT_EQ(*account->Value.Get<std::string>(), "123456789012");
  EXPECT_TRUE(IsMissing(awsRegion(Collection({}), kLog), kAWSRegion));
}

// The feature is produced from an empty collection: the archive's existence is the evidence.
TEST(InstanceStatusTest, AlwaysOn) {
  FeaturePtr f = MustFeature(instanceStatus(Collection({}), kLog));
  ASSERT_TRUE(f->Value.Get<InstanceStatusType>());
  EXPECT_EQ(f->Value.Get<InstanceStatusType>()->String(), "on");
  EXPECT_EQ(f->Evidence, "Collection existence");
  EXPECT_EQ(f->Confidence, 5u);
}

TEST(DriversTest, EverySourceWithItsEvidence) {
  FeaturePtr f = MustFeature(drivers(
      Collection({{kLDTDriversKernelFSModules, "usr/lib/modules/6.1/virtio_net.ko\n"}}), kLog));
  const auto* list = f->Value.Get<DriversCollection>();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The module file name "virtio_net.ko" is mapped to the driver ID "VirtIO-NET".
  EXPECT_EQ((*list)[0].ID.String(), "VirtIO-NET");
  EXPECT_EQ(f->Evidence, "lsinitrd or lsinitramfs");
  EXPECT_EQ(f->Confidence, 5u);

  // The same driver from two sources stays twice; both evidence texts are named.
  f = MustFeature(drivers(Collection({{kLDTDriversKernelConfiguration, "CONFIG_VIRTIO_NET=y\n"},
                                      {kLDTDriversKernelLibModules, "kernel/virtio_net.ko\n"}}),
                          kLog));
  ASSERT_TRUE(f->Value.Get<DriversCollection>());
  // Two sources naming the same driver give two entries, with no deduplication.
  EXPECT_EQ(f->Value.Get<DriversCollection>()->size(), 2u);
  // The evidence joins the texts of the sources that contributed, separated by ", ".
  EXPECT_NE(f->Evidence.find("/boot/config-$(uname -r)"), std::string::npos) << f->Evidence;
  EXPECT_NE(f->Evidence.find("/lib/modules/$(uname -r)/kernel"), std::string::npos);
  EXPECT_NE(f->Evidence.find(", "), std::string::npos);

  // Sources without a virtio driver, or none at all: missing data.
  EXPECT_TRUE(IsMissing(
      drivers(Collection({{kLDTDriversKernelLibModules, "kernel/e1000.ko\n"}}), kLog), kDrivers));
  // Both a source with only non-virtio modules and no source at all are missing data.
  EXPECT_TRUE(IsMissing(drivers(Collection({}), kLog), kDrivers));
}

TEST(ApplicationsTest, RpmBeforeDpkg) {
  const std::string dpkg =
      "Desired=Unknown/Install/Remove/Purge/Hold\n"
      "ii  bash  5.2.15-2  amd64  GNU Bourne Again SHell\n";
  // Pipe-separated RPM rows with the package name in the second field.
  const std::string rpm = "Velmora|zsh|5.8|/usr|1700000000\nVelmora|tar|1.34|/usr|1700000000\n";
  FeaturePtr f =
      MustFeature(applications(Collection({{kLDTDpkgList, dpkg}, {kLDTRPM, rpm}}), kLog));
  const auto* apps = f->Value.Get<ApplicationCollection>();
  ASSERT_TRUE(apps);
  // With both lists present, the RPM list is the one taken: its two packages, zsh first, and none
  // from dpkg.
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ((*apps)[0].ApplicationName, "zsh");
  // The evidence stays "dpkg command" even though the value came from the RPM list.
  EXPECT_EQ(f->Evidence, "dpkg command");
  EXPECT_EQ(f->Confidence, 5u);

  f = MustFeature(applications(Collection({{kLDTDpkgList, dpkg}}), kLog));
  ASSERT_TRUE(f->Value.Get<ApplicationCollection>());
  // The "Desired=" header line is not an application, so the dpkg list yields just bash.
  EXPECT_EQ(f->Value.Get<ApplicationCollection>()->size(), 1u);
  EXPECT_EQ(f->Evidence, "dpkg command");
  EXPECT_TRUE(IsMissing(applications(Collection({}), kLog), kApplicationList));
}

}  // namespace
}  // namespace kavet::featureextractors::bash
