/*
 * Tests the process, service, open-file, found-path, top and uptime parsers, and the Java
 * command-line reader, against fixed text and, where the tool is present, against the real output
 * of the running machine. Most tests are tables of cases run under SCOPED_TRACE. The listing
 * functions are called directly, while the parser-table functions go through the testing Parse
 * helper, which fills an Artifact's Parsed value or its ParseError. Logged captures log records so
 * a test can check the exact message and key/value pairs a skipped field leaves. The last test
 * reads a built tar archive and runs each type's parser from ParsersByType, to show that one
 * malformed file spoils only its own artifact.
 */
#include "featureextractors/bash/artifacts/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>

#include "featureextractors/bash/artifacts/java/java.h"
#include "featureextractors/bash/artifacts/system.h"
#include "featureextractors/bash/artifacts/testing/parsers_testutil.h"
#include "featureextractors/bash/artifacts/testing/tar_builder.h"
#include "featureextractors/bash/artifacts/textscan.h"

namespace kavet::artifacts {
namespace {

using features::OpenFileInfo;
using features::ProcessInfo;
using features::ServiceInfo;
using testing::Logged;
using testing::Parse;
using testing::RunTool;

// ---- ps ---------------------------------------------------------------------------------

constexpr std::string_view kPsHeader = "  PID USER     %MEM   UID  PPID COMMAND         COMMAND\n";

// Each case orders or omits the titles differently, so the expected fields show that columns are
// matched by title rather than position. The last COMMAND column takes the rest of the line with
// its inner blanks, as "/sbin/init  splash" keeps its two spaces.
TEST(ParsePsContent, ColumnsByTitleWithTheRepeatedCommandTitle) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<ProcessInfo> want;  // MemUsagePercentage < -1000 stands for NaN
  };
  // NaN never equals itself, so this sentinel marks an expected NaN and the loop below switches to
  // std::isnan for it.
  const double kNaN = -9999;
  // Each expected ProcessInfo reads Pid, User, MemUsagePercentage, Command, CommandDetails, UID,
  // ParentPid. The first case bears this out: line "1 root 0.1 0 0 systemd ..." gives UID 0 then
  // ParentPid 0, and pid 812 gives UID 33 then ParentPid 1. In the signed case, "+5" becomes Pid
  // 5, "1e1" becomes 10, and "-3" is kept as UID. With a third COMMAND title the second is no
  // longer last, so it holds only "b".
  const std::vector<Case> cases = {
      {"full listing, command line keeps its blanks",
       std::string(kPsHeader) +
           "    1 root      0.1     0     0 systemd         /sbin/init  splash\n"
           "  812 www-data  2.5    33     1 apache2         /usr/sbin/apache2 -k start\n",
       {{1, "root", 0.1, "systemd", "/sbin/init  splash", 0, 0},
        {812, "www-data", 2.5, "apache2", "/usr/sbin/apache2 -k start", 33, 1}}},
      {"no PPID column: every parent is -1",
       "  PID USER     %MEM   UID COMMAND         COMMAND\n"
       " 4242 tomcat    7.0  1001 java            /usr/bin/java -jar x.jar\n",
       {{4242, "tomcat", 7.0, "java", "/usr/bin/java -jar x.jar", 1001, -1}}},
      {"short line keeps missing fields unset",
       std::string(kPsHeader) + "   77 root\n",
       {{77, "root", kNaN, "", "", -1, -1}}},
      {"CRLF line ends and a signed pid",
       "PID USER %MEM UID PPID COMMAND COMMAND\r\n+5 bob 1e1 -3 2 sh sh -c x\r\n",
       {{5, "bob", 10, "sh", "sh -c x", -3, 2}}},
      {"third COMMAND title is COMMAND-2 and unused",
       "PID COMMAND COMMAND COMMAND\n9 a b c d\n",
       {{9, "", kNaN, "a", "b", -1, -1}}},
      {"empty content", "", {}},
      {"header only", std::string(kPsHeader), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ProcessInfo> got = ParsePsContent(c.content, applogger::Discard());
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Pid, c.want[i].Pid);
      EXPECT_EQ(got[i].User, c.want[i].User);
      if (c.want[i].MemUsagePercentage == kNaN) {
        EXPECT_TRUE(std::isnan(got[i].MemUsagePercentage));
      } else {
        EXPECT_DOUBLE_EQ(got[i].MemUsagePercentage, c.want[i].MemUsagePercentage);
      }
      EXPECT_EQ(got[i].Command, c.want[i].Command);
      EXPECT_EQ(got[i].CommandDetails, c.want[i].CommandDetails);
      EXPECT_EQ(got[i].UID, c.want[i].UID);
      EXPECT_EQ(got[i].ParentPid, c.want[i].ParentPid);
    }
  }
}

