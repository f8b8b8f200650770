/*
 * Tests for the guest Linux bash extractor, driven by tar archives built in memory with BuildTar.
 * They cover the dispatch table of 42 feature IDs and ExtractFeatures on archives that are empty,
 * malformed or oversized. They cover the Extractor and Registry paths that turn one GuestLinux raw
 * item into a VM parsed item, and the single-artifact and multi-artifact providers. They also
 * cover the typed artifact accessor, the fingerprint extraction and the lazy getter. Oversized
 * inputs run in a child under a 1 GiB address-space limit, so a budget breach shows as an exact
 * error text, and one test runs extractions on four threads at once.
 */
#include "featureextractors/bash/extractor.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "featureextractors/bash/artifacts/testing/tar_builder.h"
#include "featureextractors/bash/provider_testutil.h"
#include "featureextractors/testutil_test.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/types.h"
#include "shared/collect/ssh/url/url.h"
#include "testing/memlimit.h"

namespace kavet::featureextractors::bash {
namespace {

using namespace features;
using artifacts::testing::BuildTar;
using artifacts::testing::TarItem;
using testing::Collection;
using testing::IsEmptyFeature;
using testing::IsMissing;
using testing::MustFeature;

// Drops every message; the one test that inspects log output builds its own logger around a
// RecordingMirror.
const applogger::Logger kLog = applogger::Discard();

// IDs that must be keys of the dispatch table; the PassThrough tests below fetch several of them
// through getLDTArtifactFeatureProvider.
constexpr std::string_view kPassThrough[] = {
    "FSTab",       "OSIssue",   "Exports",  "MachineName",   "Timestamp",
    "ProcessList", "SeStatus",  "LsOf",     "KernelModules", "ServiceList",
    "HostsFile",   "DiskUsage", "BIOSUUID", "PlatformVMID"};

// Wraps archive bytes as a GuestLinux raw item whose URL is an ssh URL with a fixed host, so a
// reported error can be checked for that host.
dataitem::RawDataItemPtr guestLinuxItem(const std::string& archive) {
  auto url = std::make_shared<sshurl::URL>();
  url->ServerHost = "guest.velmora.example";
  return dataitem::NewRawDataItem(asseturl::NewMultiPartURL(url), dataitem::kGuestLinux,
                                  Bytes(archive.begin(), archive.end()));
}

TEST(DispatchTableTest, FortyTwoRegisteredFeatures) {
  const auto& table = DispatchTable();
  // The table and featureIDs must agree: the set drops duplicates, so a repeated ID would bring
  // the second count below 42.
  EXPECT_EQ(table.size(), 42u);
  const std::vector<FeatureID>& ids = featureIDs();
  EXPECT_EQ(std::set<FeatureID>(ids.begin(), ids.end()).size(), 42u);
  for (const FeatureID& id : ids) {
    EXPECT_TRUE(table.contains(id)) << id;
    // Every value must be readable back as the type registered for its ID.
    Feature probe;
    // An arbitrary string value: conversion to the registered type may fail, and the only failure
    // accepted is one that is not about missing type information.
    probe.Value = std::string("x");
    Result<FeaturePtr> typed = ToExpectedType(id, probe);
    EXPECT_TRUE(typed || typed.error().Message().find("missing type info") == std::string::npos)
        << id << ": " << typed.error().Message();
  }
  for (std::string_view id : kPassThrough) EXPECT_TRUE(table.contains(id)) << id;
}

// An archive none of whose entries names an input type: every ID is there, nearly all as
// missing data, and the item has no fingerprint, so Extract drops it.
TEST(ExtractorTest, ArchiveWithoutKnownEntries) {
  const std::string archive = BuildTar({{"./notes/readme.txt", "nothing to see\n"}}, true);
  Result<dataitem::FeatureOrErrorMap> m = ExtractFeatures(archive, kLog);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  ASSERT_EQ(m->size(), 42u);

  // Expected state per ID: a missing-data error, a feature with no value, or a feature with a
  // value. Every ID starts as missing and the lists below override the ones the extractor fills
  // even without input.
  enum Want { kMissing, kEmpty, kValue };
  std::map<std::string, Want> want;
  for (const FeatureID& id : featureIDs()) want[id] = kMissing;
  for (const char* id : {"CPUArchitecture", "CPUHyperthreading", "RAMSize", "HardwareVendor",
                         "BIOSDate", "BIOSVersion", "BIOSVendor", "Firmware"}) {
    want[id] = kEmpty;
  }
  for (const char* id : {"InstanceStatus", "GuestOS", "LogicalCPUCount", "CPUSocketCount"}) {
    want[id] = kValue;
  }
  for (const auto& [id, entry] : *m) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(entry);
    auto [f, err] = entry->Get();
    // Folds the feature-or-error pair into one Result so the IsMissing and IsEmptyFeature matchers
    // can take it.
    Result<FeaturePtr> r = err ? Result<FeaturePtr>(err) : Result<FeaturePtr>(f);
    switch (want[id]) {
      case kMissing:
        EXPECT_TRUE(IsMissing(r, id)) << (err ? err.Message() : "a feature");
        break;
      case kEmpty:
        EXPECT_TRUE(IsEmptyFeature(r));
        break;
      case kValue:
        ASSERT_TRUE(r && *r && (*r)->Value.HasValue());
        break;
    }
  }
  // GuestOS is still produced, as the Linux family with confidence 2, though no OS file is in the
  // archive.
  auto [os, osErr] = m->at("GuestOS")->Get();
  ASSERT_TRUE(os && os->Value.Get<GuestOSType>());
  EXPECT_EQ(os->Value.Get<GuestOSType>()->Family.String(), "Linux");
  EXPECT_EQ(os->Confidence, 2u);
  auto [status, statusErr] = m->at("InstanceStatus")->Get();
  ASSERT_TRUE(status && status->Value.Get<InstanceStatusType>());
  EXPECT_EQ(status->Value.Get<InstanceStatusType>()->String(), "on");
  // Both counts hold a value, and converted to their registered type each reads as 0.
  for (const char* id : {"LogicalCPUCount", "CPUSocketCount"}) {
    auto [count, countErr] = m->at(id)->Get();
    ASSERT_TRUE(count);
    Result<FeaturePtr> typed = ToExpectedType(id, *count);
    ASSERT_TRUE(typed) << typed.error().Message();
    EXPECT_EQ((*typed)->Value.String(), "0") << id;
  }

