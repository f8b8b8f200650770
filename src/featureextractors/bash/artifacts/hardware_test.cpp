/*
 * Tests the hardware artifact parsers in three ways: table-driven cases, this machine's own /proc
 * files and tools, and a built tar archive run through ReadTarFromReader and the ParsersByType
 * table. Parse runs a parser on content and returns the Artifact. Logged captures log records so
 * tests can count messages by text and check their key/value pairs. Tests that need grep, sed, awk
 * or lscpu are skipped when RunTool cannot run the tool. One test checks that a line of
 * textscan::kMaxLineBytes bytes ends each reader while keeping what came before it.
 */
#include "featureextractors/bash/artifacts/hardware.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <fstream>
#include <set>
#include <sstream>

#include "featureextractors/bash/artifacts/testing/parsers_testutil.h"
#include "featureextractors/bash/artifacts/testing/tar_builder.h"
#include "featureextractors/bash/artifacts/textscan.h"

namespace kavet::artifacts {
namespace {

using features::Driver;
using features::DriverID;
using features::DriversCollection;
using features::DriverStatus;
using features::ModuleInfo;
using features::ModulesCollection;
using features::PlatformType;
using testing::Logged;
using testing::Parse;
using testing::RunTool;

// A line the scanners give up on: kMaxLineBytes bytes before its line feed.
std::string LongLine(std::string_view head) {
  std::string line(head);
  // Pads with 'x' so the line before its newline is exactly kMaxLineBytes bytes long. head must be
  // shorter than the limit.
  line += std::string(textscan::kMaxLineBytes - line.size(), 'x');
  return line + "\n";
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- /proc/cpuinfo ------------------------------------------------------------------------

TEST(ParseCPUInfoContent, RecordsPerProcessor) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<CPUInfo> want;
  };
  // Each case names the rule it checks. want lists records as Processor, ModelName, Flags,
  // PhysicalID and CoreID, in field order, so the tuples compare with operator==.
  const std::vector<Case> cases = {
      {"two processors; flags after the last processor line land on the last record",
       "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R)  CPU\n"
       "physical id\t: 0\ncore id\t\t: 0\nflags\t\t: fpu vme ht\n\n"
       "processor\t: 1\nmodel name\t: Intel(R) Xeon(R)  CPU\nphysical id\t: 1\n"
       "core id\t\t: 3\n\nflags\t\t: fpu sse\n",
       {{"0", "Intel(R) Xeon(R)  CPU", "fpu vme ht", "0", "0"},
        {"1", "Intel(R) Xeon(R)  CPU", "fpu sse", "1", "3"}}},
      {"a repeated key overwrites; keys are exact, case included",
       "processor: 0\nmodel name: first\nmodel name: second\nModel Name: ignored\n"
       "flags : a:b:c\n",
       {{"0", "second", "a:b:c", "", ""}}},
      {"fields before the first processor line are ignored",
       "model name: orphan\nflags: x\nprocessor: 7\ncore id: 1\n", {{"7", "", "", "", "1"}}},
      {"CRLF line ends and an empty value",
       "processor : 0\r\nmodel name :\r\n", {{"0", "", "", "", ""}}},
      {"non-UTF-8 bytes are kept", "processor: 0\nmodel name: caf\xe9\n",
       {{"0", "caf\xe9", "", "", ""}}},
      {"empty content", "", {}},
      {"no processor line at all", "model name: x\n\n", {}},
  };
  for (const Case& c : cases) {
    Artifact art = Parse(parseCPUInfo, c.content);
    const auto* got = art.Parsed.Get<CPUInfoCollection>();
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_FALSE(got->IsNil()) << c.name << ": an empty table is [] rather than null";
    // Copying into a vector compares records in order, so file order is part of the check.
    EXPECT_EQ(std::vector<CPUInfo>(got->begin(), got->end()), c.want) << c.name;
    EXPECT_FALSE(art.ParseError) << c.name;
  }
}

TEST(ParseCPUInfoContent, LinesWithoutColonAreLoggedAtDebug) {
  Logged l;
  // The blank line after the processor and the "no colon here" line are both skipped and logged.
  ParseCPUInfoContent("processor: 0\n\nno colon here\n", l.log);
  auto skipped = l.rec->Find("Skipping line in /proc/cpuinfo");
  ASSERT_EQ(skipped.size(), 2u);
  // The second record is the one without a colon; it carries the raw line as its only key/value
  // pair.
  EXPECT_EQ(skipped[1].pairs, (std::vector<std::string>{"line", "no colon here"}));
}

TEST(ParseCPUInfoContent, ThisMachinesCpuinfo) {
  const std::string content = ReadFile("/proc/cpuinfo");
  ASSERT_FALSE(content.empty());
  // grep -c prints the processor count with a trailing newline, hence the "\n" added to the parsed
  // count below.
  auto count = RunTool("grep", "grep -c ^processor /proc/cpuinfo");
  // The sed pipeline takes the first model name with the key, colon and surrounding blanks
  // removed, the same text that splitting and trimming produce.
  auto model = RunTool(
      "sed", "sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo | head -1 | "
             "sed 's/[[:space:]]*$//'");
  if (!count || !model) GTEST_SKIP() << "grep or sed missing";
  CPUInfoCollection cpus = ParseCPUInfoContent(content, applogger::Discard());
  EXPECT_EQ(std::to_string(cpus.size()) + "\n", *count);
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(cpus[0].Processor, "0");
  EXPECT_EQ(cpus[0].ModelName + "\n", *model);
}

// ---- lscpu --------------------------------------------------------------------------------

TEST(ParseLsCPU, SummaryKeys) {
  struct Case {
    std::string name;
    std::string content;
    LsCPU want;
  };
  // The first case mirrors lscpu's indented layout, and trimming lets "  Model name:" match. In
  // the second, the lower-case key is ignored, so the last exact "Model name" wins.
  const std::vector<Case> cases = {
      {"util-linux 2.38 layout with indented model name",
       "Architecture:            x86_64\n  CPU op-mode(s):        32-bit, 64-bit\n"
       "Vendor ID:               AuthenticAMD\n  Model name:            AMD EPYC 7B13\n"
       "    Thread(s) per core:  2\n",
       {"x86_64", "AMD EPYC 7B13", "AuthenticAMD"}},
      {"last occurrence wins, other keys and lines without colon ignored",
       "Model name: one\nmodel name: lower\nno colon\nModel name: two\n", {"", "two", ""}},
      {"missing keys stay empty", "", {"", "", ""}},
  };
  for (const Case& c : cases) {
    Artifact art = Parse(parseLsCPU, c.content);
    const auto* got = art.Parsed.Get<LsCPU>();
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_EQ(got->Architecture, c.want.Architecture) << c.name;
    EXPECT_EQ(got->Name, c.want.Name) << c.name;
    EXPECT_EQ(got->VendorID, c.want.VendorID) << c.name;
  }
}

TEST(ParseLsCPU, ThisMachinesLscpu) {
  // LC_ALL=C keeps lscpu's keys in English so they match the parser's exact key strings.
  auto out = RunTool("lscpu", "LC_ALL=C lscpu");
  if (!out) GTEST_SKIP() << "lscpu missing";
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  LsCPU got = ParseLsCPU(*out, applogger::Discard());
  // lscpu's Architecture line is compared with the machine name that uname reports.
  EXPECT_EQ(got.Architecture, u.machine);
  // On x86 the vendor and model are always listed; elsewhere lscpu may leave them out.
  if (std::string(u.machine) == "x86_64") {
    EXPECT_FALSE(got.VendorID.empty());
    EXPECT_FALSE(got.Name.empty());
  }
}

// ---- /proc/meminfo ------------------------------------------------------------------------

TEST(ParseValue, KilobytesAndBareNumbers) {
  struct Case {
    std::string in;
    int64_t want;
  };
  // 9007199254740991 × 1024 = 9223372036854774784, which still fits in int64. The int64 maximum ×
  // 1024 does not fit and gives 0, and a 20-digit number fails to convert and also gives 0.
  const std::vector<Case> cases = {
      {"2048 kB", 2097152},
      {"2048", 2097152},  // no unit: multiplied all the same
      {"0 kB", 0},
      {"-1 kB", -1024},
      {"abc kB", 0},
      {"", 0},
      {"12 MB", 0},
      {"2048  kB", 0},                      // only " kB" itself is removed
      {"9223372036854775807 kB", 0},        // the product does not fit
      {"9007199254740991 kB", 9223372036854774784},
      {"99999999999999999999 kB", 0},       // out of range
  };
  for (const Case& c : cases) EXPECT_EQ(parseValue(c.in), c.want) << c.in;
}

TEST(ParseMemInfo, Counters) {
  // The content mixes the four read keys with an ignored key, a line without a colon, a repeated
  // MemFree ending in CRLF, and a value under an ignored key that would not convert.
  const std::string content =
      "MemTotal:       24682084 kB\nMemFree:         1000 kB\nMemAvailable:   2000 kB\n"
      "Buffers:          300 kB\nCached:        9999999 kB\nno colon line\n"
      "MemFree:         1001 kB\r\nSwapTotal: x kB\n";
  Artifact art = Parse(parseMemInfo, content);
  const auto* got = art.Parsed.Get<MemInfo>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->TotalBytes, int64_t{24682084} * 1024);
  EXPECT_EQ(got->FreeBytes, 1001 * 1024);  // last occurrence wins
  EXPECT_EQ(got->AvailableBytes, 2000 * 1024);
  EXPECT_EQ(got->Buffers, 300 * 1024);
  EXPECT_FALSE(art.ParseError);

