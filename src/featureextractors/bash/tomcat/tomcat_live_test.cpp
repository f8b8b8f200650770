// The Tomcat extractor over a real archive: a stand-in server process (a sleeping perl whose
// command line reads as a Tomcat java command with catalina.base and catalina.home) over an
// installation folder made here, the embedded full script run in this test's namespaces (ctest
// runs each case through scripts/netns-run.sh --guest), and the items compared with the folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "featureextractors/bash/tomcat/tomcat.h"
#include "fitassessment/features/feature_ids.h"
#include "platform/process.h"
#include "scripts/scripts.h"
#include "testing/files.h"
#include "testing/peers.h"

namespace kavet::featureextractors::bash {
namespace {

using namespace ::kavet::testtools;

void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class TomcatLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(NetworkIsolated(),
                 "not in an isolated network namespace: run through scripts/netns-run.sh "
                 "(ctest does)");
    REQUIRE_PEER(RunProc({"bash", "-c", "command -v perl && command -v ps"}).status == 0,
                 "perl or ps is missing");
  }

  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
    }
  }

  // The stand-in: perl rewrites its own command line, as ps shows it, and sleeps.
  void StartServer(const std::string& commandLine) {
    server_ = ::fork();
    ASSERT_GE(server_, 0);
    if (server_ == 0) {
      ::execlp("perl", "perl", "-e", "$0 = $ARGV[0]; sleep 600", commandLine.c_str(), nullptr);
      ::_exit(127);
    }
    // Wait until ps shows the new command line.
    for (int i = 0; i < 100; ++i) {
      if (ReadAll("/proc/" + std::to_string(server_) + "/cmdline").starts_with("/usr/lib/jvm")) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the stand-in never showed its command line";
  }

  std::string Collect() {
    const std::string script = dir_.path() + "/full.sh";
    std::ofstream(script, std::ios::binary) << scripts::LinuxCollectScript();
    const std::string archive = dir_.path() + "/full.tar";
    const std::string tmp = dir_.path() + "/tmp";
    std::filesystem::create_directories(tmp);
    Proc p = RunProc({"bash", script, "--output", archive, "--skip-print-file-location"},
                     {"TMPDIR=" + tmp, "SHELL=/bin/bash"});
    EXPECT_EQ(p.status, 0) << p.err;
    return ReadAll(archive);
  }

  TempDir dir_;
  pid_t server_ = 0;
};

features::FeaturePtr Feature(const dataitem::ParsedDataItem& pdi, std::string_view id) {
  auto it = pdi.Features.find(id);
  if (it == pdi.Features.end()) return nullptr;
  auto [f, err] = it->second->Get();
  return err ? nullptr : f;
}

TEST_F(TomcatLiveTest, TheScriptFindsTheServerAndItsApplications) {
  // A home with the release notes and an instance folder with its configuration and
  // applications, as a distribution package lays them out.
  const std::string home = std::filesystem::canonical(dir_.path()).string() + "/share/tc";
  const std::string base = std::filesystem::canonical(dir_.path()).string() + "/lib/tc";
  Write(home + "/RELEASE-NOTES", "                     Apache Tomcat Version 10.1.6\n");
  Write(base + "/conf/server.xml",
        "<Server port=\"8005\" shutdown=\"SHUTDOWN\">\n<!-- <Host appBase=\"old\"/> -->\n"
        "<Service name=\"Catalina\"><Connector port=\"8080\"/>\n"
        "<Engine name=\"Catalina\" defaultHost=\"localhost\">\n"
        "<Host name=\"localhost\" appBase=\"webapps\"/></Engine></Service></Server>\n");
  std::filesystem::create_directories(base + "/webapps/ROOT");
  Write(base + "/webapps/shop.war", "PK");
  Write(base + "/webapps/notes.txt", "not an application");

  StartServer("/usr/lib/jvm/java-17-openjdk-amd64/bin/java -Xmx256m -Dcatalina.base=" + base +
              " -Dcatalina.home=" + home + " -classpath " + home +
              "/bin/bootstrap.jar org.apache.catalina.startup.Bootstrap start");
  const std::string archive = Collect();
  ASSERT_FALSE(archive.empty());

  auto rdi = dataitem::NewRawDataItem(nullptr, dataitem::kGuestLinux,
                                      Bytes(archive.begin(), archive.end()));
  auto result = NewExtractionResult(rdi);
  Status s = TomcatFeatureExtractor(Background(), *rdi, *result);
  ASSERT_TRUE(s) << s.error().Message();

  // Other namespaces may run such processes too (ps sees every process): ours is among them.
  const dataitem::ParsedDataItem* server = nullptr;
  for (const auto& pdi : result->PDIs()) {
    if (pdi->ParsedDataType != dataitem::kPDTTomcatServer) continue;
    auto dir = Feature(*pdi, features::kTomcatServerDir);
    if (dir && dir->Value.String() == base) server = pdi.get();
  }
  ASSERT_TRUE(server) << "no TomcatServer item for " << base;
  EXPECT_EQ(server->URL->String(), "tomcatserver://?basePath=" + base);
  auto version = Feature(*server, features::kTomcatVersion);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->Value.String(), "10.1.6");
  auto process = Feature(*server, features::kTomcatProcess);
  ASSERT_TRUE(process);
  EXPECT_EQ(process->Value.Get<features::PsInfo>()->JvmArgs.MaximalMemory, "256m");
  auto conf = Feature(*server, features::kTomcatServerConf);
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->Value.Get<tomcat::Server>()->Port, 8005);

  std::vector<std::string> apps;
  for (const auto& rel : result->PDIRelations()) {
    if (rel.Source.get() != server) continue;
    EXPECT_EQ(rel.Type, "TomcatServerOfTomcatApp");
    apps.push_back(Feature(*rel.Target, features::kTomcatAppPath)->Value.String());
  }
  EXPECT_EQ(apps, (std::vector<std::string>{base + "/webapps/ROOT", base + "/webapps/shop.war"}));
  EXPECT_EQ(result->SelfRDIRelations(), std::vector<std::string>{"VMOfTomcatServer"});
}

}  // namespace
}  // namespace kavet::featureextractors::bash
