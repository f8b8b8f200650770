/*
 * Tests the upgrade script helpers. It checks the built-in folder's size, highest version and full
 * upgrade list. It also checks that versions sort numerically rather than by name, that each bad
 * folder shape gives its exact error message, and that a failing callback ends the walk after one
 * call.
 */
#include "shared/dataaccess/sqlite/upgradescripts/upgradescripts.h"

#include <gtest/gtest.h>

namespace kavet::upgradescripts {
namespace {

std::vector<std::string> Versions(const std::vector<Upgrade>& ups) {
  std::vector<std::string> out;
  for (const Upgrade& u : ups) out.push_back(u.ToVersion.String());
  return out;
}

TEST(UpgradeScriptsTest, BuiltInFolder) {
  // The 17 files match the 17 versions listed below, one script per version.
  EXPECT_EQ(Files().size(), 17u);
  EXPECT_EQ(LastKnownSchemaVersion().String(), "6.3.8");
  auto all = Upgrades(std::nullopt, Files());
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(Versions(*all),
            (std::vector<std::string>{"1.11.0", "1.11.3", "1.12.1", "1.13.1", "1.14.4", "1.15.1",
                                      "2.1.0", "6.0.0", "6.0.1", "6.1.0", "6.3.0", "6.3.1", "6.3.4",
                                      "6.3.5", "6.3.6", "6.3.7", "6.3.8"}));
  for (const Upgrade& u : *all) EXPECT_FALSE(u.Script.empty()) << u.ToVersion.String();
  // Starting from 6.3.7, only the one script above it is left. From 6.3.8, the highest version,
  // nothing is left.
  auto from637 = Upgrades(*semver::NewVersion("6.3.7"), Files());
  ASSERT_TRUE(from637);
  EXPECT_EQ(Versions(*from637), (std::vector<std::string>{"6.3.8"}));
  auto from638 = Upgrades(*semver::NewVersion("6.3.8"), Files());
  ASSERT_TRUE(from638);
  EXPECT_TRUE(from638->empty());
}

TEST(UpgradeScriptsTest, VersionsOrderNumerically) {
  // The entries are given out of order. Name sorting puts "6_3_10.sql" first, so only the version
  // sort yields 6.3.9 before 6.3.10.
  const FileEntry files[] = {
      {"6_3_10.sql", false, "c"}, {"6_3_8.sql", false, "a"}, {"6_3_9.sql", false, "b"}};
  // 6.3.8 is the current version here, so its own script is left out.
  auto ups = Upgrades(*semver::NewVersion("6.3.8"), files);
  ASSERT_TRUE(ups);
  EXPECT_EQ(Versions(*ups), (std::vector<std::string>{"6.3.9", "6.3.10"}));
  // This checks that each script's content travels with its version through the sort.
  EXPECT_EQ((*ups)[1].Script, "c");
  EXPECT_EQ(LastKnownSchemaVersionOf(files)->String(), "6.3.10");
}

TEST(UpgradeScriptsTest, BadFolders) {
  struct Case {
    const char* name;
    std::vector<FileEntry> files;
    std::string want;
  };
  std::vector<Case> cases = {
      {"empty", {}, "no files found in upgradescripts file system"},
      {"directory",
       {{"1_0_0.sql", false, ""}, {"sub", true, ""}},
       "found directory in upgradescripts file system"},
      {"not sql",
       {{"1_0_0.sql", false, ""}, {"notes.txt", false, ""}},
       "non sql file notes.txt found in upgradescripts file system"},
      {"no extension",
       {{"README", false, ""}},
       "non sql file README found in upgradescripts file system"},
      {"bad name", {{"1_0.sql", false, ""}}, "invalid upgrade script name: 1_0.sql"},
      {"letters", {{"1_a_0.sql", false, ""}}, "invalid upgrade script name: 1_a_0.sql"},
      {"extra part", {{"1_0_0_1.sql", false, ""}}, "invalid upgrade script name: 1_0_0_1.sql"},
  };
  // Each bad folder is run through LastKnownSchemaVersionOf, which reports the walk's first error
  // unchanged.
  for (const Case& c : cases) {
    auto r = LastKnownSchemaVersionOf(c.files);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(UpgradeScriptsTest, CallbackErrorStopsTheWalk) {
  const FileEntry files[] = {{"1_0_0.sql", false, ""}, {"2_0_0.sql", false, ""}};
  int calls = 0;
  auto st = IterateScripts(files, [&](const semver::Version&, const FileEntry&) -> Status {
    ++calls;
    return NewError("stop");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stop");
  // The callback fails on the first file, so the second file is never visited.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kavet::upgradescripts