  // The extractor itself makes the "VM" item; the run drops it for want of a fingerprint.
  ExtractionResult result(guestLinuxItem(archive));
  // On success Extractor appends one VM item carrying all 42 features, with no item relations and
  // no self relations.
  ASSERT_TRUE(Extractor(Context(), *result.RDI(), result));
  ASSERT_EQ(result.PDIs().size(), 1u);
  const dataitem::ParsedDataItem& pdi = *result.PDIs()[0];
  EXPECT_EQ(pdi.ParsedDataType, "VM");
  EXPECT_EQ(pdi.AssetType, "VM");
  EXPECT_EQ(pdi.OriginalRawDataType, "GuestLinux");
  EXPECT_EQ(pdi.RawDataItemID, result.RDI()->ID);
  EXPECT_EQ(pdi.Features.size(), 42u);
  EXPECT_TRUE(result.PDIRelations().empty());
  EXPECT_TRUE(result.SelfRDIRelations().empty());

  // Through the Registry the same item yields one result, but its parsed items are gone because
  // the VM item has no fingerprint.
  Registry reg;
  reg.Register(dataitem::kGuestLinux, guestlinux::kVM, Extractor);
  std::vector<ExtractionResultPtr> results = reg.Extract(Context(), guestLinuxItem(archive));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]->PDIs().empty());
}

