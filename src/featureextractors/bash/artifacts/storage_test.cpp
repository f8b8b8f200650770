/*
 * Tests the storage parsers case by case. Each case feeds text to one parser through the Parse
 * helper, turns the parsed value into bar-separated strings, and compares those strings and the
 * ParseError message with the expected ones. The tests named Real… run the local lsblk and df or
 * read /proc files, and skip when these are absent. The last test builds a tar archive, reads it
 * with ReadTarFromReader and sends every artifact through ParsersByType, checking that the
 * malformed df file is the only one that gets an error.
 */
#include "featureextractors/bash/artifacts/storage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "featureextractors/bash/artifacts/network.h"
#include "featureextractors/bash/artifacts/testing/parsers_testutil.h"
#include "featureextractors/bash/artifacts/testing/tar_builder.h"
#include "featureextractors/bash/artifacts/textscan.h"

namespace kavet::artifacts {
namespace {

using features::DiskUsageInfo;
using features::DiskUsageInfoCollection;
using features::Mounts;
using testing::Logged;
using testing::Parse;
using testing::RunTool;

// Ten bytes past textscan::kMaxLineBytes. Cases that use it expect reading to stop at this line,
// so later lines, even malformed ones, are never parsed and raise no error.
std::string LongLine() { return std::string(textscan::kMaxLineBytes + 10, 'x'); }

// The whole file as text, or nullopt when it cannot be opened; the real-machine tests skip on
// nullopt.
std::optional<std::string> ReadFile(const char* path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// ---- lsblk ------------------------------------------------------------------------------

std::string Row(const BlockDevice& d) {
  // Fields come in a fixed order: name, size, type, label, UUID, mount point, tran, subsystems. An
  // empty field shows as two bars in a row, and every want string of the lsblk cases is written in
  // this order.
  return d.Name + "|" + std::to_string(d.SizeBytes) + "|" + d.Type + "|" + d.Label + "|" +
         d.UUID + "|" + d.MountPoint + "|" + d.Tran + "|" + d.Subsystems;
}

TEST(ParseLSBLK, DevicesAndTheFirstBadRowFailsTheArtifact) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> want;
    // An empty error means the case must parse with ParseError nil.
    std::string error{};  // set: the parse fails, Parsed is an empty BlockDevices
  };
  // In the first case, sda2 is dropped for its [SWAP] mount point. fd0 at 1474560 bytes and fd1 at
  // 1000000000 are dropped, while the second fd0 at 2000000000 is kept, so the size cut lies
  // between those two sizes. The closing \r\n leaves the last Subsystems value as plain "block".
  const std::vector<Case> cases = {
      {"full listing; swap and a small fd device dropped, a large fd device kept",
       "NAME=\"sda\" SIZE=\"21474836480\" TYPE=\"disk\" LABEL=\"\" UUID=\"\" MOUNTPOINT=\"\" "
       "TRAN=\"sata\" SUBSYSTEMS=\"block:scsi:pci\"\n"
       "NAME=\"sda1\" SIZE=\"1073741824\" TYPE=\"part\" LABEL=\"boot fs\" UUID=\"ab-12\" "
       "MOUNTPOINT=\"/boot\" TRAN=\"\" SUBSYSTEMS=\"block:scsi:pci\"\n"
       "NAME=\"sda2\" SIZE=\"2147483648\" TYPE=\"part\" LABEL=\"\" UUID=\"cd-34\" "
       "MOUNTPOINT=\"[SWAP]\" TRAN=\"\" SUBSYSTEMS=\"block:scsi:pci\"\n"
       "NAME=\"fd0\" SIZE=\"1474560\" TYPE=\"disk\" LABEL=\"\" UUID=\"\" MOUNTPOINT=\"\" "
       "TRAN=\"\" SUBSYSTEMS=\"block:platform\"\n"
       "NAME=\"fd1\" SIZE=\"1000000000\" TYPE=\"disk\" LABEL=\"\" UUID=\"\" MOUNTPOINT=\"\"\n"
       "NAME=\"fd0\" SIZE=\"2000000000\" TYPE=\"disk\" LABEL=\"\" UUID=\"\" MOUNTPOINT=\"\" "
       "TRAN=\"\" SUBSYSTEMS=\"block\"\r\n",
       {"sda|21474836480|disk||||sata|block:scsi:pci",
        "sda1|1073741824|part|boot fs|ab-12|/boot||block:scsi:pci",
        "fd0|2000000000|disk|||||block"}},
      {"fallback listing: six pairs, no TRAN or SUBSYSTEMS",
       "NAME=\"vda\" SIZE=\"10\" TYPE=\"disk\" LABEL=\"\" UUID=\"\" MOUNTPOINT=\"/\"\n",
       {"vda|10|disk|||/||"}},
      {"a repeated key keeps its last value",
       "NAME=\"a\" NAME=\"b\" SIZE=\"1\" TYPE=\"disk\" LABEL=\"\" UUID=\"\" MOUNTPOINT=\"\"\n",
       {"b|1|disk|||||"}},
      {"empty content", "", {}},
      {"over-long line ends the reading",
       "NAME=\"vda\" SIZE=\"10\" TYPE=\"disk\" LABEL=\"\" UUID=\"\" MOUNTPOINT=\"/\"\n" +
           LongLine() + "\nbad\n",
       {"vda|10|disk|||/||"}},
      {"five pairs", "NAME=\"vda\" SIZE=\"10\" TYPE=\"disk\" LABEL=\"\" UUID=\"\"\n", {},
       "invalid number of parts in lsblk row: got 5, want at least 6"},
      // lsblk writes a quote inside a value as \x22; a raw one ends the value, and the
      // pattern finds the next key after it.
      {"an inner quote ends the value",
       "NAME=\"vda\" SIZE=\"10\" TYPE=\"disk\" LABEL=\"my\"label\" UUID=\"\" MOUNTPOINT=\"/\"\n",
       {"vda|10|disk|my||/||"}},
      {"a quote inside a value with a key after it",
       "NAME=\"vda\" SIZE=\"10\" TYPE=\"disk\" LABEL=\"a UUID=\"b\" MOUNTPOINT=\"/\"\n",
       {}, "invalid number of parts in lsblk row: got 5, want at least 6"},
      {"a mandatory key missing",
       "NAME=\"a\" NAME=\"b\" SIZE=\"1\" TYPE=\"disk\" LABEL=\"\" UUID=\"\" TRAN=\"\"\n", {},
       "missing mandatory key: MOUNTPOINT"},
      {"a size that is not a number",
       "NAME=\"vda\" SIZE=\"10G\" TYPE=\"disk\" LABEL=\"\" UUID=\"\" MOUNTPOINT=\"/\"\n", {},
       "failed to parse size: strconv.ParseUint: parsing \"10G\": invalid syntax"},
      {"a bad row after good ones",
       "NAME=\"vda\" SIZE=\"10\" TYPE=\"disk\" LABEL=\"\" UUID=\"\" MOUNTPOINT=\"/\"\n\n", {},
       "invalid number of parts in lsblk row: got 0, want at least 6"},
  };
  // The error cases also expect an empty device list, so one bad row discards the good rows before
  // it. For example, the blank line after a good vda row gives "got 0" and no devices.
  for (const Case& c : cases) {
    Logged l;
    Artifact art = Parse(parseLSBLK, c.content, l.log);
    // On success and on failure, Parsed holds a BlockDevices value, so a null pointer here is
    // itself a failure.
    const auto* devs = art.Parsed.Get<BlockDevices>();
    ASSERT_NE(devs, nullptr) << c.name;
    std::vector<std::string> got;
    for (const BlockDevice& d : devs->Devices) got.push_back(Row(d));
    EXPECT_EQ(got, c.want) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(art.ParseError.IsNil()) << c.name << ": " << art.ParseError.Message();
    } else {
      EXPECT_EQ(art.ParseError.Message(), c.error) << c.name;
      // Exactly one log record per failing case shows the parser stops at its first bad row
      // instead of reporting every bad row.
      EXPECT_EQ(l.rec->Find("Failed to parse lsblk row").size(), 1u) << c.name;
    }
  }
}