  // Empty content still stores a MemInfo, with every counter 0.
  Artifact empty = Parse(parseMemInfo, "");
  ASSERT_NE(empty.Parsed.Get<MemInfo>(), nullptr);
  EXPECT_EQ(empty.Parsed.Get<MemInfo>()->TotalBytes, 0);
}

TEST(ParseMemInfo, ThisMachinesMeminfo) {
  // awk prints the kB count of MemTotal. Multiplying by 1024 puts both sides in bytes.
  auto total = RunTool("awk", "awk '/^MemTotal:/ {print $2}' /proc/meminfo");
  if (!total) GTEST_SKIP() << "awk missing";
  MemInfo got = parseMemInfoContent(ReadFile("/proc/meminfo"), applogger::Discard());
  EXPECT_EQ(got.TotalBytes, std::stoll(*total) * 1024);
  EXPECT_GT(got.AvailableBytes, 0);
  EXPECT_LE(got.FreeBytes, got.TotalBytes);
}

// ---- product serial -----------------------------------------------------------------------

TEST(ParseProductSerialIntoUUID, Cases) {
  struct Case {
    std::string serial;
    std::string want;  // the UUID, or the error text
    bool ok;
  };
  // want holds the UUID when ok is true, otherwise the exact error text. A serial without "-"
  // leaves no groups after the prefix, so even 32 hex digits give length 0.
  const std::vector<Case> cases = {
      {"VMware-42 1a 2b 3c 4d 5e 6f 70-81 92 a3 B4 C5 D6 E7 F8\n",
       "421a2b3c-4d5e-6f70-8192-a3b4c5d6e7f8", true},
      {"  Vendor-0123456789ABCDEF-0123456789abcdef  ", "01234567-89ab-cdef-0123-456789abcdef",
       true},
      // The prefix is dropped whatever it is; every later group is joined.
      {"-00112233-44556677-8899aabb-ccddeeff", "00112233-4455-6677-8899-aabbccddeeff", true},
      // Hex digits are not checked.
      {"x-zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", true},
      {"", "empty product serial", false},
      {"0123456789abcdef0123456789abcdef", "HEX UUID is 0 characters long, expected 32", false},
      {"\n", "HEX UUID is 0 characters long, expected 32", false},
      {"VMware-42 1a 2b 3c 4d 5e 6f 70-81 92 a3 b4 c5 d6 e7 f8-99",
       "HEX UUID is 34 characters long, expected 32", false},
      {"Vendor-0123", "HEX UUID is 4 characters long, expected 32", false},
      // A tab is not a blank to remove.
      {"v-0123456789abcdef\t0123456789abcdef", "HEX UUID is 33 characters long, expected 32",
       false},
      // Non-ASCII bytes are kept as they are and counted as bytes.
      {"v-\xc4\xb0" "123456789abcdef0123456789abcde", "\xc4\xb0" "123456-789a-bcde-f012-3456789abcde",
       true},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ParseProductSerialIntoUUID(c.serial, applogger::Discard());
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.serial << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.serial;
    } else {
      ASSERT_FALSE(got.has_value()) << c.serial << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.want) << c.serial;
    }
  }
}