TEST(ExtractorTest, NotATarGivesTheReadersErrorAndNoItem) {
  // Input that is not a tar fails the whole extraction, with the reader's message behind the
  // prefix "parsing tar: ".
  Result<dataitem::FeatureOrErrorMap> m = ExtractFeatures("this is not an archive", kLog);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Message().starts_with("parsing tar: ")) << m.error().Message();

  ExtractionResult result(guestLinuxItem("this is not an archive"));
  Status st = Extractor(Context(), *result.RDI(), result);
  ASSERT_FALSE(st);
  // Extractor returns that same message unchanged and adds no item.
  EXPECT_EQ(st.error().Message(), m.error().Message());
  EXPECT_TRUE(result.PDIs().empty());

  // The run reports it with the item's URL and keeps no result.
  auto rep = std::make_shared<testutil::RecordingReporter>();
  auto mirror = std::make_shared<testutil::RecordingMirror>();
  Registry reg;
  reg.Register(dataitem::kGuestLinux, guestlinux::kVM, Extractor);
  // A failed item gives the Registry no result; the error goes to the context's reporter instead.
  EXPECT_TRUE(
      reg.Extract(testutil::RecordingContext(mirror, rep), guestLinuxItem("this is not an archive"))
          .empty());
  ASSERT_EQ(rep->Errors().size(), 1u);
  // The one reported error carries both the item's ssh URL and the tar error.
  EXPECT_NE(rep->Errors()[0].find("ssh://guest.velmora.example"), std::string::npos)
      << rep->Errors()[0];
  EXPECT_NE(rep->Errors()[0].find("parsing tar: "), std::string::npos);
}

// Hostile archives built here, small once compressed, whose parsed records would take gigabytes
// (each short line becomes records of several strings): a 64 MiB /etc/hosts of one repeated
// line, and a nested application server archive, itself gzip-compressed, with 64 MiB of
// application names. Each fails extraction and fingerprinting with the budget's error, in a
// child whose address space may grow by 1 GiB (the parsers took 1.6 GB and more before).
TEST(ExtractorTest, ParsedDataOverTheBudgetFailsTheArchive) {
  std::string hosts;
  // Reserving 64 MiB avoids regrowing the buffer while the 11-byte line is appended about six
  // million times.
  hosts.reserve(size_t{64} << 20);
  while (hosts.size() < (size_t{64} << 20)) hosts += "10.0.0.1 a\n";
  // Every even index becomes 'a' and every odd one stays '\n', so the 64 MiB text is 32 Mi
  // one-letter application names.
  std::string apps(size_t{64} << 20, '\n');
  for (size_t i = 0; i < apps.size(); i += 2) apps[i] = 'a';
  const std::string nested = BuildTar({{"./tomcat/0/applications_list", apps}}, true);
  // The raw text is freed once packed into the archive; only the archives are kept for the runs.
  apps = std::string();
  const struct {
    std::string archive;
    std::string want;
  } cases[] = {
      {BuildTar({{"./ostype", "linux\n"}, {"./files/etc/hosts", hosts}}, true),
       "parsed data of ./files/etc/hosts exceeds the limit of 536870912 bytes"},
      {BuildTar({{"./ostype", "linux\n"}, {"./tomcat.tar", nested}}, true),
       "parsed data of ./tomcat.tar exceeds the limit of 536870912 bytes"},
  };
  hosts = std::string();
  for (const auto& c : cases) {
    ::kavet::testing::LimitedRun run =
        ::kavet::testing::RunUnderMemoryLimit(uint64_t{1} << 30, [&] {
          Result<dataitem::FeatureOrErrorMap> m = ExtractFeatures(c.archive, kLog);
          Result<Map> fp = ExtractFingerprints(Context(), c.archive, "guest");
          return (m ? std::string("extracted") : m.error().Message()) + "|" +
                 (fp ? std::string("fingerprinted") : fp.error().Message());
        });
    EXPECT_TRUE(run.ok) << run.output;
    EXPECT_EQ(run.output, c.want + "|" + c.want);
  }
}

