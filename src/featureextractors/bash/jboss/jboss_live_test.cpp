// The JBoss extractor over an archive the embedded full script wrote on this machine while a
// stand-in JBoss process ran: a shell whose argv reads as a JBoss java command line (ctest runs
// each case through scripts/netns-run.sh --guest, so the script's metadata queries stay inside).
#include <gtest/gtest.h>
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
#include "featureextractors/bash/jboss/jboss.h"
#include "fitassessment/features/types.h"
#include "platform/process.h"
#include "scripts/scripts.h"
#include "testing/files.h"
#include "testing/peers.h"

namespace kavet::featureextractors::jboss {
namespace {

using namespace ::kavet::testtools;

// Returns the feature's text or a bracketed placeholder ("<missing>", "<error …>", "<not text>"),
// so a failed comparison prints the reason instead of touching an absent or errored feature.
std::string Text(const dataitem::ParsedDataItem& pdi, const char* id) {
  auto it = pdi.Features.find(id);
  if (it == pdi.Features.end()) return "<missing>";
  auto [f, err] = it->second->Get();
  if (err) return "<error " + err.Message() + ">";
  const auto* s = f->Value.Get<std::string>();
  return s ? *s : "<not text>";
}

// Builds a JBoss-like home, starts a process whose argv is a java command line, runs the embedded
// collection script to a tar, extracts it, and checks the item whose home matches ours.
TEST(JBossLiveTest, ScriptFindsAStandInServer) {
  REQUIRE_PEER(
      NetworkIsolated(),
      "not in an isolated network namespace: run through scripts/netns-run.sh (ctest does)");
  // The base directory sits under the home as standalone/. Its configuration file holds one
  // key-store file path, which the last assertions expect back as ["application.keystore"].
  TempDir dir;
  const std::string home = dir.path() + "/jb";
  const std::string base = home + "/standalone";
  std::filesystem::create_directories(base + "/configuration");
  std::ofstream(base + "/configuration/standalone.xml")
      << "<server xmlns=\"urn:jboss:domain:20.0\"><profile><subsystem "
         "xmlns=\"urn:wildfly:elytron:16.0\"><tls><key-stores><key-store name=\"ks\"><file "
         "path=\"application.keystore\"/></key-store></key-stores></tls></subsystem></profile>"
         "</server>\n";

  // bash renamed to a java path, reading "sleep 600; :" from its input, so it stays a process
  // whose argv is the JBoss command line.
  const std::string java = dir.path() + "/bin/java";
  const std::vector<std::string> args = {"-Xms64m",
                                         "-Djboss.home.dir=" + home,
                                         "-Djboss.server.base.dir=" + base,
                                         "-jar",
                                         home + "/jboss-modules.jar",
                                         "-mp",
                                         home + "/modules",
                                         "org.jboss.as.standalone",
                                         "-b",
                                         "0.0.0.0"};
  // The outer bash runs `exec -a "$0" bash -s -- "$@"`: $0 is the java path, so the inner bash's
  // argv[0] becomes that path and "$@" the JBoss arguments; -s makes it read its commands from
  // stdin.
  std::vector<std::string> argv = {"bash", "-c", "exec -a \"$0\" bash -s -- \"$@\"", java};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<std::unique_ptr<platform::Subprocess>> proc =
      platform::Subprocess::Start(Background(), argv);
  ASSERT_TRUE(proc) << proc.error().Message();
  // The inner shell reads this from stdin and stays alive for up to 600 seconds while sleep runs.
  // Stdin is closed after the write so the shell sees the end of its input.
  const std::string script = "sleep 600; :\n";
  ASSERT_EQ(::write((*proc)->StdinFd(), script.data(), script.size()),
            static_cast<ssize_t>(script.size()));
  (*proc)->CloseStdin();
  const std::string cmdlinePath = "/proc/" + std::to_string((*proc)->Pid()) + "/cmdline";
  // The exec happens after Start returns, so /proc/PID/cmdline is polled up to 100 times at 50 ms
  // (5 s in all). The assertion then requires a NUL right after the java path, meaning argv[0] is
  // exactly that path.
  for (int i = 0; i < 100 && !ReadAll(cmdlinePath).starts_with(java); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ReadAll(cmdlinePath).starts_with(java + std::string(1, '\0')));

  const std::string scriptPath = dir.path() + "/collect.sh";
  // Written in binary mode so the script's bytes reach bash unchanged.
  std::ofstream(scriptPath, std::ios::binary) << scripts::LinuxCollectScript();
  const std::string archivePath = dir.path() + "/w.tar";
  const std::string tmp = dir.path() + "/tmp";
  std::filesystem::create_directories(tmp);
  platform::RunOptions opts;
  // TMPDIR points inside the temp dir, so the script's working files stay in it.
  opts.Spawn.ExtraEnv = {"TMPDIR=" + tmp};
  Result<platform::ProcessResult> run = platform::RunProcess(
      Background(), {"bash", scriptPath, "--output", archivePath, "--skip-print-file-location"},
      opts);
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_EQ(run->Status.ExitCode, 0) << run->Stderr;
  (*proc)->Kill();

  const std::string archive = ReadAll(archivePath);
  // No URL is given, so each extracted item's URL holds only the server part (one part, checked
  // below).
  auto rdi = dataitem::NewRawDataItem(nullptr, dataitem::kGuestLinux,
                                      Bytes(archive.begin(), archive.end()));
  ExtractionResult result(rdi);
  ASSERT_TRUE(Extractor(Background(), *rdi, result));
  // Other JBoss processes on the machine may also produce items, so ours is the one whose
  // JBossHomeDir equals our home.
  const dataitem::ParsedDataItem* ours = nullptr;
  for (const auto& pdi : result.PDIs()) {
    if (Text(*pdi, "JBossHomeDir") == home) ours = pdi.get();
  }
  ASSERT_NE(ours, nullptr) << "no JBossServer item with the home " << home;
  // A single relation is expected whatever the number of items found.
  EXPECT_EQ(result.SelfRDIRelations(), (std::vector<std::string>{"VMOfJBossServer"}));
  EXPECT_EQ(Text(*ours, "JBossServerBase"), base);
  EXPECT_EQ(Text(*ours, "JBossServerBind"), "0.0.0.0");
  ASSERT_EQ(ours->URL->Parts.size(), 1u);
  // The URL's basePath is the home directory, not the server base directory.
  EXPECT_EQ(ours->URL->Parts[0]->String(), "jbossserver://?basePath=" + home);

  auto [process, processErr] = ours->Features.at("JBossProcess")->Get();
  ASSERT_FALSE(processErr) << processErr.Message();
  const auto* ps = process->Value.Get<features::PsInfo>();
  ASSERT_TRUE(ps);
  EXPECT_EQ(ps->Executable, java);
  EXPECT_EQ(ps->Entrypoint, home + "/jboss-modules.jar");
  EXPECT_EQ(ps->CliKeywords.at("jboss.server.base.dir"), base);
  EXPECT_EQ(ps->JvmArgs.InitialMemory, "64m");

  auto [keys, keysErr] = ours->Features.at("JBossKeyStore")->Get();
  ASSERT_FALSE(keysErr) << keysErr.Message();
  const auto* list = keys->Value.Get<features::ListOf<std::string>>();
  ASSERT_TRUE(list);
  EXPECT_EQ(std::vector<std::string>(list->begin(), list->end()),
            (std::vector<std::string>{"application.keystore"}));
}

}  // namespace
}  // namespace kavet::featureextractors::jboss