TEST(ParseProductSerial, SetsTheTextOrTheError) {
  // A vendor prefix and two space-separated groups of eight byte pairs join to 32 characters.
  Artifact ok = Parse(parseProductSerial, "VMware-56 4d 3f 1c 00 aa bb cc-dd ee ff 00 11 22 33 44\n");
  ASSERT_NE(ok.Parsed.Get<std::string>(), nullptr);
  EXPECT_EQ(*ok.Parsed.Get<std::string>(), "564d3f1c-00aa-bbcc-ddee-ff0011223344");
  EXPECT_FALSE(ok.ParseError);

  // "Not Specified" has no "-", so it fails with length 0. Parsed is still an empty string, and
  // Content keeps the raw text.
  Artifact bad = Parse(parseProductSerial, "Not Specified\n");
  ASSERT_NE(bad.Parsed.Get<std::string>(), nullptr);
  EXPECT_EQ(*bad.Parsed.Get<std::string>(), "");
  ASSERT_TRUE(bad.ParseError);
  EXPECT_EQ(bad.ParseError.Message(), "HEX UUID is 0 characters long, expected 32");
  EXPECT_EQ(bad.Content.view(), "Not Specified\n") << "content is kept";
}

// ---- platform -----------------------------------------------------------------------------

TEST(ParsePlatform, FolderNames) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
    std::string warning;  // the message logged when no value is set
  };
  // Paths are given as the archive reader yields them, relative with "./". The lookup is
  // case-sensitive and needs a file below the folder; a deeper file still maps.
  const std::vector<Case> cases = {
      {"./aws/instance-id", "AWS", ""},
      {"./hvx/id", "Velmora Cloud", ""},
      {"./azure/vm_id", "Azure", ""},
      {"./aws/deeper/file", "AWS", ""},
      {"./gcp/id", std::nullopt, "failed to map folder name to platform"},
      {"./AWS/instance-id", std::nullopt, "failed to map folder name to platform"},
      {"./aws", std::nullopt, "failed to parse platform directory path"},
      {"", std::nullopt, "failed to parse platform directory path"},
  };
  for (const Case& c : cases) {
    Logged l;
    Artifact art = Parse(parsePlatform, c.path, l.log);
    EXPECT_FALSE(art.ParseError) << c.path << ": the platform parser never fails";
    if (c.want) {
      const auto* got = art.Parsed.Get<PlatformType>();
      ASSERT_NE(got, nullptr) << c.path;
      EXPECT_EQ(got->String(), *c.want) << c.path;
      // A successful mapping logs nothing at all.
      EXPECT_EQ(l.rec->Count(), 0u) << c.path;
    } else {
      // Each failure leaves Parsed unset and logs exactly one warning with the expected text.
      EXPECT_FALSE(art.Parsed.HasValue()) << c.path;
      EXPECT_EQ(l.rec->Find(c.warning).size(), 1u) << c.path;
    }
  }
  // The warning carries the unmapped folder name as its only key/value pair.
  Logged l;
  Parse(parsePlatform, "./gcp/id", l.log);
  EXPECT_EQ(l.rec->Find("failed to map folder name to platform")[0].pairs,
            (std::vector<std::string>{"folderName", "gcp"}));
}

