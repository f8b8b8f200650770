/*
 * Tests the workload pieces from the bottom up: the named-group extractor and the search-form
 * rewrite are checked against RE2 itself, then the predefined configuration table, then the
 * built-in detector on processes and open files. After that come the generic detector's matching
 * and version rules, and finally DetectWorkloads on a parsed archive. Each table-driven test
 * builds a fresh detectorInputs whose spans view the case's own vectors, so those vectors must
 * live through the detector call in the same loop body. Results go through describe, which
 * flattens a workload or its absence into one string, so every field is checked by a single
 * comparison.
 */
#include "featureextractors/bash/software/workloads.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "featureextractors/bash/artifacts/artifacts.h"
#include "featureextractors/bash/artifacts/testing/tar_builder.h"
#include "featureextractors/programming_error.h"

namespace kavet::featureextractors::workloads {
namespace {

using artifacts::testing::BuildTar;

// One jar path is reused as a process argument, an open file and a found path, so the cases differ
// only in where it appears.
constexpr char kWebLogicJar[] = "/u01/oracle/wlserver/server/lib/weblogic.jar";

// Fills the three process fields the user, command and command-details patterns are searched
// against; every other field keeps its default.
features::ProcessInfo proc(std::string user, std::string command, std::string details) {
  features::ProcessInfo p;
  p.User = std::move(user);
  p.Command = std::move(command);
  p.CommandDetails = std::move(details);
  return p;
}

// The open-file pattern is searched against FilePath; the command, user and type are fixed filler
// shared by every open file built here.
features::OpenFileInfo openFile(std::string path) {
  features::OpenFileInfo f;
  f.Command = "java";
  f.User = "oracle";
  f.FileType = "REG";
  f.FilePath = std::move(path);
  return f;
}

std::string describe(const WorkloadPtr& w) {
  if (!w) return "none";
  return w->Name + (w->IsRunning ? " running" : " stopped") + (w->IsWebServer ? " web" : "") +
         " version=" + w->Version.value_or("<none>") + " path=" + w->InstallPath.value_or("<none>");
}

// The alternation case shows that every named group appears in the map, with the one that took no
// part as "". A pattern without groups gives an empty map even when it matches.
TEST(GroupsTest, NamedUnnamedAndAbsentGroups) {
  struct Case {
    std::string pattern, text;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"v(?P<Version>[0-9.]+)", "release v12.2.1 final", {{"Version", "12.2.1"}}},
      {"(a)(b)", "xab", {{"", "b"}}},  // unnamed groups share the empty name, the last wins
      {"(?P<A>x)|(?P<B>y)", "y", {{"A", ""}, {"B", "y"}}},
      {"(?P<Version>[0-9]+)", "no digits", {}},
      {"(?P<Version>[0-9]+)", "1 and 2", {{"Version", "1"}}},  // the first match
      {"plain", "a plain text", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.text);
    re2::RE2 re(c.pattern);
    ASSERT_TRUE(re.ok());
    EXPECT_EQ(groups(re, c.text), c.want);
  }
}

// Besides the exact rewrite, each case checks that the whole pattern and its search form agree on
// PartialMatch for every sample text, so equivalence is tested rather than assumed.
TEST(SearchFormTest, FindsAMatchInTheSameTexts) {
  struct Case {
    std::string pattern, form;
  };
  // Only a bare ".*" at either end is dropped. "jar\\.*" ends in an escaped dot repeated, so it
  // stays, while "jar\\\\.*" ends in an escaped backslash followed by a real ".*", which goes.
  const Case cases[] = {
      {".*weblogic.jar", "weblogic.jar"},
      {".*java.*weblogic.jar.*", "java.*weblogic.jar"},
      {"^java.*", "^java"},
      {".*", ".*"},              // nothing would be left
      {".*.*", ".*"},            // the second ".*" alone
      {".*?jar", ".*?jar"},      // a quantifier follows
      {".**", ".**"},            // not a valid pattern: left for the compiler to refuse
      {"jar\\.*", "jar\\.*"},    // escaped dot repeated
      {"jar\\\\.*", "jar\\\\"},  // an escaped backslash, then ".*"
      {".*jar|.*", "jar|"},      // either way every text matches
      {"\\Q.*\\E.*", "\\Q.*\\E.*"},
      {".*$", "$"},
      {"jar", "jar"},
  };
  // The samples include the empty text, a two-line text and a literal ".*". These are the places
  // where a dropped wildcard could change the outcome.
  const std::string texts[] = {"",
                               "java",
                               "jar",
                               "/u01/oracle/wlserver/server/lib/weblogic.jar",
                               "java -cp weblogic.jar weblogic.Server",
                               "jar.",
                               "jar\\x",
                               ".*",
                               "line one\njava weblogic.jar",
                               "no match here"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(searchForm(c.pattern), c.form);
    // Quiet stops RE2 from logging the pattern that fails to compile. Both patterns must agree on
    // validity, and an invalid pair is then skipped.
    re2::RE2 whole(c.pattern, re2::RE2::Quiet), form(c.form, re2::RE2::Quiet);
    ASSERT_EQ(whole.ok(), form.ok());
    if (!whole.ok()) continue;
    for (const std::string& text : texts) {
      EXPECT_EQ(re2::RE2::PartialMatch(text, whole), re2::RE2::PartialMatch(text, form)) << text;
    }
  }
}

// The table holds exactly one entry, which relies only on its open-file and command-details
// patterns; every other pattern field must stay empty.
TEST(PredefinedConfigsTest, WebLogicOnly) {
  const auto& configs = predefinedConfigs();
  ASSERT_EQ(configs.size(), 1u);
  const genericDetectorConfig& c = configs.at("WebLogic");
  EXPECT_EQ(c.OpenFileMatcherPattern, ".*weblogic.jar");
  EXPECT_EQ(c.CommandDetailsPattern, ".*java.*weblogic.jar.*");
  EXPECT_EQ(c.WorkloadName, "WebLogic");
  EXPECT_TRUE(c.IsWebServer);
  for (const std::string* empty :
       {&c.PathMatcherPattern, &c.UserPattern, &c.CommandPattern, &c.VersionFilePath,
        &c.VersionFileVersionPattern, &c.InstallDirProcessPattern}) {
    EXPECT_TRUE(empty->empty());
  }
  // The unknown name is refused whatever the inputs are, so a null InputsPtr is enough here; the
  // try block then checks the exact message.
  EXPECT_THROW(createSingleDetector("JBoss", nullptr), ProgrammingError);
  try {
    createSingleDetector("JBoss", nullptr);
  } catch (const ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "failed to construct detector for JBoss");
  }
}

