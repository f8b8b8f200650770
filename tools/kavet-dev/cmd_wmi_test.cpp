// kavet-dev wmi-collect and wmi-preflight end to end against the fake guest's description file.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "testing/files.h"
#include "testing/peers.h"
#include "util/zip/zip.h"

namespace kavet::dev {
namespace {

namespace fs = std::filesystem;

// Finds the kavet-dev binary next to the test executable, through /proc/self/exe plus the relative
// path KAVET_DEV_FROM_TEST. The static is computed once and shared by every test, which runs the
// driver as a child process.
const std::string& Driver() {
  static const std::string path =
      (fs::read_symlink("/proc/self/exe").parent_path() / KAVET_DEV_FROM_TEST)
          .lexically_normal()
          .string();
  return path;
}

// A line that is not JSON fails the test without stopping it and is dropped. As a result,
// lines.back() is the last parsed line, which is the result line Finish writes last.
std::vector<JsonValue> JsonLines(const std::string& out) {
  std::vector<JsonValue> v;
  for (const std::string& l : testtools::Lines(out)) {
    Result<JsonValue> j = ParseJSON(l);
    EXPECT_TRUE(j) << l;
    if (j) v.push_back(*j);
  }
  return v;
}

// A line without a "type" member gives "", which matches none of the types the tests look for.
std::string TypeOf(const JsonValue& v) {
  const JsonValue* t = v.Find("type");
  return t ? t->Text() : "";
}

// Without --script-mode, RunWMICollect sets Remote to true. The test reads the result line and the
// "rdi" line just before it, then requires the archive's last two entries and owner-only
// read/write permissions.
TEST(WMIDriverTest, QueryCollectionWritesTheArchiveAndTheFingerprint) {
  testtools::TempDir dir;
  const std::string out = dir.path() + "/w.zip";
  testtools::Proc p =
      testtools::RunProc({Driver(), "wmi-collect", "--fake-guest", KAVET_FAKE_GUEST, "--out", out});
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  auto lines = JsonLines(p.out);
  ASSERT_FALSE(lines.empty());
  const JsonValue& result = lines.back();
  EXPECT_TRUE(result.Find("ok")->AsBool());
  EXPECT_EQ(result.Find("collectionType")->Text(), "WMIScript");
  EXPECT_FALSE(result.Find("fingerprint")->Text().empty());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(TypeOf(lines[lines.size() - 2]), "rdi");
  EXPECT_EQ(lines[lines.size() - 2].Find("rdiType")->Text(), "GuestWindows");

  const std::string archive = testtools::ReadAll(out);
  auto reader = zip::Reader::Open(archive);
  ASSERT_TRUE(reader) << reader.error().Message();
  const auto& entries = (*reader)->Entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2].name, "windows");
  EXPECT_EQ(entries.back().name, "timestamp");
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// --print-commands installs the fake guest's command hook, so every command arrives as a
// "wmiCommand" line. The stats event is expected because RunWMICollect always sets CollectStats.
TEST(WMIDriverTest, ScriptModePrintsEveryCommandAndTheStatistics) {
  testtools::TempDir dir;
  testtools::Proc p =
      testtools::RunProc({Driver(), "wmi-collect", "--fake-guest", KAVET_FAKE_GUEST,
                          "--script-mode", "--print-commands", "--out", dir.path() + "/s.bin"});
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  std::vector<std::string> cmds;
  bool stats = false;
  for (const JsonValue& l : JsonLines(p.out)) {
    if (TypeOf(l) == "wmiCommand") cmds.push_back(l.Find("cmd")->Text());
    if (TypeOf(l) == "event" && l.Find("name")->Text() == "collection_script_stats") stats = true;
  }
  ASSERT_EQ(cmds.size(), 5u) << p.out;
  EXPECT_EQ(cmds[0].rfind("cmd /q /c \"mkdir C:\\temp\\", 0), 0u);
  EXPECT_NE(cmds[2].find("-ArgumentList C:\\temp\\"), std::string::npos);
  EXPECT_NE(cmds[2].find("\\kavet-windows-collect-result, --skip-print-file-location, "
                         "--low-priority, --stats; if (Wait-Job $j -Timeout 180)"),
            std::string::npos)
      << cmds[2];
  EXPECT_NE(cmds[4].find("Remove-Item -LiteralPath 'C:\\temp\\"), std::string::npos);
  EXPECT_TRUE(stats);
}

// Preflight without --user logs in with the account and password from the guest file. The collect
// run takes its password from the environment; a wrong one fails with exit code 1 through Finish,
// unlike the 2 a usage error gives.
TEST(WMIDriverTest, PreflightAndAWrongPassword) {
  testtools::Proc ok =
      testtools::RunProc({Driver(), "wmi-preflight", "--fake-guest", KAVET_FAKE_GUEST});
  ASSERT_EQ(ok.status, 0) << ok.out << ok.err;

  testtools::TempDir dir;
  testtools::Proc bad = testtools::RunProc(
      {Driver(), "wmi-collect", "--fake-guest", KAVET_FAKE_GUEST, "--user", "admin",
       "--password-env", "KAVET_WMI_TEST_PW", "--out", dir.path() + "/x.zip"},
      {"KAVET_WMI_TEST_PW=not-the-password"});
  EXPECT_EQ(bad.status, 1) << bad.out << bad.err;
  auto lines = JsonLines(bad.out);
  ASSERT_FALSE(lines.empty());
  const JsonValue& result = lines.back();
  EXPECT_EQ(result.Find("error")->Text(),
            "WMI collection failed: WMI connectivity failure: Access is denied.");
  const JsonValue* kinds = result.Find("kinds");
  ASSERT_TRUE(kinds);
  std::vector<std::string> names;
  for (const JsonValue& k : kinds->Items()) names.push_back(k.Text());
  EXPECT_EQ(names, std::vector<std::string>{"ConnectionError"});
}

}  // namespace
}  // namespace kavet::dev