// ---- drivers ------------------------------------------------------------------------------

std::vector<std::pair<std::string, int64_t>> Drivers(const Artifact& art) {
  // Flattens the parsed drivers to (ID text, status number) pairs for comparison. An unset or
  // differently typed value gives an empty list, so tests that must tell unset from empty check
  // Get first.
  std::vector<std::pair<std::string, int64_t>> out;
  const auto* d = art.Parsed.Get<DriversCollection>();
  if (d == nullptr) return out;
  for (const Driver& x : *d) out.emplace_back(x.ID.String(), static_cast<int64_t>(x.Status));
  return out;
}

TEST(ParseDriversKernelConfiguration, OptionsAndDuplicates) {
  using List = std::vector<std::pair<std::string, int64_t>>;
  struct Case {
    std::string name;
    std::string content;
    List want;
    std::string err;
  };
  // Statuses are compared as numbers: 4 built in, 1 module, 2 /lib/modules listing, 3 initramfs
  // listing. The first case shows blanks around the option and "=" are trimmed, while "=n", plain
  // CONFIG_VIRTIO and the commented line are skipped.
  const std::vector<Case> cases = {
      {"built in, module and ignored values",
       "# Automatically generated file\n#\n CONFIG_VIRTIO_BLK=y \nCONFIG_SCSI_VIRTIO = m\n"
       "CONFIG_VIRTIO_NET=n\nCONFIG_VIRTIO=y\n# CONFIG_VIRTIO_NET is not set\nCONFIG_VIRTIO_NET\n",
       {{"VirtIO-BLK", 4}, {"VirtIO-SCSI", 1}}, ""},
      {"the option set to n is ignored, so a later line is no duplicate",
       "CONFIG_VIRTIO_NET=n\r\nCONFIG_VIRTIO_NET=m\r\n", {{"VirtIO-NET", 1}}, ""},
      {"y then m for the same driver", "CONFIG_VIRTIO_NET=y\nCONFIG_VIRTIO_NET=m\n", {},
       "duplicate value for driver type VirtIO-NET"},
      {"quoted value is no y/m", "CONFIG_VIRTIO_BLK=\"y\"\n", {}, ""},
      {"empty content", "", {}, ""},
  };
  for (const Case& c : cases) {
    Artifact art = Parse(parseDriversKernelConfiguration, c.content);
    if (c.err.empty()) {
      EXPECT_FALSE(art.ParseError) << c.name << ": " << art.ParseError.Message();
      ASSERT_NE(art.Parsed.Get<DriversCollection>(), nullptr) << c.name;
      EXPECT_EQ(Drivers(art), c.want) << c.name;
    } else {
      ASSERT_TRUE(art.ParseError) << c.name;
      EXPECT_EQ(art.ParseError.Message(), c.err) << c.name;
      EXPECT_FALSE(art.Parsed.HasValue()) << c.name << ": nothing partial";
    }
  }
}

