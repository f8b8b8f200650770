/*
 * Checks git blob hashing and placeholder injection, checks that the embedded Linux scripts equal
 * their files in the source tree, and drives ParseScriptOutput through a table of outputs. Parse
 * builds a fresh context whose logger also feeds a CapturingMirror, so each case gets back both
 * the statistics and the messages logged while parsing.
 */
#include "scripts/scripts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "logging/applogger/applogger.h"
#include "testing/files.h"

namespace kavet::scripts {
namespace {

using namespace std::chrono_literals;

TEST(GitHashTest, ObjectHashIsGitsBlobName) {
  // Checked with `printf abc | git hash-object --stdin` and for the empty blob.
  EXPECT_EQ(gitObjectHash("abc"), "f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f");
  EXPECT_EQ(gitObjectHash(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  // The std::string length constructor keeps the embedded NUL, and the NUL and CR LF bytes are
  // hashed as they are.
  EXPECT_EQ(gitObjectHash(std::string("a\0b\r\n", 5)), "e74f4f4102fcf9e3d9ce6ce7f35f2199eae0da83");
}

// In the two-mark case, both occurrences receive the hash of the whole original text, not of a
// partly replaced one.
TEST(GitHashTest, InjectReplacesEveryPlaceholderWithTheHashOfTheOriginal) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"no mark here\n", "no mark here\n"},
      {"", ""},
      {"V=SCRIPT_GIT_HASH_PLACEHOLDER\n",
       "V=" + gitObjectHash("V=SCRIPT_GIT_HASH_PLACEHOLDER\n") + "\n"},
      {"SCRIPT_GIT_HASH_PLACEHOLDER SCRIPT_GIT_HASH_PLACEHOLDER",
       gitObjectHash("SCRIPT_GIT_HASH_PLACEHOLDER SCRIPT_GIT_HASH_PLACEHOLDER") + " " +
           gitObjectHash("SCRIPT_GIT_HASH_PLACEHOLDER SCRIPT_GIT_HASH_PLACEHOLDER")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(injectGitHash(c.text), c.want) << c.text;
  }
}

// The search restarts one character past each hit, so overlapping occurrences are counted too.
size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(EmbeddedScriptsTest, BytesMatchTheSourceTreeAndCarryTheirHash) {
  struct Case {
    std::string file;
    std::string_view raw;
    std::string injected;
  } cases[] = {
      {"linux/collect.sh", RawLinuxCollectScript(), LinuxCollectScript()},
      {"linux/collect_perf.sh", RawLinuxCollectPerformanceScript(),
       LinuxCollectPerformanceScript()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The file is read from the source tree when the test runs, so an embedding built from an
    // older copy fails the comparison below.
    const std::filesystem::path file = std::filesystem::path(KAVET_SOURCE_DIR) / "src/scripts" / c.file;
    std::string source = testtools::ReadAll(file.string());
    ASSERT_FALSE(source.empty());
    // With EXPECT_TRUE, a mismatch reports only the message, not both script texts.
    EXPECT_TRUE(c.raw == source) << "embedded bytes differ from the source file";
    EXPECT_EQ(Count(c.raw, kScriptGitHashPlaceholder), 1u);
    EXPECT_EQ(Count(c.injected, kScriptGitHashPlaceholder), 0u);
    const std::string hash = gitObjectHash(c.raw);
    // In the Linux scripts the placeholder sits in a double-quoted assignment ending its line, and
    // after injection exactly one such assignment holds the hash.
    EXPECT_EQ(Count(c.injected, "SCRIPT_GIT_HASH=\"" + hash + "\"\n"), 1u);
    // One 27-character placeholder becomes a 40-digit hash, so the injected text is 13 bytes
    // longer than the raw one.
    EXPECT_EQ(c.injected.size(), c.raw.size() - kScriptGitHashPlaceholder.size() + hash.size());
    // No carriage return may sneak in: bash would take it as part of the commands.
    EXPECT_EQ(c.raw.find('\r'), std::string_view::npos);
  }
}

// Keeps what the parser logs.
class CapturingMirror : public applogger::Mirror {
 public:
  // error stays empty for records that came through Log rather than LogError.
  struct Record {
    std::string message;
    std::string error;
    std::map<std::string, std::string> pairs;
  };
  // The level argument is dropped; only the message and key/value pairs are kept.
  void Log(int, const std::string& message, std::span<const applogger::Value> kv) override {
    records.push_back({message, "", Pairs(kv)});
  }
  void LogError(const Error& err, const std::string& message,
                std::span<const applogger::Value> kv) override {
    records.push_back({message, err.Message(), Pairs(kv)});
  }
  Status Close() override { return {}; }
  std::vector<Record> records;

 private:
  static std::map<std::string, std::string> Pairs(std::span<const applogger::Value> kv) {
    std::map<std::string, std::string> out;
    // Keys and values alternate. An odd trailing key is dropped, and a repeated key keeps its last
    // value.
    for (size_t i = 0; i + 1 < kv.size(); i += 2) out[kv[i].Text()] = kv[i + 1].Text();
    return out;
  }
};

struct Parsed {
  Statistics stats;
  std::vector<CapturingMirror::Record> logs;
};

// The mirror is attached through WithCloudLogger on a new logger, and its records are copied out
// after parsing.
Parsed Parse(std::string_view output) {
  auto mirror = std::make_shared<CapturingMirror>();
  const applogger::Option opts[] = {applogger::WithCloudLogger(mirror)};
  Context ctx = applogger::NewContext(Context(), applogger::New(filelogger::Handle(), "", {}, opts));
  Statistics s = ParseScriptOutput(ctx, output);
  return {s, mirror->records};
}

// The wanted Statistics read {Duration, CPUUsage, PeakMemory, PeakMemoryStage}. Memory is divided
// by 1024, so 4096 expects 4 and 1536 expects 1.5. Each logged message carries the
// "ParseScriptOutput: " prefix from the parser's WithName.
TEST(ParseScriptOutputTest, Table) {
  struct Case {
    const char* name;
    std::string output;
    Statistics want;
    std::vector<std::string> logged;  // messages, in order
  } cases[] = {
      {"no statistics lines", "hello\nCollected info saved to: x\n", {}, {}},
      {"empty output", "", {}, {}},
      {"duration from first to last, CPU of the last line",
       "ScriptStats: 2024-01-01 10:00:00,start,0,1024\n"
       "ScriptStats: 2024-01-01 10:00:42,commands,3,4096\n",
       {42s, 3, 4, "commands"},
       {}},
      {"equal peaks keep the earlier stage",
       "ScriptStats: 2024-01-01 10:00:00,start,1,2048\n"
       "ScriptStats: 2024-01-01 10:00:01,file_dumps,2,2048\n"
       "ScriptStats: 2024-01-01 10:00:02,commands,5,1024",
       {2s, 5, 2, "start"},
       {}},
      {"three fields are logged and ignored",
       "ScriptStats: 2024-01-01 10:00:00,start,0,1024\n"
       "ScriptStats: 2024-01-01 10:00:09,commands,7\n",
       {0s, 0, 1, "start"},
       {"ParseScriptOutput: unexpected number of fields"}},
      {"leading blanks: not a statistics line, no log",
       "  ScriptStats: 2024-01-01 10:00:00,start,0,1024\n", {}, {}},
      {"too short to count", "ScriptStats", {}, {}},
      {"carriage returns are trimmed from the memory field",
       "ScriptStats: 2024-01-01 10:00:00,start,1,1024\r\n"
       "ScriptStats: 2024-01-01 10:00:05,pack_data,2,3072\r\n",
       {5s, 2, 3, "pack_data"},
       {}},
      {"CPU not a number changes neither CPU nor memory",
       "ScriptStats: 2024-01-01 10:00:00,start,1,1024\n"
       "ScriptStats: 2024-01-01 10:00:10,commands,x,9999\n",
       {10s, 1, 1, "start"},
       {"ParseScriptOutput: parsing CPU usage"}},
      {"memory not a number still updates duration and CPU",
       "ScriptStats: 2024-01-01 10:00:00,start,1,1024\n"
       "ScriptStats: 2024-01-01 10:00:03,commands,4,lots\n",
       {3s, 4, 1, "start"},
       {"ParseScriptOutput: parsing memory usage"}},
      {"an unreadable first time waits for the next line to start",
       "ScriptStats: yesterday,start,9,9999\n"
       "ScriptStats: 2024-01-01 10:00:00,file_dumps,1,1024\n"
       "ScriptStats: 2024-01-01 10:01:00,commands,2,512\n",
       {60s, 2, 1, "file_dumps"},
       {"ParseScriptOutput: parsing start time"}},
      {"an unreadable later time skips only that line",
       "ScriptStats: 2024-01-01 10:00:00,start,1,1024\n"
       "ScriptStats: 2024-01-01 10:0:07,commands,8,8192\n",
       {0s, 1, 1, "start"},
       {"ParseScriptOutput: parsing start time"}},
      {"the stage keeps its blanks; numbers are trimmed",
       "ScriptStats:  2024-01-01 10:00:00 , my stage , 2.5 , 1536 \n",
       {0s, 2.5, 1.5, " my stage "},
       {}},
      {"garbage",
       "\x01\x02ScriptStats:\nScriptStats:\nScriptStats:,,,\nScriptStats: ,,,,,\nrandom text, with, commas, ok\n",
       {},
       {"ParseScriptOutput: unexpected number of fields", "ParseScriptOutput: parsing start time",
        "ParseScriptOutput: unexpected number of fields"}},
  };
  // The "garbage" case traced: the line starting with \x01 does not match, "ScriptStats:" has one
  // field, ",,," has four empty fields and fails on the empty time, " ,,,,," has six fields, the
  // plain text is ignored, and the final empty line is skipped. That gives three logs and default
  // statistics.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.output);
    // The fields are compared one at a time, so a failure names the field that differs.
    EXPECT_EQ(p.stats.Duration, c.want.Duration);
    EXPECT_EQ(p.stats.CPUUsage, c.want.CPUUsage);
    EXPECT_EQ(p.stats.PeakMemory, c.want.PeakMemory);
    EXPECT_EQ(p.stats.PeakMemoryStage, c.want.PeakMemoryStage);
    std::vector<std::string> logged;
    for (const auto& r : p.logs) logged.push_back(r.message);
    EXPECT_EQ(logged, c.logged);
  }
}

// Four lines give three logs: the three-field line, the month-13 date, and the CPU "abc". The
// third line parses fully and becomes the start.
TEST(ParseScriptOutputTest, LogsTheLineTheValueAndTheError) {
  Parsed p = Parse("ScriptStats: 2024-01-01 10:00:00,start,0\n"
                   "ScriptStats: 2024-13-01 10:00:00,start,0,1\n"
                   "ScriptStats: 2024-01-01 10:00:00,start,0,1\n"
                   "ScriptStats: 2024-01-01 10:00:00,start,abc,1\n");
  ASSERT_EQ(p.logs.size(), 3u);
  EXPECT_EQ(p.logs[0].error, "invalid ScriptStats");
  EXPECT_EQ(p.logs[0].pairs["line"], "ScriptStats: 2024-01-01 10:00:00,start,0");
  EXPECT_EQ(p.logs[1].pairs["value"], "2024-13-01 10:00:00");
  // The month message comes from ParseLayout, so only a substring is required.
  EXPECT_NE(p.logs[1].error.find("month out of range"), std::string::npos) << p.logs[1].error;
  EXPECT_EQ(p.logs[2].message, "ParseScriptOutput: parsing CPU usage");
  EXPECT_EQ(p.logs[2].pairs["value"], "abc");
  EXPECT_EQ(p.logs[2].error, "strconv.ParseFloat: parsing \"abc\": invalid syntax");
}

// A default Context has no logger attached, yet the parser still returns the figures: 2048/1024
// gives 2.
TEST(ParseScriptOutputTest, WithoutLoggerInContextStillParses) {
  Statistics s = ParseScriptOutput(Context(), "ScriptStats: 2024-01-01 10:00:00,start,0,2048\n");
  EXPECT_EQ(s, (Statistics{0s, 0, 2, "start"}));
}

}  // namespace
}  // namespace kavet::scripts
