/*
 * Tests the installed-software extractor at three levels: the provider table on a hand-built
 * workload, the registered extractor on a small tar holding a ps listing with a WebLogic java
 * process, and the detector-driven entry point with fake detectors returning zero, one or two
 * workloads. errorOf and featureOf read one entry of an item's feature map, the first when an
 * error is expected, the second when a feature is.
 */
#include "featureextractors/bash/software/installed_software.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "featureextractors/bash/artifacts/testing/tar_builder.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/types.h"
#include "shared/collect/ssh/url/url.h"

namespace kavet::featureextractors::bash {
namespace {

using artifacts::testing::BuildTar;
using workloads::Workload;

// Drops all output, for the entry point that takes a logger explicitly.
const applogger::Logger kLog = applogger::Discard();

// COMMAND appears twice: the rows below give a short command and then the full command line with
// arguments.
constexpr char kPsHeader[] = "  PID USER     %MEM   UID  PPID COMMAND         COMMAND\n";

// Wraps archive bytes as a GuestLinux raw item whose URL sets only a host.
dataitem::RawDataItemPtr guestItem(const std::string& archive) {
  auto url = std::make_shared<sshurl::URL>();
  url->ServerHost = "app01.velmora.example";
  return dataitem::NewRawDataItem(asseturl::NewMultiPartURL(url), dataitem::kGuestLinux,
                                  Bytes(archive.begin(), archive.end()));
}

// A guest running WebLogic, and a few other processes.
std::string webLogicArchive() {
  std::string ps = kPsHeader;
  ps += "    1 root      0.1     0     0 init            /sbin/init\n";
  // This is the only row whose full command line has both java and weblogic.jar, so exactly one
  // WebLogic workload is expected.
  ps += " 4242 oracle   12.5  1001     1 java            java -Xmx1g -jar ";
  ps += "/u01/oracle/wlserver/server/lib/weblogic.jar\n";
  ps += "  812 root      0.2     0     1 sshd            /usr/sbin/sshd -D\n";
  std::vector<artifacts::testing::TarItem> items;
  items.push_back({"./", "", true});
  items.push_back({"./machinename", "app01\n"});
  items.push_back({"./commands/ps", ps});
  return BuildTar(items, true);
}

// Returns the stored error text, or "<no entry>" when the ID is absent or its entry is null, so a
// mismatch shows in the failure message.
std::string errorOf(const dataitem::FeatureOrErrorMap& m, std::string_view id) {
  auto it = m.find(id);
  if (it == m.end() || !it->second) return "<no entry>";
  return it->second->Get().second.Message();
}

// Records a test failure if the entry holds an error; returns null when the ID is absent.
features::FeaturePtr featureOf(const dataitem::FeatureOrErrorMap& m, std::string_view id) {
  auto it = m.find(id);
  if (it == m.end() || !it->second) return nullptr;
  auto [f, err] = it->second->Get();
  EXPECT_FALSE(err) << id << ": " << err.Message();
  return f;
}

TEST(InstalledSoftwareProvidersTest, FromWorkload) {
  const auto& table = installedSoftwareFeatureExtractors();
  // Adding a provider changes this count and the four-entry count checked per item below.
  ASSERT_EQ(table.size(), 4u);

  Workload w;
  w.Name = "WebLogic";
  w.IsRunning = true;
  // find is not checked against end, so every ID passed here must be in the table.
  auto run = [&](std::string_view id) { return table.find(id)->second(w); };

  Result<features::FeaturePtr> name = run("InstalledSoftwareName");
  ASSERT_TRUE(name);
  EXPECT_EQ(*(*name)->Value.Get<std::string>(), "WebLogic");
  EXPECT_EQ((*name)->Confidence, 5u);
  EXPECT_EQ((*name)->Evidence, "");
  ASSERT_TRUE(run("InstalledSoftwareIsRunning"));
  EXPECT_TRUE(*(*run("InstalledSoftwareIsRunning"))->Value.Get<bool>());

  struct Case {
    std::optional<std::string> version;
    std::string want;  // the normalised version, or "error: <text>", or "missing"
  };
  // A two-part version gains a zero patch part, showing the lenient parse; an unset version gives
  // missing data rather than a parse error.
  const Case cases[] = {
      {"12.2.1.4.0", "12.2.1.4.0"},
      {"14.1", "14.1.0"},
      {"twelve", "error: Malformed version: twelve"},
      {std::nullopt, "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    w.Version = c.version;
    Result<features::FeaturePtr> v = run("InstalledSoftwareVersion");
    if (c.want == "missing") {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), "missing data for feature InstalledSoftwareVersion");
    } else if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(v);
      // substr(7) drops the seven-character "error: " prefix.
      EXPECT_EQ(v.error().Message(), c.want.substr(7));
    } else {
      ASSERT_TRUE(v) << v.error().Message();
      const auto* ref = (*v)->Value.Get<features::VersionRef>();
      ASSERT_TRUE(ref && *ref);
      EXPECT_EQ((*ref)->String(), c.want);
    }
  }