// An archive of any shape: five entries of 200 MiB (a 1 MB archive of zeros), 1000 MiB of content
// in all, under the tar cap. What the read keeps is counted against the parse's budget as it
// reads, so the read stops at the third entry, both for the artifacts and for the file map the
// chain's readers share, in a child whose address space may grow by 1 GiB (the 1000 MiB alone
// would not fit beside the rest).
TEST(ExtractorTest, HeldContentOverTheBudgetFailsTheArchive) {
  std::vector<TarItem> items = {{"./ostype", "linux\n"}};
  for (int i = 0; i < 5; ++i) {
    // Each of the five entries carries 1 MiB of zeros and is described as 200 MiB.
    items.push_back({"./diskstats/" + std::to_string(i), std::string(size_t{1} << 20, '\0'), false,
                     200});
  }
  const std::string archive = BuildTar(items, true);
  items = {};
  const dataitem::RawDataItemPtr rdi = guestLinuxItem(archive);
  // Entries 0 and 1 hold 400 MiB; entry 2 takes the total to 600 MiB, past the 512 MiB budget, so
  // the error names ./diskstats/2.
  const std::string want = "parsed data of ./diskstats/2 exceeds the limit of 536870912 bytes";
  ::kavet::testing::LimitedRun run = ::kavet::testing::RunUnderMemoryLimit(uint64_t{1} << 30, [&] {
    Result<dataitem::FeatureOrErrorMap> m = ExtractFeatures(archive, kLog);
    // ArchiveOf reads the archive for the chain; its Artifacts and Files results each carry their
    // own read error.
    std::shared_ptr<const LinuxArchive> shared = ArchiveOf(Context(), *rdi);
    return (m ? std::string("extracted") : m.error().Message()) + "|" +
           (shared->Artifacts ? std::string("read") : shared->Artifacts.error().Message()) + "|" +
           (shared->Files ? std::string("read") : shared->Files.error().Message());
  });
  EXPECT_TRUE(run.ok) << run.output;
  // The artifacts and the plain extraction fail in the tar parser, and the file map fails in the
  // body reader, all with the same budget text.
  EXPECT_EQ(run.output, "parsing tar: " + want + "|parsing tar: " + want +
                            "|failed reading tar file body: " + want);
}