TEST(ParseDriversKernelModules, ListingsWithTheirStatus) {
  // The listing holds the three modules with compression suffixes and one CRLF end. It adds two
  // near misses, virtio_balloon.ko and virtio_blk.ok, and an ls -l style line whose virtio_net.ko
  // still matches unanchored.
  const std::string listing =
      "/lib/modules/6.1.0-13-amd64/kernel/drivers/block/virtio_blk.ko.xz\n"
      "/lib/modules/6.1.0-13-amd64/kernel/drivers/net/virtio_net.ko\n"
      "/lib/modules/6.1.0-13-amd64/kernel/drivers/scsi/virtio_scsi.ko.zst\r\n"
      "/lib/modules/6.1.0-13-amd64/kernel/drivers/virtio/virtio_balloon.ko\n"
      "/lib/modules/6.1.0-13-amd64/kernel/drivers/virtio/virtio_blk.ok\n"
      "-rw-r--r-- 1 root root 1 Jan 1 usr/lib/modules/x/virtio_net.ko\n";
  struct Case {
    parserFunc parser;
    int64_t status;
  };
  // Both listing parsers read the same content; only the status attached to each driver differs.
  for (const Case& c : {Case{parseDriversKernelLibModules, 2}, Case{parseDriversKernelFSModules, 3}}) {
    Artifact art = Parse(c.parser, listing);
    EXPECT_FALSE(art.ParseError);
    EXPECT_EQ(Drivers(art),
              (std::vector<std::pair<std::string, int64_t>>{{"VirtIO-BLK", c.status},
                                                            {"VirtIO-NET", c.status},
                                                            {"VirtIO-SCSI", c.status},
                                                            {"VirtIO-NET", c.status}}))
        << "line order, duplicates kept";
  }
  // Empty content still stores an empty collection rather than leaving Parsed unset.
  Artifact none = Parse(parseDriversKernelLibModules, "");
  ASSERT_NE(none.Parsed.Get<DriversCollection>(), nullptr);
  EXPECT_TRUE(none.Parsed.Get<DriversCollection>()->empty());
}

