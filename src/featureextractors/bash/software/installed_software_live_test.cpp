// The real full collection script on this machine, with a stand-in WebLogic server running: a
// shell script named java that sleeps, started with weblogic.jar on its command line. The
// archive then gives the WebLogic "InstalledSoftware" item, and with a database URL the
// "Database" item named after this machine. Each case runs in a namespace of netns-run.sh.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "featureextractors/bash/database/database.h"
#include "featureextractors/bash/extractor.h"
#include "featureextractors/bash/software/installed_software.h"
#include "platform/process.h"
#include "scripts/scripts.h"
#include "shared/collect/ssh/url/url.h"
#include "testing/files.h"
#include "testing/peers.h"

namespace kavet::featureextractors::bash {
namespace {

using namespace ::kavet::testtools;

constexpr char kWebLogicJar[] = "/u01/oracle/wlserver/server/lib/weblogic.jar";

features::FeaturePtr featureOf(const dataitem::ParsedDataItem& pdi, std::string_view id) {
  auto it = pdi.Features.find(id);
  if (it == pdi.Features.end() || !it->second) return nullptr;
  auto [f, err] = it->second->Get();
  return err ? nullptr : f;
}

class WorkloadsLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(NetworkIsolated(),
                 "not in an isolated network namespace: run through scripts/netns-run.sh "
                 "(ctest does)");
    for (const char* tool : {"bash", "tar", "gzip", "ps", "setsid"}) {
      REQUIRE_PEER(RunProc({"bash", "-c", std::string("command -v ") + tool}).status == 0,
                   std::string(tool) + " is missing (scripts/install-deps.sh)");
    }
    // The stand-in server: its own session, so the test can stop it with its sleeping child.
    const std::string java = dir_.path() + "/bin/java";
    RunProc({"mkdir", "-p", dir_.path() + "/bin"});
    std::ofstream(java) << "#!/bin/sh\nsleep 600\n";
    ::chmod(java.c_str(), 0755);
    Proc p = RunProc({"bash", "-c",
                      "setsid \"$0\" -Xmx1g -jar " + std::string(kWebLogicJar) +
                          " </dev/null >/dev/null 2>&1 & echo $!",
                      java});
    ASSERT_EQ(p.status, 0) << p.err;
    pid_ = static_cast<pid_t>(std::atoi(std::string(TrimSpace(p.out)).c_str()));
    ASSERT_GT(pid_, 0) << p.out;
    // Wait until ps shows the command line.
    for (int i = 0; i < 50; ++i) {
      if (ReadAll("/proc/" + std::to_string(pid_) + "/cmdline").find("weblogic.jar") !=
          std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void TearDown() override {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
  }

  std::string Collect() {
    const std::string script = dir_.path() + "/full.sh";
    std::ofstream(script, std::ios::binary) << scripts::LinuxCollectScript();
    const std::string archive = dir_.path() + "/full.tar";
    const std::string tmp = dir_.path() + "/tmp";
    RunProc({"mkdir", "-p", tmp});
    Proc p = RunProc({"bash", script, "--output", archive, "--skip-print-file-location"},
                     {"TMPDIR=" + tmp, "SHELL=/bin/bash"});
    EXPECT_EQ(p.status, 0) << p.err;
    return ReadAll(archive);
  }

  TempDir dir_;
  pid_t pid_ = 0;
};

TEST_F(WorkloadsLiveTest, WebLogicAndDatabaseFromTheFullScript) {
  const std::string archive = Collect();
  ASSERT_FALSE(archive.empty());

  auto url = std::make_shared<sshurl::URL>();
  url->ServerHost = "127.0.0.1";
  url->DBEngine = "postgresql";
  dataitem::RawDataItemPtr rdi = dataitem::NewRawDataItem(
      asseturl::NewMultiPartURL(url), dataitem::kGuestLinux, Bytes(archive.begin(), archive.end()));
  Registry registry;
  registry.Register(dataitem::kGuestLinux, guestlinux::kVM, Extractor);
  registry.Register(dataitem::kGuestLinux, guestlinux::kDatabase, DatabaseFeatureExtractor);
  registry.Register(dataitem::kGuestLinux, guestlinux::kInstalledSoftware,
                    InstalledSoftwareExtractor);
  std::vector<ExtractionResultPtr> results = registry.Extract(Background(), rdi);
  ASSERT_EQ(results.size(), 3u);

  // The database item is named after this machine.
  ASSERT_EQ(results[1]->PDIs().size(), 1u);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  features::FeaturePtr name = featureOf(*results[1]->PDIs()[0], "DatabaseName");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(*name->Value.Get<std::string>(), std::string(host) + "-postgresql");

  // Exactly one WebLogic workload, running.
  const ExtractionResult& software = *results[2];
  ASSERT_EQ(software.PDIs().size(), 1u);
  EXPECT_EQ(software.SelfRDIRelations(), std::vector<std::string>{"VMOfInstalledSoftware"});
  const dataitem::ParsedDataItem& pdi = *software.PDIs()[0];
  ASSERT_NE(featureOf(pdi, "InstalledSoftwareName"), nullptr);
  EXPECT_EQ(*featureOf(pdi, "InstalledSoftwareName")->Value.Get<std::string>(), "WebLogic");
  ASSERT_NE(featureOf(pdi, "InstalledSoftwareIsRunning"), nullptr);
  EXPECT_TRUE(*featureOf(pdi, "InstalledSoftwareIsRunning")->Value.Get<bool>());
}

}  // namespace
}  // namespace kavet::featureextractors::bash