// The built-in WebLogic detector over processes and open files.
TEST(WebLogicDetectorTest, ProcessesAndOpenFiles) {
  struct Case {
    std::string name;
    std::vector<features::ProcessInfo> processes;
    std::vector<features::OpenFileInfo> openFiles;
    std::vector<std::string> paths;
    std::string want;
  };
  // The process cases show that the command-details pattern needs both java and the jar on the
  // full command line. The short command name and a found path do not count, since this
  // configuration has no command or path pattern.
  const Case cases[] = {
      {"java process with weblogic.jar",
       {proc("oracle", "java", std::string("java -Xmx1g -jar ") + kWebLogicJar)},
       {},
       {},
       "WebLogic running web version=<none> path=<none>"},
      {"open file only",
       {},
       {openFile(kWebLogicJar)},
       {},
       "WebLogic running web version=<none> path=<none>"},
      {"weblogic.jar without java on the command line",
       {proc("oracle", "sh", std::string("sh -c cat ") + kWebLogicJar)},
       {},
       {},
       "none"},
      {"short command name alone does not count",
       {proc("oracle", "java", "java -jar app.jar")},
       {},
       {},
       "none"},
      {"found path alone does not count for WebLogic", {}, {}, {kWebLogicJar}, "none"},
      {"nothing", {}, {}, {}, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The spans point into the case's vectors, which live until the end of this loop iteration.
    auto inputs = std::make_shared<detectorInputs>();
    inputs->processes = c.processes;
    inputs->openFiles = c.openFiles;
    inputs->filesystemPaths = c.paths;
    std::vector<DetectorPtr> detectors = getAllPredefinedDetectors(inputs);
    ASSERT_EQ(detectors.size(), 1u);
    WorkloadCollection got = detectWorkloadsInternal(detectors);
    // There is one detector, and it reports null when nothing matches, so at most one workload
    // comes back.
    ASSERT_LE(got.size(), 1u);
    EXPECT_EQ(describe(got.empty() ? nullptr : got.front()), c.want);
  }
}

// The matching rules of a configuration, each field alone and together.
TEST(GenericDetectorTest, MatchingRules) {
  struct Case {
    std::string name;
    genericDetectorConfig config;
    std::vector<features::ProcessInfo> processes;
    std::vector<std::string> paths;
    std::string want;
  };
  // Every configuration starts with the same workload name, and the lambda sets only the fields
  // under test.
  auto cfg = [](auto fill) {
    genericDetectorConfig c;
    c.WorkloadName = "Prod";
    fill(c);
    return c;
  };
  // Rules the cases trace: a path match alone gives a stopped workload; a user pattern only
  // narrows a process match and never matches by itself; command details can stand in for a
  // failing command pattern; a process match makes the workload running even when a path also
  // matches.
  const Case cases[] = {
      {"path pattern matching a found path: reported, not running",
       cfg([](auto& c) { c.PathMatcherPattern = "/opt/prod/bin"; }),
       {},
       {"/usr/bin", "/opt/prod/bin/start.sh"},
       "Prod stopped version=<none> path=<none>"},
      {"search is unanchored",
       cfg([](auto& c) { c.CommandPattern = "rod"; }),
       {proc("root", "prodd", "prodd -f")},
       {},
       "Prod running version=<none> path=<none>"},
      {"user and command must both match",
       cfg([](auto& c) {
         c.UserPattern = "^svc$";
         c.CommandPattern = "^prodd$";
       }),
       {proc("root", "prodd", "prodd")},
       {},
       "none"},
      {"user with command details",
       cfg([](auto& c) {
         c.UserPattern = "^svc$";
         c.CommandPattern = "^nomatch$";
         c.CommandDetailsPattern = "--prod";
       }),
       {proc("svc", "java", "java --prod")},
       {},
       "Prod running version=<none> path=<none>"},
      {"user pattern alone matches nothing",
       cfg([](auto& c) { c.UserPattern = "svc"; }),
       {proc("svc", "java", "java")},
       {},
       "none"},
      {"running process wins over a path",
       cfg([](auto& c) {
         c.PathMatcherPattern = "/opt/prod";
         c.CommandPattern = "prodd";
       }),
       {proc("root", "prodd", "prodd")},
       {"/opt/prod"},
       "Prod running version=<none> path=<none>"},
      {"install path from the first process holding the group",
       cfg([](auto& c) {
         // The install path comes from the first process, in input order, whose details hold the
         // Install group. Here the second process gives /opt/prod2, and the third is never used.
         c.CommandPattern = "prodd";
         c.InstallDirProcessPattern = "--home=(?P<Install>\\S+)";
       }),
       {proc("root", "prodd", "prodd -x"), proc("root", "prodd", "prodd --home=/opt/prod2 -y"),
        proc("root", "prodd", "prodd --home=/opt/prod3")},
       {},
       "Prod running version=<none> path=/opt/prod2"},
      {"install pattern that no process matches",
       cfg([](auto& c) {
         c.CommandPattern = "prodd";
         c.InstallDirProcessPattern = "--home=(?P<Install>\\S+)";
       }),
       {proc("root", "prodd", "prodd")},
       {},
       "Prod running version=<none> path=<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Open files stay empty here, so only processes and found paths drive each case.
    auto inputs = std::make_shared<detectorInputs>();
    inputs->processes = c.processes;
    inputs->filesystemPaths = c.paths;
    EXPECT_EQ(describe(newGenericDetector(c.config, inputs)->Detect()), c.want);
  }
}

// The version entry is read again from the archive file the raw collection names; an archive
// read from memory has no such file, and every failed lookup means no version.
TEST(GenericDetectorTest, VersionFromCustomFile) {
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's own buffer is passed;
  // it returns null on failure.
  std::string dir = (std::filesystem::temp_directory_path() / "kavet-workloads-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string tarPath = dir + "/guest.tar";
  {
    std::ofstream out(tarPath, std::ios::binary);
    out << BuildTar({{"./files/opt/prod/VERSION", "Prod release 12.2.1.4.0\n"}}, true);
  }
  genericDetectorConfig config;
  config.WorkloadName = "Prod";
  config.CommandPattern = "prodd";
  config.VersionFilePath = "./files/opt/prod/VERSION";
  config.VersionFileVersionPattern = "release (?P<Version>\\S+)";

  struct Case {
    std::string name;
    std::string rawTar;
    std::set<std::string> rawItems;
    std::string versionPattern;
    std::string want;
  };
  // A version needs every step to succeed: the entry must be listed among the raw items, RawTar
  // must name a readable file rather than the in-memory reader's name, and the pattern must hold a
  // Version group. A Version group that took no part still gives a present but empty version.
  const Case cases[] = {
      {"entry in the archive file",
       tarPath,
       {"./files/opt/prod/VERSION"},
       config.VersionFileVersionPattern,
       "12.2.1.4.0"},
      {"entry not among the raw items",
       tarPath,
       {"./other"},
       config.VersionFileVersionPattern,
       "<none>"},
      {"archive read from memory",
       std::string(artifacts::kGenericReaderName),
       {"./files/opt/prod/VERSION"},
       config.VersionFileVersionPattern,
       "<none>"},
      {"archive file missing",
       dir + "/gone.tar",
       {"./files/opt/prod/VERSION"},
       config.VersionFileVersionPattern,
       "<none>"},
      {"pattern without the group",
       tarPath,
       {"./files/opt/prod/VERSION"},
       "release \\S+",
       "<none>"},
      {"group that took no part",
       tarPath,
       {"./files/opt/prod/VERSION"},
       "release (?P<Version>x)?",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inputs = std::make_shared<detectorInputs>();
    // A single process matching CommandPattern keeps the workload reported in every case, so only
    // the version field varies.
    const std::vector<features::ProcessInfo> processes{proc("root", "prodd", "prodd")};
    features::RawCollection raw;
    raw.RawTar = c.rawTar;
    raw.Rawitems = c.rawItems;
    inputs->processes = processes;
    // raw lives in this loop body, so the pointer stays valid through the Detect call below.
    inputs->rawItems = &raw;
    // Each case works on a copy, so it changes only the version pattern and leaves the shared
    // configuration intact.
    genericDetectorConfig cc = config;
    cc.VersionFileVersionPattern = c.versionPattern;
    WorkloadPtr w = newGenericDetector(cc, inputs)->Detect();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Version.value_or("<none>"), c.want);
  }
  std::filesystem::remove_all(dir);
}

// From a whole archive: the inputs are the first artifacts of their types, and an input that
// did not parse matches nothing.
TEST(DetectWorkloadsTest, FromArchiveArtifacts) {
  // The two COMMAND columns give the short name and the full command line, which the command and
  // command-details patterns read.
  const std::string ps =
      "  PID USER     %MEM   UID  PPID COMMAND         COMMAND\n"
      "  4242 oracle  12.5  1001     1 java            java -Xmx1g -jar "
      "/u01/oracle/wlserver/server/lib/weblogic.jar\n";
  const std::string archive = BuildTar({{"./", "", true}, {"./commands/ps", ps}}, true);
  Result<features::ArtifactsCollection> c =
      artifacts::ReadTarFromReader(archive, applogger::Discard());
  ASSERT_TRUE(c) << c.error().Message();
  // Reading the archive only gathers artifacts. Each artifact whose type has a parser is parsed
  // here so that Parsed holds the values the detectors consume, and types without a parser are
  // left as read.
  for (auto& [type, list] : *c) {
    auto p = artifacts::ParsersByType().find(type);
    if (p == artifacts::ParsersByType().end()) continue;
    for (auto& a : list) {
      p->second(
          applogger::Discard(), *a,
          std::string_view(reinterpret_cast<const char*>(a->Content.data()), a->Content.size()));
    }
  }
  WorkloadCollection got = DetectWorkloads(*c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(describe(got[0]), "WebLogic running web version=<none> path=<none>");

  // The process list without a parsed value: no process matches, but the open file still does.
  (*c)[features::kLDTProcessList].front()->Parsed = features::AnyValue();
  EXPECT_TRUE(DetectWorkloads(*c).empty());
  // A hand-built open-files artifact under the lsof type is enough on its own: the open-file
  // pattern reports the workload as running.
  auto lsof = std::make_shared<features::Artifact>();
  lsof->InputType = features::kLDTLsOf;
  features::OpenFilesCollection files;
  files.push_back(openFile(kWebLogicJar));
  lsof->Parsed = files;
  (*c)[features::kLDTLsOf] = {lsof};
  got = DetectWorkloads(*c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]->IsRunning);
}

}  // namespace
}  // namespace kavet::featureextractors::workloads