// The chain's shared archive lets go of the package listings' bytes once they are parsed
// (their parsed value is all any reader takes), in the artifacts and the file map alike; the
// features are those of the plain extraction, and every other entry stays.
TEST(ExtractorTest, SharedArchiveKeepsOnlyThePackageListingsParsedValue) {
  // One package-listing setup: a trace name and the listing entries it adds to the archive.
  struct Case {
    const char* name;
    std::vector<TarItem> listings;
  };
  const Case cases[] = {
      {"dpkg",
       {{"./commands/dpkg",
         "Desired=Unknown/Install/Remove/Purge/Hold\n"
         "ii  bash  5.2.15-2  amd64  GNU Bourne Again SHell\n"
         "rc  gone  1.0  amd64  removed, configuration left\n"}}},
      {"rpm and dpkg",
       {{"./commands/rpm.delimited", "Velmora|zsh|5.8|/usr|1700000000\n"},
        {"./commands/dpkg", "Desired=Unknown\nii  tar  1.34  amd64  archiver\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TarItem> items = c.listings;
    // A machine name and a ps listing are added to each case; they are not listings, so they must
    // stay in the file map.
    items.push_back({"./machinename", "vm-17\n"});
    items.push_back({"./commands/ps",
                     "  PID USER  %MEM COMMAND COMMAND\n    1 root   0.0 init    /sbin/init\n"});
    const std::string archive = BuildTar(items, true);
    const dataitem::RawDataItemPtr rdi = guestLinuxItem(archive);
    std::shared_ptr<const LinuxArchive> shared = ArchiveOf(Context(), *rdi);
    ASSERT_TRUE(shared->Artifacts) << shared->Artifacts.error().Message();
    ASSERT_TRUE(shared->Files) << shared->Files.error().Message();

    for (const TarItem& listing : c.listings) {
      // Each listing's path is gone from the file map once parsed.
      EXPECT_FALSE(shared->Files->contains(listing.path)) << listing.path;
    }
    EXPECT_EQ(shared->Files->at("./machinename").view(), "vm-17\n");
    EXPECT_TRUE(shared->Files->contains("./commands/ps"));
    // A dpkg or rpm artifact keeps only its parsed ApplicationCollection: no raw content and no
    // content feature. A type the case does not include is skipped.
    for (const InputType& type : {kLDTDpkgList, kLDTRPM}) {
      auto it = shared->Artifacts->find(type);
      if (it == shared->Artifacts->end()) continue;
      for (const auto& art : it->second) {
        EXPECT_TRUE(art->Content.empty()) << art->OriginalPath;
        EXPECT_EQ(art->ContentFeature, nullptr) << art->OriginalPath;
        EXPECT_NE(art->Parsed.Get<ApplicationCollection>(), nullptr) << art->OriginalPath;
      }
    }

    // Features made from the stripped artifacts must match a plain extraction ID by ID: errors
    // compared by message, features by their JSON form.
    Result<dataitem::FeatureOrErrorMap> plain = ExtractFeatures(archive, kLog);
    ASSERT_TRUE(plain) << plain.error().Message();
    const dataitem::FeatureOrErrorMap chain = featuresOfArtifacts(*shared->Artifacts, kLog);
    ASSERT_EQ(chain.size(), plain->size());
    for (const auto& [id, entry] : *plain) {
      auto [want, wantErr] = entry->Get();
      auto [got, gotErr] = chain.at(id)->Get();
      ASSERT_EQ(bool(got), bool(want)) << id;
      EXPECT_EQ(gotErr.Message(), wantErr.Message()) << id;
      if (!want) continue;
      Result<std::string> wantJSON = MarshalFeatureJSON(*want);
      Result<std::string> gotJSON = MarshalFeatureJSON(*got);
      ASSERT_TRUE(wantJSON && gotJSON) << id;
      EXPECT_EQ(*gotJSON, *wantJSON) << id;
    }
  }
}

TEST(ExtractorTest, EachFailureStaysUnderItsID) {
  // A timestamp that does not parse and two cpumaps, one unreadable: the other features are
  // still made.
  const std::string archive =
      BuildTar({{"./timestamp", "yesterday at noon\n"},
                {"./machinename", "vm-17\n"},
                {"./files/proc/meminfo", "MemTotal:       2048 kB\n"},
                {"./files/sys/devices/system/node/node0/cpumap", "00000003\n"}},
               false);
  // The bad timestamp does not stop the run: the map still holds all 42 IDs.
  Result<dataitem::FeatureOrErrorMap> m = ExtractFeatures(archive, kLog);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  ASSERT_EQ(m->size(), 42u);
  auto [ts, tsErr] = m->at("Timestamp")->Get();
  EXPECT_FALSE(ts);
  ASSERT_TRUE(tsErr);
  // The timestamp failure is a parse error, not a missing-data error.
  EXPECT_FALSE(Is<ErrorFeatureDataMissing>(tsErr)) << tsErr.Message();
  auto [name, nameErr] = m->at("MachineName")->Get();
  ASSERT_TRUE(name && !nameErr);
  ASSERT_TRUE(name->Value.Get<std::string>());
  EXPECT_EQ(*name->Value.Get<std::string>(), "vm-17");
  EXPECT_EQ(name->Evidence, "vm-17\n");  // the content as it was
  // MachineName keeps the value without its newline, the full text as evidence, and confidence 5.
  EXPECT_EQ(name->Confidence, 5u);
  auto [ram, ramErr] = m->at("RAMSize")->Get();
  ASSERT_TRUE(ram && !ramErr);
  Result<FeaturePtr> typed = ToExpectedType("RAMSize", *ram);
  ASSERT_TRUE(typed) << typed.error().Message();
  // The meminfo value is in kB: 2048 * 1024 = 2097152 bytes.
  EXPECT_EQ((*typed)->Value.String(), "2097152");
}

TEST(PassThroughTest, OneSeveralOrFailed) {
  featureProviderFunc machineName = getLDTArtifactFeatureProvider("MachineName");
  // No artifact gives missing data, two artifacts give a count error, and a parse failure gives
  // the parser's error.
  EXPECT_TRUE(IsMissing(machineName(Collection({}), kLog), "MachineName"));

  Result<FeaturePtr> two =
      machineName(Collection({{kLDTMachineName, "a\n"}, {kLDTMachineName, "b\n"}}), kLog);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(),
            "found 2 artifacts for inputType: MachineName, expected no more than 1 artifact");

  // The parser's own error, unchanged.
  ArtifactsCollection failed = Collection({{kLDTTimestamp, "not a time"}});
  // Collection parses each entry, so the bad timestamp already carries a ParseError before the
  // provider runs.
  ASSERT_TRUE(failed[kLDTTimestamp].front()->ParseError);
  Result<FeaturePtr> ts = getLDTArtifactFeatureProvider("Timestamp")(failed, kLog);
  ASSERT_FALSE(ts);
  EXPECT_EQ(ts.error().Message(), failed[kLDTTimestamp].front()->ParseError.Message());

  // The parsed value keeps its kind.
  FeaturePtr vmid = MustFeature(getLDTArtifactFeatureProvider("PlatformVMID")(
      Collection({{kLDTPlatformVMID, "i-0abc\n"}}), kLog));
  ASSERT_TRUE(vmid->Value.Get<std::string>());
  EXPECT_EQ(*vmid->Value.Get<std::string>(), "i-0abc");
}

TEST(PassThroughTest, MountTablesAreJoined) {
  testutil::RecordingMirror* rec = nullptr;
  auto mirror = std::make_shared<testutil::RecordingMirror>();
  // A raw pointer to the mirror, kept alive by the shared pointer, through which logged records
  // are searched.
  rec = mirror.get();
  // Verbosity 3, with the mirror as cloud logger, so the provider's parse-error lines reach rec.
  const applogger::Option opts[] = {applogger::WithVerbosity(3),
                                    applogger::WithCloudLogger(mirror)};
  const applogger::Logger log = applogger::New({}, "", {}, opts);
  featureProviderFunc fstab = getLDTArtifactFeatureProvider("FSTab");
  const std::string etc = "/dev/vda1 / ext4 defaults 0 1\n";
  const std::string proc = "proc /proc proc rw 0 0\nsysfs /sys sysfs rw 0 0\n";

  // One table: its mounts, its text as evidence and confidence 5.
  FeaturePtr one = MustFeature(fstab(Collection({{kLDTFsTab, etc}}), log));
  ASSERT_TRUE(one->Value.Get<Mounts>());
  EXPECT_EQ(one->Value.Get<Mounts>()->size(), 1u);
  EXPECT_EQ(one->Evidence, etc);
  EXPECT_EQ(one->Confidence, 5u);

  // Two tables are concatenated in order, 1 + 2 = 3 mounts, and the evidence is empty.
  FeaturePtr both = MustFeature(fstab(Collection({{kLDTFsTab, etc}, {kLDTFsTab, proc}}), log));
  const Mounts* mounts = both->Value.Get<Mounts>();
  ASSERT_TRUE(mounts);
  ASSERT_EQ(mounts->size(), 3u);
  EXPECT_EQ((*mounts)[0]->File, "/");
  EXPECT_EQ((*mounts)[2]->File, "/sys");
  EXPECT_EQ(both->Evidence, "");
  EXPECT_EQ(both->Confidence, 5u);
  EXPECT_TRUE(rec->Find("fstab parse error").empty());

  // A second table that fails is logged with its content and skipped.
  const std::string bad = "/dev/vda2 /data ext4 defaults 0 x\n";
  // The bad line's pass field is 'x', so that table fails and only the first table's mount
  // remains.
  FeaturePtr skipped = MustFeature(fstab(Collection({{kLDTFsTab, etc}, {kLDTFsTab, bad}}), log));
  ASSERT_TRUE(skipped->Value.Get<Mounts>());
  EXPECT_EQ(skipped->Value.Get<Mounts>()->size(), 1u);
  auto logged = rec->Find("fstab parse error");
  ASSERT_EQ(logged.size(), 1u);
  // The logged key-value pairs include the failing table's content.
  EXPECT_NE(std::find(logged[0].pairs.begin(), logged[0].pairs.end(), bad), logged[0].pairs.end());

  // Nothing parsed: an empty list, still a feature.
  FeaturePtr none = MustFeature(fstab(Collection({{kLDTFsTab, bad}, {kLDTFsTab, bad}}), log));
  ASSERT_TRUE(none->Value.Get<Mounts>());
  EXPECT_TRUE(none->Value.Get<Mounts>()->empty());

  // OSIssue keeps the single-artifact rule, so three artifacts are an error that reports the
  // count.
  Result<FeaturePtr> other = getMultiArtifactFeature(
      kLDTOsIssue,
      Collection({{kLDTOsIssue, "a"}, {kLDTOsIssue, "b"}, {kLDTOsIssue, "c"}})[kLDTOsIssue], log);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(),
            "found 3 artifacts for inputType: OSIssue, expected no more than 1 artifact");
}

TEST(TypedAccessorTest, EveryArtifactMustHoldTheType) {
  ArtifactsCollection c =
      Collection({{kLDTCollectionMode, "performance\n"}, {kLDTCollectionMode, "full\n"}});
  // Both artifacts hold a string, so the first one's value, "performance" without its newline, is
  // returned.
  const std::string* mode = artifact<std::string>(c, kLDTCollectionMode);
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "performance");
  EXPECT_EQ(artifact<double>(c, kLDTCollectionMode), nullptr);  // another kind
  EXPECT_EQ(artifact<std::string>(c, kLDTUpTime), nullptr);     // no entry

  // Clearing only the second artifact's value makes the lookup fail, though the first still holds
  // a string.
  c[kLDTCollectionMode].back()->Parsed = AnyValue();
  EXPECT_EQ(artifact<std::string>(c, kLDTCollectionMode), nullptr);
}