// A field that does not convert is logged once per field, while the rest of the line still fills.
// Here %MEM "abc" and UID "x" give two records, yet Pid 12 and the command line come through.
// colIdx is counted from zero, so %MEM, the third title, is "2".
TEST(ParsePsContent, BadFieldIsLoggedAndKeepsItsUnsetValue) {
  Logged l;
  std::vector<ProcessInfo> got = ParsePsContent(
      std::string(kPsHeader) + "  12 root      abc     x     1 cron  /usr/sbin/cron -f\n", l.log);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::isnan(got[0].MemUsagePercentage));
  EXPECT_EQ(got[0].UID, -1);
  EXPECT_EQ(got[0].Pid, 12);
  EXPECT_EQ(got[0].CommandDetails, "/usr/sbin/cron -f");
  // The record's pairs run key, value, key, value, with the conversion error appended as a single
  // "error=..." item at the end.
  auto recs = l.rec->Find("couldnt parse ps contents");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].pairs, (std::vector<std::string>{
                               "col", "%MEM", "colIdx", "2", "fieldText", "abc", "psLine",
                               "  12 root      abc     x     1 cron  /usr/sbin/cron -f",
                               "error=strconv.ParseFloat: parsing \"abc\": invalid syntax"}));
  EXPECT_EQ(recs[1].pairs[1], "UID");
  EXPECT_EQ(recs[1].pairs.back(), "error=strconv.Atoi: parsing \"x\": invalid syntax");
}

// Bytes that are not UTF-8 are copied into CommandDetails unchanged. The 70000-byte line stops the
// reading altogether, so pid 5 after it is lost and only pid 3 remains.
TEST(ParsePsContent, NonUTF8BytesAndOverlongLines) {
  std::string bad = "/opt/app --name=\xff\xfe-x";
  std::string content = std::string(kPsHeader) + "  3 root 0.0 0 1 app " + bad + "\n" +
                        "  4 root 0.0 0 1 big " + std::string(70000, 'a') + "\n" +
                        "  5 root 0.0 0 1 after after\n";
  std::vector<ProcessInfo> got = ParsePsContent(content, applogger::Discard());
  ASSERT_EQ(got.size(), 1u) << "the over-long line ends the reading";
  EXPECT_EQ(got[0].CommandDetails, bad);

  // Just below the limit still reads.
  std::string line = "  6 root 0.0 0 1 big ";
  // The line is padded to kMaxLineBytes - 1 bytes before its newline. It is still read, and so is
  // pid 7 after it, which places the cut-off at the limit.
  line += std::string(textscan::kMaxLineBytes - 1 - line.size(), 'b');
  got = ParsePsContent(std::string(kPsHeader) + line + "\n  7 root 0.0 0 1 x y\n",
                       applogger::Discard());
  EXPECT_EQ(got.size(), 2u);
}

// ParsePsContent keeps all four lines, but parsePs keeps one entry per user and command line. Pid
// 11 repeats pid 10's user and command line and is dropped, while pid 12 (another user) and pid 13
// (another command line) stay, giving three.
TEST(ParsePs, OneEntryPerCommandLineAndUser) {
  std::string content = std::string(kPsHeader) +
                        "  10 root 0.1 0 1 worker /usr/bin/worker --pool\n"
                        "  11 root 0.2 0 1 worker /usr/bin/worker --pool\n"
                        "  12 app  0.2 9 1 worker /usr/bin/worker --pool\n"
                        "  13 root 0.2 0 1 worker /usr/bin/worker --other\n";
  EXPECT_EQ(ParsePsContent(content, applogger::Discard()).size(), 4u);
  Artifact art = Parse(parsePs, content);
  EXPECT_TRUE(art.ParseError.IsNil());
  const auto* list = art.Parsed.Get<features::ProcessesCollection>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Pid, 10) << "the first line of a duplicate wins";
  EXPECT_EQ((*list)[1].User, "app");
  EXPECT_EQ((*list)[2].CommandDetails, "/usr/bin/worker --other");

  // Empty content still sets a present, empty collection with no error. This differs from top and
  // uptime, which leave Parsed unset when they fail.
  Artifact empty = Parse(parsePs, "");
  ASSERT_NE(empty.Parsed.Get<features::ProcessesCollection>(), nullptr);
  EXPECT_TRUE(empty.Parsed.Get<features::ProcessesCollection>()->empty());
  EXPECT_TRUE(empty.ParseError.IsNil());
}