// A single fd0 row of 1474560 bytes is small enough to be dropped, and the drop is logged.
TEST(ParseLSBLK, FloppyDropIsLogged) {
  Logged l;
  Parse(parseLSBLK,
        "NAME=\"fd0\" SIZE=\"1474560\" TYPE=\"disk\" LABEL=\"\" UUID=\"\" MOUNTPOINT=\"\"\n", l.log);
  auto recs = l.rec->Find("Skipping potential floppy disk based on name and size");
  ASSERT_EQ(recs.size(), 1u);
  // The record carries the device name and its size in bytes as decimal text, in that order.
  EXPECT_EQ(recs[0].pairs, (std::vector<std::string>{"name", "fd0", "sizeBytes", "1474560"}));
}

// Runs both lsblk forms the parser accepts: the full one with TRAN and SUBSYSTEMS, and the
// six-column fallback. -b gives sizes in bytes and -P gives KEY="value" pairs.
TEST(ParseLSBLK, RealListingOfThisMachine) {
  for (const char* cmd : {"lsblk -o NAME,SIZE,TYPE,LABEL,UUID,MOUNTPOINT,TRAN,SUBSYSTEMS -b -P",
                          "lsblk -o NAME,SIZE,TYPE,LABEL,UUID,MOUNTPOINT -b -P"}) {
    // Stderr is discarded. An empty optional from RunTool is taken as the tool being absent, and
    // GTEST_SKIP then ends the whole test, including the second command.
    auto out = RunTool("lsblk", std::string(cmd) + " 2>/dev/null");
    if (!out) GTEST_SKIP() << "lsblk is not installed";
    Artifact art = Parse(parseLSBLK, *out);
    EXPECT_TRUE(art.ParseError.IsNil()) << cmd << ": " << art.ParseError.Message() << "\n" << *out;
    ASSERT_NE(art.Parsed.Get<BlockDevices>(), nullptr);
  }
}