// ---- lsmod --------------------------------------------------------------------------------

TEST(ParseLsMod, Modules) {
  Logged l;
  // The content covers the header, a blank line and a one-word line (both logged as invalid), a
  // size that is no number, an out-of-range size, and a tab-separated line ending in CRLF.
  const std::string content =
      "Module                  Size  Used by\n"
      "xt_conntrack           16384  0\n"
      "nf_conntrack          180224  2 nf_nat,xt_nat\n"
      "\n"
      "lonely\n"
      "weird                 12k  1 a,b  [permanent]\n"
      "huge 99999999999999999999 0\n"
      "  tabbed\t\t4096\t0\t\r\n";
  ModulesCollection mods = ParseLsMod(content, l.log);
  struct Want {
    std::string name;
    int64_t size;
    std::string usedBy;
  };
  const std::vector<Want> want = {
      {"xt_conntrack", 16384, "0"},
      {"nf_conntrack", 180224, "2 nf_nat,xt_nat"},
      {"weird", 0, "1 a,b  [permanent]"},  // a size that is no number: 0, still recorded
      {"huge", INT64_MAX, "0"},
      {"tabbed", 4096, "0"},
  };
  ASSERT_EQ(mods.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(mods[i].Name, want[i].name);
    EXPECT_EQ(mods[i].Size, want[i].size) << want[i].name;
    EXPECT_EQ(mods[i].UsedBy, want[i].usedBy) << want[i].name;
  }
  // The two invalid lines are the blank one and "lonely".
  EXPECT_EQ(l.rec->Find("lsmod: invalid line parts").size(), 2u);
  auto bad = l.rec->Find("failed to parse module size");
  // The two size errors come from "12k" and the 20-digit size. Their pairs run line, its text,
  // then "moduleSize" and the size text.
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0].pairs[2], "moduleSize");
  EXPECT_EQ(bad[0].pairs[3], "12k");
  // Each recorded module is logged once at debug, including those whose size failed.
  EXPECT_EQ(l.rec->Find("kernel module (lsmod)").size(), want.size());

  // A header alone gives an empty collection that is still set.
  Artifact titlesOnly = Parse(parseLsmod, "Module                  Size  Used by\n");
  ASSERT_NE(titlesOnly.Parsed.Get<ModulesCollection>(), nullptr);
  EXPECT_TRUE(titlesOnly.Parsed.Get<ModulesCollection>()->empty());
}

// ---- over-long lines ----------------------------------------------------------------------