// ---- fingerprints ----

constexpr const char* kIPAddr =
    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN group default qlen 1000\n"
    "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
    "    inet 127.0.0.1/8 scope host lo\n"
    "       valid_lft forever preferred_lft forever\n"
    "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP group default "
    "qlen 1000\n"
    "    link/ether 02:AB:cd:00:00:10 brd ff:ff:ff:ff:ff:ff\n"
    "    inet 10.1.2.3/24 brd 10.1.2.255 scope global eth0\n"
    "       valid_lft forever preferred_lft forever\n"
    "3: docker0: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500 qdisc noqueue state DOWN group "
    "default\n"
    "    link/ether 02:42:ac:11:00:01 brd ff:ff:ff:ff:ff:ff\n";
// A listing of /sys/class/net links in which eth0 points at a PCI device, while docker0 and lo
// point at virtual ones.
constexpr const char* kSymlinks =
    "     8979      0 lrwxrwxrwx   1 root     root            0 Dec 17 04:02 /sys/class/net/eth0 "
    "-> "
    "../../devices/pci0000:00/0000:00:03.0/virtio2/net/eth0\n"
    "     8767      0 lrwxrwxrwx   1 root     root            0 Dec 17 04:07 "
    "/sys/class/net/docker0 -> "
    "../../devices/virtual/net/docker0\n"
    "     5097      0 lrwxrwxrwx   1 root     root            0 Dec 17 04:07 /sys/class/net/lo -> "
    "../../devices/virtual/net/lo\n";