  // InstallPath is still unset on w, so the first call must report missing data.
  Result<features::FeaturePtr> path = run("InstalledSoftwarePath");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "missing data for feature InstalledSoftwarePath");
  w.InstallPath = "/u01/oracle";
  path = run("InstalledSoftwarePath");
  ASSERT_TRUE(path);
  EXPECT_EQ(*(*path)->Value.Get<std::string>(), "/u01/oracle");
}

// The registered extractor, run as the extraction run runs it: a WebLogic process gives one
// running "InstalledSoftware" item with its fingerprint and the machine's self relation.
TEST(InstalledSoftwareExtractorTest, WebLogicProcessGivesAnItem) {
  Registry registry;
  registry.Register(dataitem::kGuestLinux, guestlinux::kInstalledSoftware,
                    InstalledSoftwareExtractor);
  // Registering under kInstalledSoftware lists the extractor as "func1".
  ASSERT_EQ(registry.Names(dataitem::kGuestLinux), std::vector<std::string>{"func1"});

  dataitem::RawDataItemPtr rdi = guestItem(webLogicArchive());
  std::vector<ExtractionResultPtr> results = registry.Extract(Background(), rdi);
  ASSERT_EQ(results.size(), 1u);
  const ExtractionResult& r = *results[0];
  ASSERT_EQ(r.PDIs().size(), 1u);
  EXPECT_EQ(r.SelfRDIRelations(), std::vector<std::string>{"VMOfInstalledSoftware"});
  // Items relate only to their own raw item, never to each other.
  EXPECT_TRUE(r.PDIRelations().empty());

  const dataitem::ParsedDataItem& pdi = *r.PDIs()[0];
  EXPECT_EQ(pdi.ParsedDataType, "InstalledSoftware");
  EXPECT_EQ(pdi.AssetType, "InstalledSoftware");
  EXPECT_EQ(pdi.URL, rdi->URL);
  EXPECT_EQ(*featureOf(pdi.Features, "InstalledSoftwareName")->Value.Get<std::string>(),
            "WebLogic");
  EXPECT_TRUE(*featureOf(pdi.Features, "InstalledSoftwareIsRunning")->Value.Get<bool>());
  // The ps listing carries no version or path, so both are error entries while the item itself
  // still exists.
  EXPECT_EQ(errorOf(pdi.Features, "InstalledSoftwareVersion"),
            "missing data for feature InstalledSoftwareVersion");
  EXPECT_EQ(errorOf(pdi.Features, "InstalledSoftwarePath"),
            "missing data for feature InstalledSoftwarePath");
  // Not among the four provider IDs, and the next test sees only four entries per item, so this
  // feature comes from the registry's run rather than from the extractor.
  EXPECT_EQ(*featureOf(pdi.Features, "Fingerprint-InstalledSoftwareName")->Value.Get<std::string>(),
            "WebLogic");
}

TEST(InstalledSoftwareExtractorTest, OneItemPerWorkloadAndOneRelation) {
  struct Case {
    std::string name;
    std::vector<std::string> workloads;
  };
  const Case cases[] = {{"none", {}}, {"one", {"WebLogic"}}, {"two", {"WebLogic", "Prod"}}};
  dataitem::RawDataItemPtr rdi = guestItem(webLogicArchive());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake detector only checks that the archive was parsed; its output comes from the case.
    auto detect = [&](const features::ArtifactsCollection& artifacts) {
      // The detector function sees the parsed archive.
      EXPECT_TRUE(artifacts.contains(features::kLDTProcessList));
      workloads::WorkloadCollection out;
      for (const std::string& n : c.workloads) {
        auto w = std::make_shared<Workload>();
        w->Name = n;
        out.push_back(w);
      }
      return out;
    };
    ExtractionResult result(rdi);
    Status st = installedSoftwareExtractor(detect, *rdi, result, kLog);
    ASSERT_TRUE(st) << st.error().Message();
    // One item per workload, in the order the detector returned them.
    ASSERT_EQ(result.PDIs().size(), c.workloads.size());
    for (size_t i = 0; i < c.workloads.size(); ++i) {
      EXPECT_EQ(
          *featureOf(result.PDIs()[i]->Features, "InstalledSoftwareName")->Value.Get<std::string>(),
          c.workloads[i]);
      EXPECT_EQ(result.PDIs()[i]->Features.size(), 4u);
    }
    // Repeated self relations collapse to one; no workload means none at all.
    EXPECT_EQ(result.SelfRDIRelations().size(), c.workloads.empty() ? 0u : 1u);
  }
}

TEST(InstalledSoftwareExtractorTest, UnreadableArchiveFails) {
  // Not a tar, so the archive read fails before any detector runs.
  dataitem::RawDataItemPtr rdi = guestItem("definitely not a tar");
  ExtractionResult result(rdi);
  Status st = InstalledSoftwareExtractor(Background(), *rdi, result);
  ASSERT_FALSE(st);
  // The archive reader's error is passed up with its own prefix.
  EXPECT_TRUE(st.error().Message().starts_with("parsing tar: ")) << st.error().Message();
  EXPECT_TRUE(result.PDIs().empty());
  EXPECT_TRUE(result.SelfRDIRelations().empty());
}

}  // namespace
}  // namespace kavet::featureextractors::bash
