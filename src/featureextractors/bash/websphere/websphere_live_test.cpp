// The WebSphere extractor over an archive the embedded full script wrote on this machine, with a
// Liberty and a traditional installation laid out on a private tmpfs over /opt (ctest runs each
// case through scripts/netns-run.sh --guest, which gives the case its own mount namespace and
// keeps the script's metadata queries inside).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "featureextractors/bash/websphere/websphere.h"
#include "fitassessment/features/types.h"
#include "platform/process.h"
#include "scripts/scripts.h"
#include "testing/files.h"
#include "testing/peers.h"

namespace kavet::featureextractors::websphere {
namespace {

using namespace ::kavet::testtools;

// Only loopback routes, and a mount namespace of its own.
bool Isolated() { return NetworkIsolated() && MountIsolated(); }

// Each test gets a fresh tmpfs over /opt, so the installation files it writes disappear at
// teardown.
class WebSphereLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This is checked first, because the mount that follows is meant to happen only inside a
    // private mount namespace.
    REQUIRE_PEER(Isolated(),
                 "not in isolated network and mount namespaces: run through "
                 "scripts/netns-run.sh (ctest does)");
    ASSERT_EQ(::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755"), 0) << "mount /opt";
    // Set only after the mount succeeded, so that TearDown never unmounts an /opt this test did
    // not mount.
    mounted_ = true;
  }
  void TearDown() override {
    // A detached unmount succeeds even if something still holds files under /opt.
    if (mounted_) ::umount2("/opt", MNT_DETACH);
  }

  static void Write(const std::string& path, const std::string& text) {
    // The parent directories have to exist before the stream can create the file.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  bool mounted_ = false;
};

TEST_F(WebSphereLiveTest, ScriptFindsBothProfiles) {
  // Both files lie where the collection script looks for each profile, as the expected results
  // below show.
  Write("/opt/ibm/wlp/lib/versions/WebSphereApplicationServer.properties",
        "com.ibm.websphere.productId=com.ibm.websphere.appserver\n"
        "com.ibm.websphere.productVersion=23.0.0.3\n");
  Write("/opt/IBM/WebSphere/AppServer/properties/version/WAS.product",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product name=\"WebSphere\">\n"
        "  <id>BASE</id>\n  <version>9.0.5.14</version>\n</product>\n");

  TempDir dir;
  const std::string scriptPath = dir.path() + "/collect.sh";
  std::ofstream(scriptPath, std::ios::binary) << scripts::LinuxCollectScript();
  const std::string archivePath = dir.path() + "/w.tar";
  const std::string tmp = dir.path() + "/tmp";
  std::filesystem::create_directories(tmp);
  platform::RunOptions opts;
  // The script's temporary files go into the test's own directory.
  opts.Spawn.ExtraEnv = {"TMPDIR=" + tmp};
  Result<platform::ProcessResult> run = platform::RunProcess(
      Background(), {"bash", scriptPath, "--output", archivePath, "--skip-print-file-location"},
      opts);
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->Status.ExitCode, 0) << run->Stderr;

  const std::string archive = ReadAll(archivePath);
  // The raw item has no URL, so each parsed item's URL consists of the extractor's part alone.
  auto rdi = dataitem::NewRawDataItem(nullptr, dataitem::kGuestLinux,
                                      Bytes(archive.begin(), archive.end()));
  ExtractionResult result(rdi);
  ASSERT_TRUE(FeatureExtractor(Background(), *rdi, result));
  // Exactly the two installations are expected, Liberty first.
  ASSERT_EQ(result.PDIs().size(), 2u);
  EXPECT_EQ(result.SelfRDIRelations(), (std::vector<std::string>{"VMOfWebSphereAppServer"}));

  struct Want {
    std::string path, profile, version;
  };
  // The paths end in the line feed the script wrote.
  const Want want[] = {{"/opt/ibm/wlp\n", "Liberty", "23.0.0.3"},
                       {"/opt/IBM/WebSphere/AppServer\n", "Traditional", "9.0.5.14"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].profile);
    const dataitem::ParsedDataItem& pdi = *result.PDIs()[i];
    auto text = [&](const char* id) {
      auto [f, err] = pdi.Features.at(id)->Get();
      EXPECT_FALSE(err) << id << ": " << err.Message();
      const auto* s = f ? f->Value.Get<std::string>() : nullptr;
      return s ? *s : std::string("<none>");
    };
    EXPECT_EQ(text("WebSphereInstallationPath"), want[i].path);
    EXPECT_EQ(text("WebSphereInstallationProfile"), want[i].profile);
    auto [v, err] = pdi.Features.at("WebSphereVersion")->Get();
    ASSERT_FALSE(err) << err.Message();
    const auto* ref = v->Value.Get<features::VersionRef>();
    ASSERT_TRUE(ref && *ref);
    EXPECT_EQ((*ref)->Original(), want[i].version);
    // The URL's final part carries the path with its line feed, unescaped.
    EXPECT_EQ(pdi.URL->Parts.back()->String(), "WebSphereAppServer:?basePath=" + want[i].path);
  }
}

}  // namespace
}  // namespace kavet::featureextractors::websphere