// Operational state per interface, given as "path:state" lines.
constexpr const char* kOperstate =
    "/sys/class/net/docker0/operstate:down\n/sys/class/net/eth0/operstate:up\n"
    "/sys/class/net/lo/operstate:unknown\n";

// An archive holding the three fingerprint sources: a cloud instance ID, a DMI product serial, and
// the NIC address, link and state listings.
std::string fingerprintArchive() {
  return BuildTar({{"./aws/instance-id", "i-0123456789abcdef0\n"},
                   {"./files/sys/class/dmi/id/product_serial",
                    "VMware-56 4d 8a 1b 2c 3d 4e 5f-60 71 82 93 a4 b5 c6 d7\n"},
                   {"./commands/ip", kIPAddr},
                   {"./nics_symlinks", kSymlinks},
                   {"./nics_operstate", kOperstate}},
                  true);
}

TEST(FingerprintsTest, TheThreeVMFingerprints) {
  const std::string archive = fingerprintArchive();
  Result<Map> fps = ExtractFingerprints(Context(), archive, "vm-17");
  ASSERT_TRUE(fps.has_value()) << fps.error().Message();
  std::map<std::string, std::string> texts;
  for (const auto& [id, f] : *fps) {
    ASSERT_TRUE(f->Value.Get<std::string>()) << id;
    texts[id] = *f->Value.Get<std::string>();
  }
  // Only eth0's MAC, lower-cased, forms the NIC fingerprint; docker0 and lo add nothing.
  EXPECT_EQ(texts, (std::map<std::string, std::string>{
                       {"Fingerprint-NICs", "02:ab:cd:00:00:10"},
                       {"Fingerprint-PlatformVMID", "i-0123456789abcdef0"},
                       {"Fingerprint-SMBIOSUUID", "564d8a1b-2c3d-4e5f-6071-8293a4b5c6d7"}}));

  // The machine name plays no part.
  Result<Map> other = ExtractFingerprints(Context(), archive, "somewhere-else");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->size(), fps->size());

  // Fingerprinting fails on bad input with the same "parsing tar: " prefix as feature extraction.
  Result<Map> bad = ExtractFingerprints(Context(), "not a tar", "vm-17");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("parsing tar: ")) << bad.error().Message();
}