// ---- df ---------------------------------------------------------------------------------

constexpr std::string_view kDfTitles =
    "Filesystem     Type     1K-blocks     Used Available Use% Mounted on\n";

// Every case is prefixed with kDfTitles. The "titles only" case passes with no rows and no error,
// so the parser treats the first line as titles rather than as a row.
TEST(ParseDiskUsage, RowsSkippedTypesAndFailures) {
  struct Case {
    std::string name;
    std::string lines;
    std::vector<std::string> want;  // "fs|type|capacity|used|available|mount"
    std::string error{};
  };
  // The first case drops tmpfs, devtmpfs, nfs4 and cifs rows. The mount-point case shows that
  // fields after the sixth are rejoined with single blanks, so "my  usb stick" loses one of its
  // two blanks.
  const std::vector<Case> cases = {
      {"rows; temporary and network types skipped by prefix",
       "/dev/vda1      ext4      41152736 9041128  30031512  24% /\n"
       "tmpfs          tmpfs       816720       0    816720   0% /run\n"
       "udev           devtmpfs   4062412       0   4062412   0% /dev\n"
       "srv:/export    nfs4     103081248 1234567 96587292   2% /mnt/nfs\n"
       "//srv/share    cifs      1000     10      990   1% /mnt/smb\n"
       "/dev/vdb1      xfs      10475520   106088  10369432   2% /data\n",
       {"/dev/vda1|ext4|41152736|9041128|30031512|/", "/dev/vdb1|xfs|10475520|106088|10369432|/data"}},
      {"a mount point with blanks (made single)",
       "/dev/sdc1 vfat 100 1 99 1% /media/my  usb stick\n",
       {"/dev/sdc1|vfat|100|1|99|/media/my usb stick"}},
      {"titles only", "", {}},
      {"over-long line ends the reading",
       "/dev/vda1 ext4 4 1 3 25% /\n" + LongLine() + "\nshort\n", {"/dev/vda1|ext4|4|1|3|/"}},
      {"six fields stop the parse",
       "/dev/vda1 ext4 4 1 3 25% /\n/dev/vdb ext4 4 1 3 25%\n", {},
       "invalid number of parts in df row: got 6, want at least 7"},
      {"a size that is not a number", "/dev/vda1 ext4 4 - 3 25% /\n", {},
       "strconv.ParseInt: parsing \"-\": invalid syntax"},
  };
  // On failure Parsed still holds an empty collection; the "six fields" case shows that a good
  // first row is discarded too.
  for (const Case& c : cases) {
    Artifact art = Parse(parseDiskUsage, std::string(kDfTitles) + c.lines);
    const auto* list = art.Parsed.Get<DiskUsageInfoCollection>();
    ASSERT_NE(list, nullptr) << c.name;
    std::vector<std::string> got;
    for (const DiskUsageInfo& d : *list) {
      got.push_back(d.Filesystem + "|" + d.Type + "|" + std::to_string(d.Capacity) + "|" +
                    std::to_string(d.Used) + "|" + std::to_string(d.Available) + "|" + d.MountedOn);
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(art.ParseError.IsNil() ? "" : art.ParseError.Message(), c.error) << c.name;
  }
}

// -T adds the type column and -B 1024 gives 1K blocks, matching the layout of kDfTitles.
TEST(ParseDiskUsage, RealListingOfThisMachine) {
  auto out = RunTool("df", "df -T -B 1024 2>/dev/null");
  if (!out) GTEST_SKIP() << "df is not installed";
  Artifact art = Parse(parseDiskUsage, *out);
  ASSERT_TRUE(art.ParseError.IsNil()) << art.ParseError.Message() << "\n" << *out;
  const auto* list = art.Parsed.Get<DiskUsageInfoCollection>();
  ASSERT_NE(list, nullptr);
  bool root = false;
  for (const DiskUsageInfo& d : *list) {
    root = root || d.MountedOn == "/";
    // Any tmpfs row on this machine must have been dropped by the type filter.
    EXPECT_FALSE(d.Type.starts_with("tmpfs")) << d.MountedOn;
    EXPECT_GE(d.Capacity, d.Available) << d.MountedOn;
  }
  EXPECT_TRUE(root) << *out;
}

// ---- fstab ------------------------------------------------------------------------------

std::string MountRow(const features::Mount& m) {
  // Each option is wrapped in brackets, so an empty option shows as "[]" and a mount with no
  // options shows nothing between its bars.
  std::string ops;
  for (const std::string& o : m.MntOps) ops += "[" + o + "]";
  return m.Spec + "|" + m.File + "|" + m.VfsType + "|" + ops + "|" + std::to_string(m.Freq) +
         "|" + std::to_string(m.PassNo);
}

TEST(ParseFsTab, MountLinesAndLineNumberedErrors) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> want;
    // When an error is expected, Parsed must hold no value at all, unlike the lsblk, df and zpool
    // parsers, which keep an empty list.
    std::string error{};  // set: no value
  };
  // An option field longer than the scanner's line limit.
  const std::string longOptions(textscan::kMaxLineBytes + 10, 'o');
  const std::vector<Case> cases = {
      {"full lines, comments and blank lines",
       "# /etc/fstab\n"
       "UUID=ab-12 / ext4 removed 0 1\n"
       "\n"
       "   /dev/sdb1\t/data  xfs  defaults,noatime  1  2  extra\r\n",
       {"UUID=ab-12|/|ext4|[removed]|0|1", "/dev/sdb1|/data|xfs|[defaults][noatime]|1|2"}},
      {"exactly three fields", "proc /proc proc\n", {"proc|/proc|proc||0|0"}},
      {"empty option parts stay", "a /b c x,,y\n", {"a|/b|c|[x][][y]|0|0"}},
      {"no length limit", "a /b c " + longOptions + "\n", {"a|/b|c|[" + longOptions + "]|0|0"}},
      {"empty content", "", {}},
      {"a fifth field that is not a number", "a /b c d 0 0\ne /f g h x 0\n", {},
       "syntax error at line 1: x is not a number"},
      {"a sixth field that is not a number", "\n\na /b c d 0 y\n", {},
       "syntax error at line 2: y it not a number"},
      {"too few fields", "# only\nnone /x\n", {},
       "syntax error at line 1: too few fields (2), at least 3 are expected"},
  };
  for (const Case& c : cases) {
    Artifact art = Parse(parseFsTab, c.content);
    if (!c.error.empty()) {
      EXPECT_EQ(art.ParseError.Message(), c.error) << c.name;
      EXPECT_FALSE(art.Parsed.HasValue()) << c.name;
      continue;
    }
    ASSERT_TRUE(art.ParseError.IsNil()) << c.name << ": " << art.ParseError.Message();
    const auto* mounts = art.Parsed.Get<Mounts>();
    ASSERT_NE(mounts, nullptr) << c.name;
    std::vector<std::string> got;
    for (const auto& m : *mounts) {
      // Each entry of Mounts is optional; every parsed line must produce a value.
      ASSERT_TRUE(m.has_value());
      got.push_back(MountRow(*m));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// With only three fields, MntOps is an empty list rather than a list holding one empty string.
TEST(ParseFsTab, ThreeFieldsGiveNoOptions) {
  Artifact art = Parse(parseFsTab, "proc /proc proc\n");
  const auto* mounts = art.Parsed.Get<Mounts>();
  ASSERT_NE(mounts, nullptr);
  ASSERT_EQ(mounts->size(), 1u);
  EXPECT_TRUE((*mounts)[0]->MntOps.empty());
}

// The live mount table has the fstab layout, so it must parse without error and yield at least one
// mount.
TEST(ParseFsTab, RealMountTableOfThisMachine) {
  auto mounts = ReadFile("/proc/self/mounts");
  if (!mounts) GTEST_SKIP() << "no /proc/self/mounts";
  Artifact art = Parse(parseFsTab, *mounts);
  ASSERT_TRUE(art.ParseError.IsNil()) << art.ParseError.Message();
  ASSERT_NE(art.Parsed.Get<Mounts>(), nullptr);
  EXPECT_FALSE(art.Parsed.Get<Mounts>()->empty());
}

// ---- btrfs ------------------------------------------------------------------------------

TEST(ParseBTRFS, FilesystemsAndStateErrors) {
  // A "none" label becomes empty while a quoted label keeps its quotes. A file system's Used comes
  // from its "FS bytes used" line, and each devid line adds one device. Devid and Total devices
  // lines before any Label line are errors.
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> want;  // "label|uuid|used|size:used:path,..."
    std::string error{};
  };
  // In the over-long case, the file system gets no device because the devid line with the bad size
  // lies past the long line and is never read.
  const std::vector<Case> cases = {
      {"two file systems",
       "Label: none  uuid: 1f4e6c3a-0000-4000-8000-000000000001\n"
       "\tTotal devices 2 FS bytes used 1048576\n"
       "\tdevid    1 size 10737418240 used 2147483648 path /dev/sdb\n"
       "\tdevid    2 size 10737418240 used 2147483648 path /dev/sdc\n"
       "\n"
       "Label: 'data'  uuid: 2f4e6c3a-0000-4000-8000-000000000002\r\n"
       "\tTotal devices 1 FS bytes used 0\n"
       "\tdevid    1 size 5368709120 used 0 path /dev/sdd\n",
       {"|1f4e6c3a-0000-4000-8000-000000000001|1048576|10737418240:2147483648:/dev/sdb,"
        "10737418240:2147483648:/dev/sdc,",
        "'data'|2f4e6c3a-0000-4000-8000-000000000002|0|5368709120:0:/dev/sdd,"}},
      {"other lines ignored", "btrfs-progs v6.2\n*** Some devices missing\n", {}},
      {"over-long line ends the reading",
       "Label: none  uuid: u\n" + LongLine() + "\n\tdevid 1 size x used 1 path /d\n", {"|u|0|"}},
      {"empty content", "", {}},
      {"devid before any Label", "\tdevid 1 size 1 used 1 path /dev/sdb\n", {},
       "devid line found before Label/UUID line"},
      {"Total devices before any Label", "Total devices 1 FS bytes used 1\n", {},
       "Total devices line found before Label/UUID line"},
      {"Label line without uuid", "Label: none\n", {}, "failed to parse Label/UUID line: Label: none"},
      {"a missing device's path has blanks",
       "Label: none  uuid: u\n\tdevid 2 size 0 used 0 path <missing disk #2>\n", {},
       "invalid number of fields in devid line: got 10, want 8"},
      {"used not a number", "Label: none  uuid: u\n\tTotal devices 1 FS bytes used 1.5GiB\n", {},
       "invalid 'used' value in Total devices line: strconv.ParseInt: parsing \"1.5GiB\": "
       "invalid syntax"},
      {"no used value", "Label: none  uuid: u\n\tTotal devices 1 FS bytes used\n", {},
       "failed to find 'used' value in Total devices line: \tTotal devices 1 FS bytes used"},
      {"size not a number", "Label: none  uuid: u\n\tdevid 1 size 1G used 1 path /dev/sdb\n", {},
       "invalid size value: strconv.ParseInt: parsing \"1G\": invalid syntax"},
      {"device used not a number", "Label: none  uuid: u\n\tdevid 1 size 1 used x path /d\n", {},
       "invalid used value: strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    Artifact art = Parse(parseBTRFSFilesystems, c.content);
    if (!c.error.empty()) {
      EXPECT_EQ(art.ParseError.Message(), c.error) << c.name;
      EXPECT_FALSE(art.Parsed.HasValue()) << c.name;
      continue;
    }
    ASSERT_TRUE(art.ParseError.IsNil()) << c.name << ": " << art.ParseError.Message();
    const auto* list = art.Parsed.Get<BTRFSFilesystems>();
    ASSERT_NE(list, nullptr) << c.name;
    std::vector<std::string> got;
    for (const BTRFSFilesystem& fs : *list) {
      std::string row = fs.Label + "|" + fs.UUID + "|" + std::to_string(fs.Used) + "|";
      for (const BTRFSDevice& d : fs.Devices) {
        row += std::to_string(d.Size) + ":" + std::to_string(d.Used) + ":" + d.Path + ",";
      }
      got.push_back(row);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// ---- zpool ------------------------------------------------------------------------------

TEST(ParseZpools, PairsOfSizeAndFree) {
  // Pool rows come in pairs with the same name: the first row gives Capacity and the second gives
  // Available. As "backup pool" shows, a name may contain a blank, and the number is taken from
  // the end of the row.
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> want;  // "name|capacity|available"
    std::string error{};            // set: Parsed is an empty list
  };
  // An odd row count, such as three rows, fails before any pair is used. A failing pair also
  // discards pairs parsed before it.
  const std::vector<Case> cases = {
      {"two pools", "tank\t100\ntank\t40\nbackup pool\t2000\nbackup pool\t1500\n",
       {"tank|100|40", "backup pool|2000|1500"}},
      {"empty content", "", {}},
      {"three rows", "tank 100\ntank 40\nother 5\n", {}, "invalid input: odd number of lines"},
      {"names that differ in a pair", "tank 100\nother 40\n", {},
       "invalid input: non matching zpool names 'tank' and 'other'"},
      {"a value that is not a number", "tank 100\ntank 40G\n", {},
       "failed to parse zpool row: invalid size value '40G': strconv.ParseInt: parsing \"40G\": "
       "invalid syntax"},
      {"a row of one field", "tank 100\ntank\n", {},
       "failed to parse zpool row: unexpected number of parts (1), expected at least 2"},
      {"over-long line ends the reading", "tank 100\ntank 40\n" + LongLine() + "\nx\n",
       {"tank|100|40"}},
  };
  for (const Case& c : cases) {
    Artifact art = Parse(parseZpools, c.content);
    const auto* pools = art.Parsed.Get<Zpools>();
    ASSERT_NE(pools, nullptr) << c.name;
    std::vector<std::string> got;
    for (const features::Zpool& p : *pools) {
      got.push_back(p.Name + "|" + std::to_string(p.Capacity) + "|" + std::to_string(p.Available));
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(art.ParseError.IsNil() ? "" : art.ParseError.Message(), c.error) << c.name;
  }
  // The encoded pool has exactly the members Name, Capacity and Available, in that order.
  Artifact two = Parse(parseZpools, "tank 100\ntank 40\n");
  EXPECT_EQ(ParsedToJSON(two).value(), R"([{"Name":"tank","Capacity":100,"Available":40}])");
}

// ---- diskstats --------------------------------------------------------------------------

Artifact ParseDiskStatsAt(const std::string& path, std::string_view content) {
  // The path is set because the sample index is read from it. The parser is reached through
  // ParsersByType, so the test also checks that it is registered under kLDTDiskStats.
  Artifact art;
  art.InputType = features::kLDTDiskStats;
  art.OriginalPath = path;
  art.Content = SharedText(std::string(content));
  ParsersByType().at(features::kLDTDiskStats)(applogger::Discard(), art, content);
  return art;
}

TEST(ParseDiskStats, SampleIndexFromPathAndCounters) {
  // Reads are the fourth field and writes the eighth: 12345 and 6789 for the first sda line. Both
  // are overwritten by 5 and 6 from the last sda line, which has only 14 fields and is still
  // accepted.
  const std::string lines =
      "   8       0 sda 12345 10 2000 300 6789 20 4000 500 0 800 900 0 0 0 0 0 0\n"
      " 253       0 dm-0 1 0 0 0 2 0 0 0 0 0 0 0 0 0 0\n"
      "   8       0 sda 5 0 0 0 6 0 0 0 0 0 0\n";  // a later line overwrites (14 fields)
  struct Case {
    std::string name;
    std::string path;
    std::string content;
    int index;  // < 0: fails with error
    std::map<std::string, std::pair<uint64_t, uint64_t>> want;
    std::string error{};
  };
  // Index is a uint8_t, so 258 keeps only its low 8 bits: 258 − 256 = 2.
  const std::vector<Case> cases = {
      {"sample 2", "./diskstats/2", lines, 2, {{"sda", {5, 6}}, {"dm-0", {1, 2}}}},
      {"sample number keeps its low 8 bits", "./diskstats/258", "", 2, {}},
      {"over-long line ends the reading", "./diskstats/1",
       "8 0 sda 1 0 0 0 2 0 0 0 0 0 0\n" + LongLine() + "\nbad\n", 1, {{"sda", {1, 2}}}},
      {"a path without the prefix", "./files/proc/diskstats", lines, -1, {},
       "unable to parse sample index from path: ./files/proc/diskstats, expected prefix: "
       "./diskstats/"},
      {"a sample name that is not a number", "./diskstats/first", lines, -1, {},
       "unable to parse sample index from path: ./diskstats/first, error: strconv.ParseUint: "
       "parsing \"first\": invalid syntax"},
      {"fewer than 14 fields", "./diskstats/1", "8 0 sda 1 0 0 0 2 0 0 0 0 0\n", -1, {},
       "invalid /proc/diskstats line: \"8 0 sda 1 0 0 0 2 0 0 0 0 0\""},
      {"reads not a number", "./diskstats/1", "8 0 sda x 0 0 0 2 0 0 0 0 0 0\n", -1, {},
       "unable to parse readIOs: 8 0 sda x 0 0 0 2 0 0 0 0 0 0, error: strconv.ParseUint: "
       "parsing \"x\": invalid syntax"},
      {"writes not a number", "./diskstats/1", "8 0 sda 1 0 0 0 -2 0 0 0 0 0 0\n", -1, {},
       "unable to parse writeIOs: 8 0 sda 1 0 0 0 -2 0 0 0 0 0 0, error: strconv.ParseUint: "
       "parsing \"-2\": invalid syntax"},
  };
  // Cases with a negative index must fail and leave Parsed with no value.
  for (const Case& c : cases) {
    Artifact art = ParseDiskStatsAt(c.path, c.content);
    if (c.index < 0) {
      EXPECT_EQ(art.ParseError.Message(), c.error) << c.name;
      EXPECT_FALSE(art.Parsed.HasValue()) << c.name;
      continue;
    }
    ASSERT_TRUE(art.ParseError.IsNil()) << c.name << ": " << art.ParseError.Message();
    const auto* s = art.Parsed.Get<DiskStatsSamples>();
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->Index, c.index) << c.name;
    std::map<std::string, std::pair<uint64_t, uint64_t>> got;
    for (const auto& [dev, d] : s->Values) got[dev] = {d.ReadIOs, d.WriteIOs};
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A live sample read under the path "./diskstats/1" must parse and take index 1.
TEST(ParseDiskStats, RealSampleOfThisMachine) {
  auto content = ReadFile("/proc/diskstats");
  if (!content) GTEST_SKIP() << "no /proc/diskstats";
  Artifact art = ParseDiskStatsAt("./diskstats/1", *content);
  ASSERT_TRUE(art.ParseError.IsNil()) << art.ParseError.Message() << "\n" << *content;
  ASSERT_NE(art.Parsed.Get<DiskStatsSamples>(), nullptr);
  EXPECT_EQ(art.Parsed.Get<DiskStatsSamples>()->Index, 1);
}

// ---- exports ----------------------------------------------------------------------------

TEST(ParseExports, ContentUnchangedBytesIncluded) {
  // Content is stored byte for byte, including bytes that are not UTF-8 and an empty text, and no
  // error is ever set.
  const std::string content = "/srv/nfs 10.0.0.0/24(rw,sync)\n# \xff\xfe not UTF-8\n";
  for (const std::string& text : {content, std::string()}) {
    Artifact art = Parse(parseExports, text);
    EXPECT_TRUE(art.ParseError.IsNil());
    const auto* e = art.Parsed.Get<features::NFSExports>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->String(), text);
  }
}

// ---- through the archive reader ----------------------------------------------------------

// Read from an archive and parsed through the parser table, one malformed file marks only its
// own artifact.
TEST(StorageAndNetworkParsers, OneMalformedFileSetsOnlyItsOwnError) {
  // The same lsblk text serves both the full and the fallback listing, because the fallback form
  // needs only the six mandatory keys.
  const std::string lsblk =
      "NAME=\"vda\" SIZE=\"10\" TYPE=\"disk\" LABEL=\"\" UUID=\"\" MOUNTPOINT=\"/\"\n";
  const std::string diskstats = "8 0 vda 1 0 0 0 2 0 0 0 0 0 0\n";
  // The df file holds a title line and a one-field row; it is the only malformed file in the
  // archive.
  std::string data = testing::BuildTar(
      {
          {"./commands/lsblk", lsblk},
          {"./commands/lsblk-fallback", lsblk},
          {"./commands/df", "Filesystem Type 1K-blocks Used Available Use% Mounted on\n/dev/vda\n"},
          {"./files/etc/fstab", "UUID=x / ext4 removed 0 1\n"},
          {"./commands/btrfs", "Label: none  uuid: u\n\tdevid 1 size 1 used 1 path /dev/vdb\n"},
          {"./commands/zpool", "tank 100\ntank 40\n"},
          {"./diskstats/1", diskstats},
          {"./diskstats/2", diskstats},
          {"./files/etc/exports", "/srv *(ro)\n"},
          {"./files/proc/net/dev", "a\nb\n  lo: 1 0 0 0 0 0 0 0 2 0 0\n"},
          {"./commands/ip", "1: lo: <LOOPBACK> state UNKNOWN\n link/loopback 00:00:00:00:00:00\n"},
          {"./commands/ss", "Netid State Recv-Q Send-Q Local Address:Port Peer Address:PortProcess\n"},
          {"./commands/netstat", "a\nb\n"},
          {"./files/etc/hosts", "127.0.0.1 localhost\n"},
      },
      true);
  // The reader groups artifacts by input type, and types without a parser are skipped.
  auto c = ReadTarFromReader(data, applogger::Discard());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  size_t parsed = 0;
  for (auto& [type, list] : *c) {
    auto parser = ParsersByType().find(type);
    if (parser == ParsersByType().end()) continue;
    for (auto& art : list) {
      // Content is a byte buffer, viewed as characters for the parser.
      std::string_view content(reinterpret_cast<const char*>(art->Content.data()),
                               art->Content.size());
      parser->second(applogger::Discard(), *art, content);
      ++parsed;
      if (type == features::kLDTDiskUsage) {
        // The df artifact fails with a one-field row, and its parsed value still encodes as an
        // empty JSON list.
        EXPECT_EQ(art->ParseError.Message(),
                  "invalid number of parts in df row: got 1, want at least 7");
        EXPECT_EQ(ParsedToJSON(*art).value(), "[]");
        continue;
      }
      EXPECT_TRUE(art->ParseError.IsNil()) << type.String() << ": " << art->ParseError.Message();
      auto json = ParsedToJSON(*art);
      ASSERT_TRUE(json.has_value()) << type.String() << ": " << json.error().Message();
      // Each other parser leaves a value that encodes to JSON other than null.
      EXPECT_NE(*json, "null") << type.String();
    }
  }
  // The count covers every artifact handed to a parser, across all the types the reader produced.
  EXPECT_EQ(parsed, 15u);
  ASSERT_EQ((*c)[features::kLDTDiskStats].size(), 2u);
  std::set<int> indexes;
  for (auto& art : (*c)[features::kLDTDiskStats]) {
    indexes.insert(art->Parsed.Get<DiskStatsSamples>()->Index);
  }
  // The two diskstats files take their indexes from their paths, 1 and 2.
  EXPECT_EQ(indexes, (std::set<int>{1, 2}));
  // The fallback artifact shows the JSON member order of BlockDevice, with empty Tran and
  // Subsystems.
  EXPECT_EQ(ParsedToJSON(*(*c)[features::kLDTLsblkFallback][0]).value(),
            R"({"Devices":[{"Name":"vda","UUID":"","Label":"","Type":"disk","SizeBytes":10,)"
            R"("MountPoint":"/","Tran":"","Subsystems":""}]})");
}

}  // namespace
}  // namespace kavet::artifacts