// The listing gives every line in order, whole, from the value or its duplicates, whether most
// lines are kept or most are duplicates; it still reads right once the artifact and the content
// it was parsed from are gone.
TEST(ParsePsListing, EveryLineInOrderWhicheverSideIsLarger) {
  // The first listing has three kept lines and one duplicate. The second has two kept and three
  // duplicates, since every "app" line with "/w" repeats the first. The fourth has two short lines
  // with the same user and empty command line, so one is a duplicate. The last is header only.
  const std::vector<std::string> listings = {
      std::string(kPsHeader) + "  1 root 0.1 0 0 init /sbin/init\n  2 app 0.2 9 1 w /w\n"
                               "  3 app 0.3 9 1 w2 /w\n  4 root 0.0 0 1 cron /usr/sbin/cron\n",
      std::string(kPsHeader) + "  1 app 0.2 9 0 w /w\n  2 app 0.2 9 1 w /w\n  3 app 0.4 9 1 w /w\n"
                               "  4 root 0.2 0 1 w /w\n  5 app 0.2 8 3 httpd-worker /w\n",
      std::string(kPsHeader) + "  1 root 0.1 0 0 init /sbin/init\n",
      std::string(kPsHeader) + "  7 root\n  8 root\n",
      std::string(kPsHeader),
  };
  for (const std::string& listed : listings) {
    SCOPED_TRACE(listed);
    const std::vector<ProcessInfo> lines = ParsePsContent(listed, applogger::Discard());
    const Artifact plain = Parse(parsePs, listed);
    const auto* want = plain.Parsed.Get<features::ProcessesCollection>();
    ASSERT_NE(want, nullptr);
    std::shared_ptr<const PsListing> listing;
    {
      auto content = std::make_unique<std::string>(listed);
      auto art = std::make_unique<Artifact>();
      listing = parsePsListing(applogger::Discard(), *art, *content);
      ASSERT_NE(listing, nullptr);
      const auto* value = art->Parsed.Get<features::ProcessesCollection>();
      ASSERT_NE(value, nullptr);
      ASSERT_EQ(value->size(), want->size());
      for (size_t i = 0; i < want->size(); ++i) {
        EXPECT_EQ((*value)[i].Pid, (*want)[i].Pid);
        EXPECT_EQ((*value)[i].CommandDetails, (*want)[i].CommandDetails);
      }
    }
    // Entries holds the kept records and Duplicates the rest, yet size() and the per-line
    // accessors must match ParsePsContent line by line. The listing therefore restores the
    // original order from its two sides.
    ASSERT_EQ(listing->Entries->size(), want->size());
    EXPECT_EQ(listing->Duplicates.size(), lines.size() - want->size());
    ASSERT_EQ(listing->size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      const ProcessInfo p = listing->Line(i);
      EXPECT_EQ(p.Pid, lines[i].Pid) << i;
      EXPECT_EQ(p.User, lines[i].User) << i;
      // Both sides NaN counts as a match; EXPECT_EQ would fail on NaN.
      if (!std::isnan(p.MemUsagePercentage) || !std::isnan(lines[i].MemUsagePercentage)) {
        EXPECT_EQ(p.MemUsagePercentage, lines[i].MemUsagePercentage) << i;
      }
      EXPECT_EQ(p.Command, lines[i].Command) << i;
      EXPECT_EQ(p.CommandDetails, lines[i].CommandDetails) << i;
      EXPECT_EQ(p.UID, lines[i].UID) << i;
      EXPECT_EQ(p.ParentPid, lines[i].ParentPid) << i;
      EXPECT_EQ(listing->Command(i), lines[i].Command) << i;
      EXPECT_EQ(listing->Pid(i), lines[i].Pid) << i;
      EXPECT_EQ(listing->ParentPid(i), lines[i].ParentPid) << i;
    }
  }
}