TEST(FingerprintsTest, GetterRunsProvidersOnDemand) {
  Result<ArtifactsCollection> arts = parseArtifacts(fingerprintArchive(), kLog);
  ASSERT_TRUE(arts.has_value());
  // The getter takes the parsed artifacts and runs a provider only when its ID is asked for.
  lazyFeatureGetter getter(std::move(*arts));
  // The getter reports the same 42 IDs as the dispatch table.
  EXPECT_EQ(getter.FeatureIDs().size(), 42u);

  Result<FeaturePtr> apache = getter.Get(Context(), "ApacheVersion");
  ASSERT_FALSE(apache);
  // An ID with no provider in the table is an error naming that ID.
  EXPECT_EQ(apache.error().Message(), "no feature provider found for ApacheVersion");

  FeaturePtr vmid = MustFeature(getter.Get(Context(), "PlatformVMID"));
  ASSERT_TRUE(vmid->Value.Get<std::string>());
  EXPECT_EQ(*vmid->Value.Get<std::string>(), "i-0123456789abcdef0");
  // An empty feature comes back as such.
  Result<FeaturePtr> vendor = getter.Get(Context(), "HardwareVendor");
  EXPECT_TRUE(IsEmptyFeature(vendor));
  // The archive has no OSIssue entry, so that provider gives missing data.
  EXPECT_TRUE(IsMissing(getter.Get(Context(), "OSIssue"), "OSIssue"));
}

// The tables are shared read-only: extractions on several threads at once agree.
TEST(FingerprintsTest, ConcurrentExtractionsAgree) {
  const std::string archive = fingerprintArchive();
  // Each thread writes only its own slot, so no lock is needed; a slot stays empty if any run
  // fails, which the final check catches.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int run = 0; run < 20; ++run) {
        Result<dataitem::FeatureOrErrorMap> m = ExtractFeatures(archive, kLog);
        Result<Map> fps = ExtractFingerprints(Context(), archive, "");
        // Any failed or incomplete run ends the thread early, leaving its slot empty.
        if (!m || !fps || m->size() != 42 || !fps->contains("Fingerprint-NICs")) return;
        got[i] = fps->at("Fingerprint-NICs")->Value.String();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, "02:ab:cd:00:00:10");
}

}  // namespace
}  // namespace kavet::featureextractors::bash