// A line of 64 KiB ends each line reader; what came before stands and nothing fails.
TEST(HardwareParsers, OverLongLineEndsTheReading) {
  {
    // The long line is a flags line for processor 0. Reading stops there, so the flags stay empty
    // and the second processor line is never read.
    CPUInfoCollection cpus = ParseCPUInfoContent(
        "processor: 0\n" + LongLine("flags: ") + "processor: 1\n", applogger::Discard());
    ASSERT_EQ(cpus.size(), 1u);
    EXPECT_EQ(cpus[0].Flags, "");
  }
  {
    // Architecture comes before the long line and is kept; the Vendor ID line after it is never
    // reached.
    LsCPU got = ParseLsCPU("Architecture: x86_64\n" + LongLine("Model name: ") +
                               "Vendor ID: v\n",
                           applogger::Discard());
    EXPECT_EQ(got.Architecture, "x86_64");
    EXPECT_EQ(got.VendorID, "");
  }
  {
    // MemTotal is read before the long line; MemFree after it stays 0.
    MemInfo got = parseMemInfoContent("MemTotal: 1 kB\n" + LongLine("X: ") + "MemFree: 1 kB\n",
                                      applogger::Discard());
    EXPECT_EQ(got.TotalBytes, 1024);
    EXPECT_EQ(got.FreeBytes, 0);
  }
  {
    Artifact art = Parse(parseDriversKernelConfiguration,
                         "CONFIG_VIRTIO_NET=y\n" + LongLine("#") + "CONFIG_VIRTIO_NET=m\n");
    EXPECT_FALSE(art.ParseError) << "the duplicate after the long line is never read";
    EXPECT_EQ(Drivers(art), (std::vector<std::pair<std::string, int64_t>>{{"VirtIO-NET", 4}}));
  }
  {
    // The long line would match virtio_net.ko yet is never examined, and neither is the scsi line
    // after it.
    Artifact art = Parse(parseDriversKernelLibModules,
                         "a/virtio_blk.ko\n" + LongLine("virtio_net.ko ") + "b/virtio_scsi.ko\n");
    EXPECT_EQ(Drivers(art), (std::vector<std::pair<std::string, int64_t>>{{"VirtIO-BLK", 2}}));
  }
  {
    // Only foo, read before the long line, is recorded; baz after it is lost.
    ModulesCollection mods =
        ParseLsMod("Module Size Used by\nfoo 1 0\n" + LongLine("bar 2 ") + "baz 3 0\n",
                   applogger::Discard());
    ASSERT_EQ(mods.size(), 1u);
    EXPECT_EQ(mods[0].Name, "foo");
  }
  {
    // One byte short of the limit still reads.
    std::string line = "model name: ";
    // The line is kMaxLineBytes - 1 bytes before its newline. The stored model name is that length
    // minus the 12 bytes of "model name: ".
    line += std::string(textscan::kMaxLineBytes - 1 - line.size(), 'm');
    CPUInfoCollection cpus =
        ParseCPUInfoContent("processor: 0\n" + line + "\n", applogger::Discard());
    ASSERT_EQ(cpus.size(), 1u);
    EXPECT_EQ(cpus[0].ModelName.size(), textscan::kMaxLineBytes - 1 - 12);
  }
}

// ---- through the reader and the parser table ----------------------------------------------