// Asks ps for the same columns as kPsHeader, then finds this test process by getpid and checks its
// uid and parent. ps reports the short command name cut to 15 characters, so the expected Command
// is "linux_extract_t", while the full name still appears in CommandDetails.
TEST(ParsePsContent, RealPsListingOfThisMachine) {
  auto out = RunTool("ps", "ps -o pid,user,%mem,uid,ppid,comm,args -e");
  if (!out) GTEST_SKIP() << "ps is not installed";
  Logged l;
  std::vector<ProcessInfo> got = ParsePsContent(*out, l.log);
  EXPECT_TRUE(l.rec->Find("couldnt parse ps contents").empty());
  const ProcessInfo* self = nullptr;
  for (const ProcessInfo& p : got) {
    if (p.Pid == ::getpid()) self = &p;
  }
  ASSERT_NE(self, nullptr) << *out;
  EXPECT_EQ(self->UID, static_cast<int64_t>(::getuid()));
  EXPECT_EQ(self->ParentPid, static_cast<int64_t>(::getppid()));
  EXPECT_FALSE(self->User.empty());
  EXPECT_FALSE(std::isnan(self->MemUsagePercentage));
  EXPECT_EQ(self->Command, std::string("linux_extract_test").substr(0, 15));
  EXPECT_NE(self->CommandDetails.find("linux_extract_test"), std::string::npos);
}

// ---- Java command lines -------------------------------------------------------------------

TEST(NewPsInfo, Commands) {
  struct Case {
    std::string command;
    std::string error;  // empty: success
    features::PsInfo want;
  };
  // In the tomcat case, -cp splits at ":" into Classpath, and the words after the entry point
  // class become ProgramArgs.
  features::PsInfo tomcat;
  tomcat.Executable = "java";
  tomcat.JvmArgs.MaximalMemory = "2g";
  tomcat.CliKeywords = {{"catalina.base", "/opt/t"}};
  tomcat.Classpath = {"a.jar", "b.jar"};
  tomcat.Entrypoint = "org.Main";
  tomcat.ProgramArgs = {"start"};

  // In the heap case, -XX:InitialHeapSize and -XX:MaxHeapSize fill the same fields as -Xms and
  // -Xmx, "-server" is passed over, and -jar makes the jar path the entry point.
  features::PsInfo heap;
  heap.Executable = "/usr/lib/jvm/bin/java";
  heap.JvmArgs.InitialMemory = "256m";
  heap.JvmArgs.MaximalMemory = "1g";
  heap.Entrypoint = "/opt/app.jar";

  // In the quoted case, a later -Xms or -D of the same name replaces the earlier one, and
  // "-Da=x=y" splits at the first "=". "-D=v" gives an empty key, while "-Dnovalue" without "="
  // adds nothing. A quoted word keeps its blank and an escaped quote is unescaped.
  features::PsInfo quoted;
  quoted.Executable = "java";
  quoted.CliKeywords = {{"a", "x=y"}, {"b", "two words"}, {"c", "last"}, {"", "v"}};
  quoted.JvmArgs.InitialMemory = "512m";
  quoted.Entrypoint = "my.Main";
  quoted.ProgramArgs = {"it's", "a#b"};  // a word that begins with "#" is a comment

  features::PsInfo bare;
  bare.Executable = "java";
  bare.Entrypoint = "mod/app.Main";

  const std::vector<Case> cases = {
      {"java -Xmx2g -Dcatalina.base=/opt/t -cp a.jar:b.jar org.Main start", "", tomcat},
      {"/usr/lib/jvm/bin/java -XX:InitialHeapSize=256m -XX:MaxHeapSize=1g -server -jar "
       "/opt/app.jar",
       "", heap},
      {"java -Xms1 -Da=x=y \"-Db=two words\" -Dc=first -Dc=last -D=v -Dnovalue -Xms512m my.Main "
       "it\\'s a#b #comment",
       "", quoted},
      // A bare option name carries no size and does not stop the reading.
      {"java -XX:InitialHeapSize -XX:MaxHeapSize --module mod/app.Main", "", bare},
      {"java -jar", "command java -jar don't have an entry point", {}},
      {"java -cp", "command java -cp don't contain class paths", {}},
      {"java -Xmx1g", "command java -Xmx1g don't have an entry point", {}},
      {"javaw -jar a.jar", "command javaw -jar a.jar executable is not java", {}},
      {"/usr/bin/python3 x.py", "command /usr/bin/python3 x.py executable is not java", {}},
      {"", "got an empty command", {}},
      {"  # only a comment", "got an empty command", {}},
      {"java \"-Dx=1",
       "got an error trying to parse command: EOF found when expecting closing quote",
       {}},
      {"java -jar a.jar \\",
       "got an error trying to parse command: EOF found after escape character",
       {}},
  };
  // Comparing the JSON of both values checks every field, nested ones included, in one assertion.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Result<features::PsInfo> got = java::NewPsInfo(c.command);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(ToJSON(*got).value(), ToJSON(c.want).value());
  }
}

