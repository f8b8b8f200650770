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
#include "fitassessment/assess/assess.h"
#include "fitassessment/assess/evaluators.h"
#include "fitassessment/rules/rules.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/types.h"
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

// A server as a distribution packages it: no RELEASE-NOTES below the home or the instance
// folder; the package's notes lie gzipped below /usr/share/doc (a folder of this test's own
// mounted there, in the test's mount namespace), and lib/catalina.jar holds the version file.
TEST_F(TomcatLiveTest, APackagedServerHasItsVersion) {
  REQUIRE_PEER(RunProc({"bash", "-c", "command -v gzip && test -x /usr/bin/python3"}).status == 0,
               "gzip or /usr/bin/python3 is missing");
  const std::string root = std::filesystem::canonical(dir_.path()).string();
  const std::string home = root + "/usr/share/tomcat10";
  const std::string base = root + "/var/lib/tomcat10";
  const std::string doc = root + "/doc";
  Write(base + "/conf/server.xml", "<Server port=\"8005\" shutdown=\"SHUTDOWN\"/>\n");
  std::filesystem::create_directories(doc);
  // The jar: a zip whose version file is deflated between two other entries.
  Write(root + "/ServerInfo.properties",
        "server.info=Apache Tomcat/10.1.7 (Debian)\nserver.number=10.1.7.0\n");
  std::filesystem::create_directories(home + "/lib");
  Proc zip = RunProc(
      {"/usr/bin/python3", "-c",
       "import sys, zipfile\n"
       "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "  z.writestr('META-INF/MANIFEST.MF', 'Manifest-Version: 1.0\\n' * 40)\n"
       "  z.write(sys.argv[2], 'org/apache/catalina/util/ServerInfo.properties')\n"
       "  z.writestr('org/apache/catalina/Server.class', 'x' * 4000)\n",
       home + "/lib/catalina.jar", root + "/ServerInfo.properties"});
  ASSERT_EQ(zip.status, 0) << zip.err;
  Proc mounted = RunProc({"mount", "--bind", doc, "/usr/share/doc"});
  ASSERT_EQ(mounted.status, 0) << "cannot mount over /usr/share/doc in this namespace: "
                               << mounted.err;

  StartServer("/usr/lib/jvm/java-17-openjdk-amd64/bin/java -Dcatalina.base=" + base +
              " -Dcatalina.home=" + home + " -classpath " + home +
              "/bin/bootstrap.jar org.apache.catalina.startup.Bootstrap start");
  // The server's item, or the extractor's error.
  auto serverOf = [&](const std::string& archive) -> Result<dataitem::ParsedDataItemPtr> {
    auto rdi = dataitem::NewRawDataItem(nullptr, dataitem::kGuestLinux,
                                        Bytes(archive.begin(), archive.end()));
    auto result = NewExtractionResult(rdi);
    if (Status s = TomcatFeatureExtractor(Background(), *rdi, *result); !s) return s.error();
    for (const auto& pdi : result->PDIs()) {
      auto dir = Feature(*pdi, features::kTomcatServerDir);
      if (dir && dir->Value.String() == base) return pdi;
    }
    return NewError("no server");
  };
  auto versionOf = [&](const Result<dataitem::ParsedDataItemPtr>& server) -> std::string {
    if (!server) return server.error().Message();
    auto version = Feature(**server, features::kTomcatVersion);
    return version ? version->Value.String() : "no version";
  };

  // Without release notes anywhere: the jar's version.
  EXPECT_EQ(versionOf(serverOf(Collect())), "10.1.7");
  // The package's gzipped release notes come first.
  Write(doc + "/tomcat10/RELEASE-NOTES", "                     Apache Tomcat Version 10.1.40\n");
  ASSERT_EQ(RunProc({"gzip", "-n", doc + "/tomcat10/RELEASE-NOTES"}).status, 0);
  Result<dataitem::ParsedDataItemPtr> server = serverOf(Collect());
  EXPECT_EQ(versionOf(server), "10.1.40");

  // Assessed, an application of that server (on its Linux VM) is no excellent fit for A5 any
  // more: 10.1 is at the supported window's end (A5N-APP-1, with the version as its evidence).
  ASSERT_TRUE(server.has_value());
  rules::Register();
  assess::RegisterEvaluators();
  features::GuestOSType linux;
  linux.Family = features::OSFamily("Linux");
  auto vm = std::make_shared<features::FakeValueMapFeatureGetter>(
      std::map<features::FeatureID, features::AnyValue, std::less<>>{
          {"GuestOS", features::AnyValue(linux)}});
  auto app = features::NewMultiFeatureGetter({*server, vm});
  Result<assess::RulesResults> results =
      assess::EvalRules(Background(), "TomcatApp", *app, rules::All);
  ASSERT_TRUE(results.has_value()) << results.error().Message();
  ASSERT_TRUE(results->contains("A5"));
  const assess::RuleResult& version = results->at("A5").at("A5N-APP-1");
  EXPECT_TRUE(version.IsMatched);
  EXPECT_EQ(version.Evidence, std::vector<std::string>{"10.1.40"});
  bool scored = false;
  for (const assess::JourneyScore& j : assess::SortedJourneyScores(*results, rules::All)) {
    if (j.Journey != "A5") continue;
    scored = true;
    EXPECT_EQ(j.Fit, assess::NeedsModerateEffort);
  }
  EXPECT_TRUE(scored);
  (void)RunProc({"umount", "/usr/share/doc"});
}

}  // namespace
}  // namespace kavet::featureextractors::bash
