/*
 * Tests the system-artifact parsers by running each one through Parse and reading the typed result
 * from art.Parsed, and in places its JSON from ParsedToJSON. Every case expects ParseError to stay
 * nil, because these parsers skip lines that do not fit and log documents that do not decode. The
 * Real tests compare against the running machine and skip when the file or tool is absent. Under
 * CI=true, RunTool also fails the test when a tool is missing.
 */
#include "featureextractors/bash/artifacts/system.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "featureextractors/bash/artifacts/testing/parsers_testutil.h"
#include "fitassessment/features/types.h"

namespace kavet::artifacts {
namespace {

using features::ApplicationCollection;
using features::SEStatusInfo;
using testing::Logged;
using testing::Parse;
using testing::RunTool;

// The input shows the rules: a line without '=' is dropped, a leading '#' stays part of the key,
// and spaces and a trailing CR around key and value are trimmed. Quotes are stripped from both
// sides, layer by layer, so '"KEY"' gives KEY, and a repeated key keeps its last value.
TEST(ParseOSRelease, Assignments) {
  Artifact art = Parse(parseOSRelease,
                       "NAME=\"Debian GNU/Linux\"\n"
                       "VERSION_CODENAME='bookworm'\n"
                       "no assignment here\n"
                       "#COMMENTED=1\n"
                       "  ID = debian \r\n"
                       "ID=ubuntu\n"
                       "HOME_URL=\"https://www.velmora.example/?a=b\"\n"
                       "'\"KEY\"'=\"'mixed'\"\n"
                       "EMPTY=\n");
  EXPECT_TRUE(art.ParseError.IsNil());
  const OSInfo* info = art.Parsed.Get<OSInfo>();
  ASSERT_NE(info, nullptr);
  const std::map<std::string, std::string> want = {
      {"NAME", "Debian GNU/Linux"},
      {"VERSION_CODENAME", "bookworm"},
      {"#COMMENTED", "1"},
      {"ID", "ubuntu"},  // the last of a repeated key
      {"HOME_URL", "https://www.velmora.example/?a=b"},
      {"KEY", "mixed"},
      {"EMPTY", ""},
  };
  using Plain = std::map<std::string, std::string>;
  EXPECT_EQ(static_cast<const Plain&>(*info), want);
  // An empty input still stores an empty map, so its JSON is {} rather than null.
  EXPECT_EQ(ParsedToJSON(Parse(parseOSRelease, "")).value(), "{}");
  EXPECT_EQ(ParsedToJSON(Parse(parseOSRelease, "ID=x\n")).value(), R"({"ID":"x"})");
}

TEST(ParseOSRelease, RealOSReleaseOfThisMachine) {
  std::ifstream f("/etc/os-release");
  if (!f) GTEST_SKIP() << "no /etc/os-release";
  std::stringstream ss;
  ss << f.rdbuf();
  Artifact art = Parse(parseOSRelease, ss.str());
  const OSInfo* info = art.Parsed.Get<OSInfo>();
  ASSERT_NE(info, nullptr);
  // The shell's own reading of the file agrees for the keys the extractors use.
  for (const char* key : {"NAME", "ID", "PRETTY_NAME"}) {
    SCOPED_TRACE(key);
    // The shell sources the file and prints the variable with printf %s, which adds no line feed,
    // so its output can equal the parsed value exactly.
    auto sh = RunTool("sh", std::string(". /etc/os-release && printf %s \"$") + key + "\"");
    ASSERT_TRUE(sh.has_value());
    auto it = info->find(key);
    ASSERT_NE(it, info->end());
    EXPECT_EQ(it->second, *sh);
  }
}

// The title lines dpkg -l prints before its rows; none of them yields a package.
constexpr std::string_view kDpkgHeader =
    "Desired=Unknown/Install/Remove/Purge/Hold\n"
    "| Status=Not/Inst/Conf-files/Unpacked/halF-conf/Half-inst/trig-aWait/Trig-pend\n"
    "|/ Err?=(none)/Reinst-required (Status,Err: uppercase=bad)\n"
    "||/ Name           Version      Architecture Description\n"
    "+++-==============-============-============-=================================\n";

// Only rows with status ii are kept, in input order. The rc and iU rows are dropped without a log
// record, while a row with fewer than five fields is logged and dropped.
TEST(ParseDpkg, OnlyInstalledPackages) {
  Logged l;
  Artifact art = Parse(parseDpkg,
                       std::string(kDpkgHeader) +
                           "ii  adduser        3.134        all          add and remove users\n"
                           "rc  oldpkg         1.0-1        amd64        removed, config kept\n"
                           "ii  libc6:amd64    2.36-9       amd64        GNU C Library\r\n"
                           "ii  short 1.0 all\n"
                           "iU  unpacked       2.0          amd64        not configured\n",
                       l.log);
  EXPECT_TRUE(art.ParseError.IsNil());
  const auto* apps = art.Parsed.Get<ApplicationCollection>();
  ASSERT_NE(apps, nullptr);
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ((*apps)[0].ApplicationName, "adduser");
  EXPECT_EQ((*apps)[0].Version, "3.134");
  // A dpkg listing gives neither an install time nor a vendor, so both keep their zero values.
  EXPECT_TRUE((*apps)[0].InstallTime.IsZero());
  EXPECT_TRUE((*apps)[0].Vendor.empty());
  EXPECT_EQ((*apps)[1].ApplicationName, "libc6:amd64");
  EXPECT_EQ((*apps)[1].Version, "2.36-9");

  // The title lines with fewer than five fields and the short package line are logged; the
  // first line is skipped unread and the "||/" title line has five fields.
  auto skipped = l.rec->Find("Skipping line in dpkg file");
  // Each record's pairs alternate key and value: line, the text without its line feed, fields,
  // then the count. The Status line splits into '|' and one word, hence 2.
  ASSERT_EQ(skipped.size(), 4u);
  EXPECT_EQ(skipped[0].pairs,
            (std::vector<std::string>{"line",
                                      "| Status=Not/Inst/Conf-files/Unpacked/halF-conf/"
                                      "Half-inst/trig-aWait/Trig-pend",
                                      "fields", "2"}));
  EXPECT_EQ(skipped[1].pairs[3], "4") << "the Err?= title line";
  EXPECT_EQ(skipped[2].pairs[3], "1") << "the +++ ruler";
  EXPECT_EQ(skipped[3].pairs[1], "ii  short 1.0 all");
  EXPECT_EQ(skipped[3].pairs[3], "4");

  EXPECT_EQ(ParsedToJSON(Parse(parseDpkg, "")).value(), "[]");
}

// COLUMNS=200 widens the listing so that names and versions are not cut to the terminal width.
TEST(ParseDpkg, RealDpkgListOfThisMachine) {
  auto out = RunTool("dpkg", "COLUMNS=200 dpkg -l");
  if (!out) GTEST_SKIP() << "dpkg is not installed";
  // grep -c prints its count followed by a line feed, which is why the size is compared with a
  // trailing \n.
  auto installed =
      RunTool("dpkg-query", "dpkg-query -W -f='${db:Status-Abbrev}\\n' | grep -c '^ii'");
  auto version = RunTool("dpkg-query", "dpkg-query -W -f='${Version}' dpkg");
  ASSERT_TRUE(installed && version);
  Artifact art = Parse(parseDpkg, *out);
  const auto* apps = art.Parsed.Get<ApplicationCollection>();
  ASSERT_NE(apps, nullptr);
  EXPECT_EQ(std::to_string(apps->size()) + "\n", *installed);
  bool found = false;
  for (const auto& a : *apps) {
    if (a.ApplicationName == "dpkg") {
      found = true;
      EXPECT_EQ(a.Version, *version);
    }
  }
  EXPECT_TRUE(found);
}

// A row is vendor|name|version|path|install time|source. A row of four parts is dropped, but a
// five-part row without the trailing '|' is kept. (none) gives an empty vendor and path and a zero
// time; an empty or non-numeric time gives a zero time, and -1 is kept as -1 seconds.
TEST(ParseRPM, DelimitedLines) {
  Artifact art = Parse(parseRPM,
                       "Velmora Inc.|bash|5.1.8|/usr/bin|1600000000|bash-5.1.8.src.rpm|\n"
                       "(none)|gpg-pubkey|fd431d51|(none)|(none)|(none)|\n"
                       "a|b|c|d\n"
                       "v|n|1|/p||\n"
                       "v|n2|2|/p|soon|x|\n"
                       "v|n3|3|/p|-1\n");
  EXPECT_TRUE(art.ParseError.IsNil());
  const auto* apps = art.Parsed.Get<ApplicationCollection>();
  ASSERT_NE(apps, nullptr);
  ASSERT_EQ(apps->size(), 5u) << "the four-part line is skipped";
  const auto& bash = (*apps)[0];
  EXPECT_EQ(bash.Vendor, "Velmora Inc.");
  EXPECT_EQ(bash.ApplicationName, "bash");
  EXPECT_EQ(bash.Version, "5.1.8");
  EXPECT_EQ(bash.Path, "/usr/bin");
  EXPECT_EQ(bash.InstallTime.Unix(), 1600000000);
  // Comparing with the local offset at the same instant holds under any TZ setting, including
  // zones whose offset changes over the year.
  EXPECT_EQ(bash.InstallTime.OffsetSeconds(), Time::FromUnix(1600000000).Local().OffsetSeconds())
      << "shown in the local zone";
  const auto& key = (*apps)[1];
  EXPECT_TRUE(key.Vendor.empty());
  EXPECT_TRUE(key.Path.empty());
  EXPECT_TRUE(key.InstallTime.IsZero());
  EXPECT_TRUE((*apps)[2].InstallTime.IsZero()) << "empty time";
  EXPECT_TRUE((*apps)[3].InstallTime.IsZero()) << "time that is no number";
  EXPECT_EQ((*apps)[4].InstallTime.Unix(), -1);
}

// A line counts only when it begins with its prefix, and the text after the colon is trimmed of
// spaces and CR. Enabled needs that text to be exactly enabled, while any mode text is kept, so
// mode a followed by mode b gives b.
TEST(ParseSeStatus, Reports) {
  struct Case {
    std::string name;
    std::string content;
    bool enabled;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {"enforcing",
       "SELinux status:                 enabled\n"
       "SELinuxfs mount:                /sys/fs/selinux\n"
       "Current mode:                   enforcing\n"
       "Mode from config file:          enforcing\n",
       true, "enforcing"},
      {"disabled without mode", "SELinux status:                 disabled\n", false, ""},
      {"last line without line feed", "SELinux status: enabled\nCurrent mode: permissive", true,
       "permissive"},
      {"CRLF", "SELinux status: enabled\r\nCurrent mode: permissive\r\n", true, "permissive"},
      {"not exactly enabled", "SELinux status: enabledX\n", false, ""},
      {"a later line overwrites", "Current mode: a\nCurrent mode: b\n", false, "b"},
      {"prefix must start the line", "  SELinux status: enabled\n", false, ""},
      {"empty", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Artifact art = Parse(parseSeStatus, c.content);
    EXPECT_TRUE(art.ParseError.IsNil());
    const SEStatusInfo* info = art.Parsed.Get<SEStatusInfo>();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Enabled, c.enabled);
    EXPECT_EQ(info->Mode.String(), c.mode);
  }
  EXPECT_EQ(ParsedToJSON(Parse(parseSeStatus, "SELinux status: enabled\nCurrent mode: enforcing"))
                .value(),
            R"({"Enabled":true,"Mode":"enforcing"})");
}

// The document decodes as one JSON object: at every depth a repeated key keeps its last value,
// keys come out sorted, and numbers pass through 64-bit floats, so 1e2 prints as 100 and
// 12345678901234567890 as 12345678901234567000. A non-object top level or truncated text logs an
// error and leaves an empty map. A literal null gives null without a log.
TEST(ParseAWSInstanceIdentityDocument, Documents) {
  struct Case {
    std::string name;
    std::string content;
    std::string json;   // the parsed value as shown
    std::string error;  // the logged error, empty when none
  };
  const std::vector<Case> cases = {
      {"document",
       "{\n  \"accountId\" : \"123456789012\",\n  \"region\" : \"eu-west-1\",\n"
       "  \"billingProducts\" : null,\n  \"n\" : 1.0,\n  \"big\" : 12345678901234567890,\n"
       "  \"nested\" : {\"b\": [1e2, true], \"a\": 2, \"a\": 3},\n  \"region\" : "
       "\"eu-west-2\"\n}\n",
       R"({"accountId":"123456789012","big":12345678901234567000,"billingProducts":null,)"
       R"("n":1,"nested":{"a":3,"b":[100,true]},"region":"eu-west-2"})",
       ""},
      {"not an object", "[1, 2]", "{}",
       "json: cannot unmarshal array into Go value of type "
       "artifacts.AWSInstanceIdentityDocumentDataCollection"},
      {"text", "\"x\"", "{}",
       "json: cannot unmarshal string into Go value of type "
       "artifacts.AWSInstanceIdentityDocumentDataCollection"},
      {"broken", "{\"region\": ", "{}", "unexpected end of JSON input"},
      {"empty", "", "{}", "unexpected end of JSON input"},
      {"null", "null", "null", ""},
      {"number out of range", R"({"a":"x","b":1e400})", R"({"a":"x","b":null})",
       "json: cannot unmarshal number 1e400 into Go value of type float64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Logged l;
    Artifact art = Parse(parseAWSInstanceIdentityDocument, c.content, l.log);
    EXPECT_TRUE(art.ParseError.IsNil());
    ASSERT_NE(art.Parsed.Get<AWSInstanceIdentityDocumentDataCollection>(), nullptr);
    EXPECT_EQ(ParsedToJSON(art).value(), c.json);
    auto recs = l.rec->Find("failed to unmarshal AWS Instance Identity Document json");
    if (c.error.empty()) {
      EXPECT_TRUE(recs.empty());
    } else {
      ASSERT_EQ(recs.size(), 1u);
      // Recorder appends the error as the last pair, as error= followed by the message.
      EXPECT_EQ(recs[0].pairs.back(), "error=" + c.error);
    }
  }
  // Called directly, the content parser gives JsonValue members whose kind and text can be checked
  // without any JSON output.
  auto doc =
      parseAWSInstanceIdentityDocumentContent(R"({"region":"eu-west-1"})", applogger::Discard());
  ASSERT_EQ(doc.count("region"), 1u);
  EXPECT_EQ(doc["region"].Kind(), JsonKind::kString);
  EXPECT_EQ(doc["region"].Text(), "eu-west-1");
}

}  // namespace
}  // namespace kavet::artifacts