// With no -D, -cp or program words, those three members stay nil rather than empty, and the JSON
// shows null for them, not [] or {}.
TEST(NewPsInfo, AbsentListsAndMapsStayAbsent) {
  Result<features::PsInfo> got = java::NewPsInfo("java org.Main");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->ProgramArgs.IsNil());
  EXPECT_TRUE(got->CliKeywords.IsNil());
  EXPECT_TRUE(got->Classpath.IsNil());
  EXPECT_EQ(ToJSON(*got).value(),
            R"({"Executable":"java","JvmArgs":{"InitialMemory":"","MaximalMemory":""},)"
            R"("Entrypoint":"org.Main","CliKeywords":null,"Classpath":null,"ProgramArgs":null})");
}

// ---- systemctl ----------------------------------------------------------------------------

TEST(ParseSystemctlContent, Listings) {
  // The marker character in the first column is accepted on any line. The blank line before the
  // legend ends the units, so later.service is never read. With LOAD exactly "loaded", ACTIVE
  // "active" maps to Active, and "failed" or "inactive" to Stopped. Any other LOAD value,
  // including "Loaded" or "not-found", leaves the state empty. A line without a description is
  // skipped.
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::pair<std::string, std::string>> want;  // name, state
  };
  const std::string header = "  UNIT                 LOAD   ACTIVE SUB     DESCRIPTION\n";
  const std::vector<Case> cases = {
      {"two-space lines and a later marker line share the marker column",
       header + "  apache2.service      loaded active running The Apache HTTP Server\n"
                "\u25CF mysql.service        loaded failed  failed  MySQL Server\n"
                "  cron.service         loaded inactive dead  Regular background processing\n"
                "  ghost.service        not-found inactive dead ghost.service\n"
                "\n"
                "LOAD   = Reflects whether the unit definition was properly loaded.\n"
                "  later.service        loaded active running After the legend\n",
       {{"apache2.service", "Active"},
        {"mysql.service", "Stopped"},
        {"cron.service", "Stopped"},
        {"ghost.service", ""}}},
      {"first data line with the marker",
       header + "\u25CF a.service loaded active running A\n  b.service loaded active exited B\n",
       {{"a.service", "Active"}, {"b.service", "Active"}}},
      {"no marker column",
       "UNIT LOAD ACTIVE SUB DESCRIPTION\nx.service loaded active running X server\n",
       {{"x.service", "Active"}}},
      {"short lines are skipped",
       header + "  short.service loaded active running\n  ok.service loaded active running Ok\n",
       {{"ok.service", "Active"}}},
      {"load state must be exactly loaded",
       header + "  m.mount Loaded active mounted M\n",
       {{"m.mount", ""}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ServiceInfo> got = ParseSystemctlContent(c.content, applogger::Discard());
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ServiceName, c.want[i].first);
      EXPECT_EQ(got[i].State.String(), c.want[i].second);
      // The listing fills only name and state, so Pid stays 0 and Path stays empty.
      EXPECT_EQ(got[i].Pid, 0);
      EXPECT_TRUE(got[i].Path.empty());
    }
  }
}

// Each service parsed is logged once under the message "service", with "serviceInfo" as the first
// key.
TEST(ParseServiceInfo, LogsEachServiceAtDebugLevel) {
  Logged l;
  Artifact art =
      Parse(parseServiceInfo,
            "  UNIT LOAD ACTIVE SUB DESCRIPTION\n  ssh.service loaded active running SSH\n", l.log);
  EXPECT_TRUE(art.ParseError.IsNil());
  ASSERT_NE(art.Parsed.Get<features::ServiceCollection>(), nullptr);
  EXPECT_EQ(art.Parsed.Get<features::ServiceCollection>()->size(), 1u);
  auto recs = l.rec->Find("service");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].pairs[0], "serviceInfo");
}

// ---- lsof ---------------------------------------------------------------------------------