TEST(HardwareParsers, FromAnArchiveThroughTheParserTable) {
  // One archive file for each hardware artifact type, laid out under files/, commands/ and a cloud
  // folder. The serial text has no "-", so only that artifact gets a ParseError.
  std::string data = testing::BuildTar(
      {
          {"./files/proc/cpuinfo", "processor\t: 0\nmodel name\t: M\n\nprocessor\t: 1\n"},
          {"./files/proc/meminfo", "MemTotal: 8 kB\n"},
          {"./commands/lscpu", "Architecture: aarch64\n"},
          {"./commands/lsmod", "Module Size Used by\nvirtio_net 61440 0\n"},
          {"./files/sys/class/dmi/id/product_serial", "garbage\n"},
          {"./hvx/id", "vm-1234\n"},
          {"./hvx/name", "my-vm\n"},
          {"./files/boot/config-6.1.0", "CONFIG_VIRTIO_BLK=y\n"},
          {"./commands/lib.modules.kernel", "kernel/drivers/net/virtio_net.ko\n"},
          {"./commands/initrd", "usr/lib/modules/6.1/kernel/drivers/block/virtio_blk.ko\n"},
      },
      true);
  auto c = ReadTarFromReader(data, applogger::Discard());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // Each artifact goes through the parser registered for its type; types without an entry are left
  // as read.
  for (auto& [type, arts] : *c) {
    auto p = ParsersByType().find(type);
    if (p == ParsersByType().end()) continue;
    for (auto& art : arts) {
      std::string_view content(reinterpret_cast<const char*>(art->Content.data()),
                               art->Content.size());
      p->second(applogger::Discard(), *art, content);
    }
  }
  // Each checked type should hold exactly one artifact; the helper returns the first one.
  auto one = [&](const InputType& t) -> const Artifact& {
    EXPECT_EQ((*c)[t].size(), 1u) << t.String();
    return *(*c)[t].at(0);
  };
  EXPECT_EQ(one(features::kLDTCPUInfo).Parsed.Get<CPUInfoCollection>()->size(), 2u);
  EXPECT_EQ(one(features::kLDTMemInfo).Parsed.Get<MemInfo>()->TotalBytes, 8192);
  EXPECT_EQ(one(features::kLDTLsCPU).Parsed.Get<LsCPU>()->Architecture, "aarch64");
  EXPECT_EQ(one(features::kLDTKernelModules).Parsed.Get<ModulesCollection>()->at(0).Size, 61440);
  EXPECT_EQ(one(features::kLDTBIOSUUID).ParseError.Message(),
            "HEX UUID is 0 characters long, expected 32");
  EXPECT_FALSE(one(features::kLDTCPUInfo).ParseError) << "only the serial failed";
  const Artifact& platform = one(features::kLDTPlatform);
  // The platform artifact's content is the file path itself, not the file's text; that path is
  // what parsePlatform splits.
  EXPECT_EQ(platform.Content.view(), "./hvx/id");
  EXPECT_EQ(platform.Parsed.Get<PlatformType>()->String(), "Velmora Cloud");
  // The VM id is the text of the id file under the same folder, with the trailing newline gone.
  EXPECT_EQ(*one(features::kLDTPlatformVMID).Parsed.Get<std::string>(), "vm-1234");
  EXPECT_EQ(Drivers(one(features::kLDTDriversKernelConfiguration)),
            (std::vector<std::pair<std::string, int64_t>>{{"VirtIO-BLK", 4}}));
  EXPECT_EQ(Drivers(one(features::kLDTDriversKernelLibModules)),
            (std::vector<std::pair<std::string, int64_t>>{{"VirtIO-NET", 2}}));
  EXPECT_EQ(Drivers(one(features::kLDTDriversKernelFSModules)),
            (std::vector<std::pair<std::string, int64_t>>{{"VirtIO-BLK", 3}}));

  // Each parsed value shows as JSON.
  Result<std::string> json = ParsedToJSON(one(features::kLDTMemInfo));
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  // Keys appear in the order listed in KAVET_JSON_FIELDS, and unset counters show as 0.
  EXPECT_EQ(*json, R"({"TotalBytes":8192,"FreeBytes":0,"AvailableBytes":0,"Buffers":0})");
  json = ParsedToJSON(one(features::kLDTCPUInfo));
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  EXPECT_EQ(*json,
            R"([{"Processor":"0","ModelName":"M","Flags":"","PhysicalID":"","CoreID":""},)"
            R"({"Processor":"1","ModelName":"","Flags":"","PhysicalID":"","CoreID":""}])");
  // Every other parsed value, including the failed serial's empty string, must still convert to
  // JSON.
  for (const InputType& t :
       {features::kLDTLsCPU, features::kLDTKernelModules, features::kLDTPlatform,
        features::kLDTDriversKernelConfiguration, features::kLDTDriversKernelLibModules,
        features::kLDTBIOSUUID}) {
    Result<std::string> j = ParsedToJSON(one(t));
    EXPECT_TRUE(j.has_value()) << t.String() << ": " << j.error().Message();
  }
  EXPECT_EQ(*ParsedToJSON(one(features::kLDTPlatform)), R"("Velmora Cloud")");
  // A driver converts to an object with its ID text and numeric status.
  EXPECT_EQ(*ParsedToJSON(one(features::kLDTDriversKernelConfiguration)),
            R"([{"ID":"VirtIO-BLK","Status":4}])");
}

}  // namespace
}  // namespace kavet::artifacts