TEST(ParseLsOfContent, FieldsCountedFromTheEnd) {
  // A line is split on blanks into at most eleven parts, the last keeping the rest. With n parts,
  // Command is part 0, User is part n-7, FileType is part n-5, and FilePath is the last part. A
  // nine-part line gives parts 2, 4 and 8. For "/tmp/a b c d", the twelve words become eleven
  // parts ending in "c d", so User is part 4 ("REG") and FileType is part 6 ("10").
  struct Case {
    std::string name;
    std::string line;
    OpenFileInfo want;
  };
  const std::vector<Case> cases = {
      {"title line",
       "COMMAND     PID USER   FD   TYPE DEVICE  SIZE/OFF     NODE NAME",
       {"COMMAND", "USER", "TYPE", "NAME"}},
      {"title line with thread columns",
       "COMMAND PID TID TASKCMD USER FD TYPE DEVICE SIZE/OFF NODE NAME",
       {"COMMAND", "USER", "TYPE", "NAME"}},
      {"plain line", "sshd 812 root cwd DIR 254,0 4096 2 /", {"sshd", "root", "DIR", "/"}},
      {"thread line",
       "java 900 901 GC root mem REG 8,1 1024 77 /usr/lib/x.so",
       {"java", "root", "REG", "/usr/lib/x.so"}},
      {"exactly seven parts", "a b c d e f g", {"a", "a", "c", "g"}},
      {"a name with blanks shifts the fields",
       "cmd 1 user 4u REG 8,1 10 99 /tmp/my file",
       {"cmd", "4u", "8,1", "file"}},
      {"eleven or more words end in the last part",
       "cmd 1 user 4u REG 8,1 10 99 /tmp/a b c d",
       {"cmd", "REG", "10", "c d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OpenFileInfo> got = ParseLsOfContent(c.line + "\n", applogger::Discard());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Command, c.want.Command);
    EXPECT_EQ(got[0].User, c.want.User);
    EXPECT_EQ(got[0].FileType, c.want.FileType);
    EXPECT_EQ(got[0].FilePath, c.want.FilePath);
  }
}

// Lines under seven parts, the empty line included, are warned about with their text and left out.
TEST(ParseLsOfContent, ShortLinesAreWarnedAndSkipped) {
  Logged l;
  std::vector<OpenFileInfo> got =
      ParseLsOfContent("a b c d e f\n\nsshd 812 root cwd DIR 254,0 4096 2 /\n", l.log);
  EXPECT_EQ(got.size(), 1u);
  auto recs = l.rec->Find("invalid number of parts in lsof line");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].pairs, (std::vector<std::string>{"line", "a b c d e f"}));
  EXPECT_EQ(recs[1].pairs, (std::vector<std::string>{"line", ""}));
}

// Every line, the title included, has seven or more parts, so one entry per newline is expected,
// with the title line first.
TEST(ParseLsOfContent, RealLsofOfThisMachine) {
  auto out = RunTool("lsof", "lsof /dev/ / 2>/dev/null");
  if (!out) GTEST_SKIP() << "lsof is not installed";
  Logged l;
  std::vector<OpenFileInfo> got = ParseLsOfContent(*out, l.log);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].Command, "COMMAND");
  EXPECT_EQ(got[0].User, "USER");
  EXPECT_EQ(got[0].FileType, "TYPE");
  EXPECT_EQ(got[0].FilePath, "NAME");
  size_t lines = 0;
  for (char ch : *out) lines += ch == '\n';
  EXPECT_EQ(got.size(), lines) << "every line of the listing has its columns";
}

// ---- found paths --------------------------------------------------------------------------

TEST(ParseFoundPaths, EveryLineUnchanged) {
  // A trailing "\r" is dropped, while a blank line, surrounding spaces and a final line without a
  // newline are all kept. Empty content yields an empty JSON array, not null.
  Artifact art = Parse(parseFoundPaths, "/opt/a\r\n\n /opt/b c \n/last");
  const auto* got = art.Parsed.Get<features::FoundPathsCollection>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::vector<std::string>(got->begin(), got->end()),
            (std::vector<std::string>{"/opt/a", "", " /opt/b c ", "/last"}));
  EXPECT_EQ(ParsedToJSON(art).value(), R"(["/opt/a",""," /opt/b c ","/last"])");
  EXPECT_EQ(ParsedToJSON(Parse(parseFoundPaths, "")).value(), "[]");
}

// ---- top and uptime -----------------------------------------------------------------------

TEST(ParseTop, IdleTime) {
  // The idle share is the number written before "id" on the first line whose text before its first
  // ":" contains "cpu", in any case. "100 id" after a comma and ".5 id" are both read. "98.5%id"
  // is not matched, and "cpu" that appears only after the colon does not select the line. An
  // overflowing number reports the conversion error in full.
  struct Case {
    std::string name;
    std::string content;
    double want;
    std::string error;
  };
  const std::string head =
      "top - 04:28:35 up 25 min,  0 user,  load average: 12.46, 11.29, 7.77\n"
      "Tasks: 196 total,  10 running, 185 sleeping,   0 stopped,   1 zombie\n";
  const std::vector<Case> cases = {
      {"measured form", head + "%Cpu(s):  3.7 us,  7.4 sy,  0.0 ni, 88.9 id,  0.0 wa,  0.0 hi\n",
       88.9, ""},
      {"documented form", "%Cpu(s): 1.0 us, 0.5 sy, 0.0 ni, 98.5 id, 0.0 wa\n", 98.5, ""},
      {"integer and dot-only forms", "cpu: 1 us,100 id\n", 100, ""},
      {"section name in any case", "Tasks: 1\nCPU states: 2.0 us, .5 id\n", 0.5, ""},
      {"old form with the percent sign", "Cpu(s):  1.0%us,  0.5%sy, 98.5%id\n", 0,
       "cpu idle time not found"},
      {"no processor line", head, 0, "top command section \"cpu\" not found"},
      {"cpu only after the first colon", "Mem: cpu 9 id\n", 0,
       "top command section \"cpu\" not found"},
      {"empty", "", 0, "top command section \"cpu\" not found"},
      {"overflowing number", "%Cpu(s): 1 us, 1" + std::string(400, '0') + " id\n", 0,
       "failed parsing cpu idle time: strconv.ParseFloat: parsing \"1" + std::string(400, '0') +
           "\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Artifact art = Parse(parseTop, c.content);
    if (!c.error.empty()) {
      EXPECT_EQ(art.ParseError.Message(), c.error);
      EXPECT_FALSE(art.Parsed.HasValue());
      continue;
    }
    ASSERT_TRUE(art.ParseError.IsNil()) << art.ParseError.Message();
    const Top* top = art.Parsed.Get<Top>();
    ASSERT_NE(top, nullptr);
    EXPECT_DOUBLE_EQ(top->IdleTimePercentage, c.want);
  }
  // The JSON field name is IdleTimePercentage.
  EXPECT_EQ(ParsedToJSON(Parse(parseTop, "%Cpu(s): 88.9 us, 11.5 id\n")).value(),
            R"({"IdleTimePercentage":11.5})");
}

// The first six lines of one batch run of top contain the processor summary, and a real idle share
// must fall between 0 and 100.
TEST(ParseTop, RealTopOfThisMachine) {
  auto out = RunTool("top", "top -n 1 -b | head -6");
  if (!out) GTEST_SKIP() << "top is not installed";
  Artifact art = Parse(parseTop, *out);
  ASSERT_TRUE(art.ParseError.IsNil()) << art.ParseError.Message() << "\n" << *out;
  const Top* top = art.Parsed.Get<Top>();
  ASSERT_NE(top, nullptr);
  EXPECT_GE(top->IdleTimePercentage, 0);
  EXPECT_LE(top->IdleTimePercentage, 100);
}

// The content must hold exactly two blank-separated fields, and the first is taken. Leading,
// trailing and repeated blanks are allowed, but one or three fields are refused. A first field
// that does not convert is quoted in the error along with the conversion message.
TEST(ParseUpTime, Values) {
  struct Case {
    std::string content;
    double want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"12345.67 54321.00", 12345.67, ""},
      {"12345.67 54321.00\n", 12345.67, ""},
      {"  7 8  ", 7, ""},
      {"12345.67", 0, "invalid /proc/uptime format"},
      {"1 2 3", 0, "invalid /proc/uptime format"},
      {"", 0, "invalid /proc/uptime format"},
      {"abc 1", 0,
       "falied to convert uptime: abc, error: strconv.ParseFloat: parsing \"abc\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Artifact art = Parse(parseUpTime, c.content);
    if (!c.error.empty()) {
      EXPECT_EQ(art.ParseError.Message(), c.error);
      EXPECT_FALSE(art.Parsed.HasValue());
      continue;
    }
    ASSERT_TRUE(art.ParseError.IsNil()) << art.ParseError.Message();
    ASSERT_NE(art.Parsed.Get<double>(), nullptr);
    EXPECT_DOUBLE_EQ(*art.Parsed.Get<double>(), c.want);
  }
}

// Real uptime is above zero. The second check shows the parsed value serialises as a bare number.
TEST(ParseUpTime, RealUptimeOfThisMachine) {
  std::ifstream f("/proc/uptime");
  if (!f) GTEST_SKIP() << "no /proc/uptime";
  std::stringstream ss;
  ss << f.rdbuf();
  Artifact art = Parse(parseUpTime, ss.str());
  ASSERT_TRUE(art.ParseError.IsNil()) << art.ParseError.Message();
  EXPECT_GT(*art.Parsed.Get<double>(), 0);
  EXPECT_EQ(ParsedToJSON(Parse(parseUpTime, "12.5 3")).value(), "12.5");
}

// ---- through the archive reader -----------------------------------------------------------

// One malformed file spoils only its own artifact; every other artifact parses and shows.
TEST(ProcessAndSystemParsers, MalformedFileSetsOnlyItsOwnParseError) {
  // The top file uses the old "%id" form, which parseTop cannot read, while every other file is
  // well formed.
  std::string data = testing::BuildTar(
      {
          {"./commands/ps", std::string(kPsHeader) + "  1 root 0.0 0 0 init /sbin/init\n"},
          {"./commands/ps.exitcode", "0\n"},
          {"./commands/systemctl",
           "  UNIT LOAD ACTIVE SUB DESCRIPTION\n  a.service loaded active running A\n"},
          {"./commands/lsof", "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n"},
          {"./commands/lsof.exitcode", "1\n"},  // output kept despite the failure
          {"./commands/top", "top - 10:00:00 up 1 day\nCpu(s): 98.5%id\n"},  // malformed
          {"./files/proc/uptime", "100.25 300.00\n"},
          {"./found_paths", "/opt/x\n"},
          {"./files/etc/os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\n"},
          {"./commands/dpkg", "Desired=Unknown\nii  bash  5.2.15-2  amd64  GNU shell\n"},
          {"./commands/rpm.delimited", "(none)|bash|5.1|/usr/bin|1600000000|bash.src.rpm|\n"},
          {"./commands/sestatus", "SELinux status:                 disabled\n"},
          {"./aws/instance_identity_document.json", "{\"region\":\"eu-west-1\"}\n"},
      },
      true);
  Result<ArtifactsCollection> c = ReadTarFromReader(data, applogger::Discard());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // Each of these types must appear exactly once in the collection and have an entry in
  // ParsersByType.
  const std::vector<InputType> mine = {features::kLDTProcessList,
                                       features::kLDTServiceList,
                                       features::kLDTLsOf,
                                       features::kLDTTop,
                                       features::kLDTUpTime,
                                       features::kLDTFoundPaths,
                                       features::kLDTOSRelease,
                                       features::kLDTDpkgList,
                                       features::kLDTRPM,
                                       features::kLDTSeStatus,
                                       features::kLDTAWSInstanceIdentityDocument};
  for (const InputType& type : mine) {
    SCOPED_TRACE(type.String());
    auto it = c->find(type);
    ASSERT_NE(it, c->end());
    ASSERT_EQ(it->second.size(), 1u);
    Artifact& art = *it->second[0];
    auto parser = ParsersByType().find(type);
    ASSERT_NE(parser, ParsersByType().end());
    // The parser receives the content separately from the artifact; here it gets a copy of the
    // artifact's own bytes.
    std::string content(art.Content.begin(), art.Content.end());
    parser->second(applogger::Discard(), art, content);
    Result<std::string> json = ParsedToJSON(art);
    ASSERT_TRUE(json.has_value()) << json.error().Message();
    // The failed top artifact keeps its error and no value, so its JSON is "null". Each other type
    // must parse without error and give a non-null value.
    if (type == features::kLDTTop) {
      EXPECT_EQ(art.ParseError.Message(), "cpu idle time not found");
      EXPECT_EQ(*json, "null");
    } else {
      EXPECT_TRUE(art.ParseError.IsNil()) << art.ParseError.Message();
      EXPECT_NE(*json, "null");
    }
  }
}

}  // namespace
}  // namespace kavet::artifacts
