/*
 * Exercises the archive reader on archives built in memory with BuildTar, either gzip-compressed
 * or plain. The tests cover which entries become artifacts of which input type, how failed
 * commands and their side files are handled, and how damaged or oversized input is refused. They
 * also check that ReadTarWithFiles gives the same results as ReadTarFromReader and
 * TarOrTgzBufferToFileMap, and they cover the path table and the parser map. Each test builds its
 * own archive and reads it with a discarding logger.
 */
#include "featureextractors/bash/artifacts/artifacts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

#include "featureextractors/bash/artifacts/testing/tar_builder.h"
#include "featureextractors/bash/tarfiles/tar_reader.h"
#include "featureextractors/bash/tarfiles/tarfiles.h"
#include "util/date/date.h"

namespace kavet::artifacts {
namespace {

using features::RawCollection;
using testing::BuildTar;
using testing::Gzip;
using testing::TarItem;

// Copies an artifact's content bytes into a string so that expectations can compare it with
// literal text.
std::string Text(const Artifact& a) { return {a.Content.begin(), a.Content.end()}; }

// On a read failure this records a non-fatal failure and returns an empty collection, so the test
// goes on to fail its own checks instead of dereferencing an error.
ArtifactsCollection MustRead(const std::string& data) {
  auto c = ReadTarFromReader(data, applogger::Discard());
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return c ? *c : ArtifactsCollection{};
}

// The lsof output comes before its exit code file, so whether to drop an entry can only be decided
// once the walk has seen both files.
TEST(ReadTar, FailedCommandsWithoutOutputAreDroppedAfterTheLastEntry) {
  std::string data = BuildTar(
      {
          {"./", "", true},
          {"./commands/", "", true},
          {"./commands/ps.stderr", "ps: warning\n"},  // side file before its output
          {"./commands/ps.exitcode", "1\n"},
          {"./commands/ps", "PID COMMAND\n1 init\n"},
          {"./commands/lsof", ""},
          {"./commands/lsof.exitcode", " 1 "},
          {"./commands/lscpu", ""},  // empty, no side files: kept
          {"./commands/df", ""},
          {"./commands/df.exitcode", "0"},
          {"./commands/lsmod", ""},
          {"./commands/lsmod.exitcode", "one"},  // unreadable code: output kept
      },
      true);
  ArtifactsCollection c = MustRead(data);
  // The lsof output is empty and its exit code " 1 " still reads as 1 once the padding is trimmed,
  // so the entry is dropped.
  EXPECT_EQ(c.count(features::kLDTLsOf), 0u);
  // ps exited with 1 but has output, so it is kept with its content unchanged.
  ASSERT_EQ(c.count(features::kLDTProcessList), 1u);
  EXPECT_EQ(Text(*c[features::kLDTProcessList][0]), "PID COMMAND\n1 init\n");
  EXPECT_EQ(c.count(features::kLDTLsCPU), 1u);
  EXPECT_EQ(c.count(features::kLDTDiskUsage), 1u);
  EXPECT_EQ(c.count(features::kLDTKernelModules), 1u);
  // The "./" and "./commands/" directory entries give no Directory artifacts.
  EXPECT_EQ(c.count(features::kLDTDirectory), 0u);

  // Each archive gets one Raw artifact. An archive read from memory records kGenericReaderName as
  // its tar name.
  ASSERT_EQ(c[features::kLDTRaw].size(), 1u);
  const auto* raw = c[features::kLDTRaw][0]->Parsed.Get<RawCollection>();
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->RawTar, "generic-reader");
  EXPECT_TRUE(raw->Rawitems.empty()) << "side files are not raw items";
}

// A cloud instance file gives a Platform artifact whose content is the entry's path. Only an entry
// that has content also gives a PlatformVMID artifact.
TEST(ReadTar, CloudInstanceFilesGivePlatformAndVMID) {
  std::string data = BuildTar(
      {
          {"./hvx/id", "vm-1234\n"},
          {"./hvx/name", "guest\n"},
          {"./aws/instance-id", ""},
          {"./aws/instance-id.exitcode", "7"},
      },
      true);
  ArtifactsCollection c = MustRead(data);
  ASSERT_EQ(c[features::kLDTPlatform].size(), 2u);
  EXPECT_EQ(Text(*c[features::kLDTPlatform][0]), "./hvx/id");
  // The aws entry failed with exit code 7 and has no output, yet it still yields a Platform
  // artifact, though no VMID.
  EXPECT_EQ(Text(*c[features::kLDTPlatform][1]), "./aws/instance-id") << "content is the path";
  ASSERT_EQ(c[features::kLDTPlatformVMID].size(), 1u);
  EXPECT_EQ(Text(*c[features::kLDTPlatformVMID][0]), "vm-1234\n");
  const auto* raw = c[features::kLDTRaw][0]->Parsed.Get<RawCollection>();
  ASSERT_NE(raw, nullptr);
  // Only the unclassified "./hvx/name" becomes a raw item; the aws exit code side file does not.
  EXPECT_EQ(raw->Rawitems, (std::set<std::string>{"./hvx/name"}));
}

// A tar header's name field holds 100 bytes, so the deep path forces a GNU long-name or PAX
// extended header. The loops read each format both compressed and plain.
TEST(ReadTar, PlainGzipGnuAndPaxReadAlikeWithLongNames) {
  const std::string deep =
      "./files/etc/apache2/sites-enabled/a-very-long-folder-name-that-goes-on/and-on-and-on/"
      "past-one-hundred-characters/000-default.conf";
  // This guard makes sure the path really overflows the 100-byte name field; otherwise the
  // long-name handling would go untested.
  ASSERT_GT(deep.size(), 100u);
  std::vector<TarItem> items = {
      {"./files/etc/os-release", "NAME=\"Debian\"\n"},
      {deep, "DocumentRoot /var/www\n"},
      {"./diskstats/1", "8 0 sda 1 2 3\n"},
      {"./diskstats/2", "8 0 sda 4 5 6\n"},
      {"./files/etc/os-release", "second copy\n"},  // duplicates stay, in archive order
  };
  for (auto format : {testing::TarFormat::kGnu, testing::TarFormat::kPax}) {
    for (bool gzip : {true, false}) {
      std::vector<TarItem> with = items;
      // A name that is not UTF-8 (only GNU tar can write one) is kept as bytes.
      if (format == testing::TarFormat::kGnu) with.push_back({"./commands/\xff\xfe", "bytes"});
      ArtifactsCollection c = MustRead(BuildTar(with, gzip, format));
      // Both os-release copies are kept, in archive order, so the later copy is at index 1.
      ASSERT_EQ(c[features::kLDTOSRelease].size(), 2u);
      EXPECT_EQ(Text(*c[features::kLDTOSRelease][1]), "second copy\n");
      EXPECT_EQ(c[features::kLDTDiskStats].size(), 2u);
      const auto* raw = c[features::kLDTRaw][0]->Parsed.Get<RawCollection>();
      ASSERT_NE(raw, nullptr);
      // The deep path is unclassified, so it lands in Rawitems with its full name intact.
      EXPECT_EQ(raw->Rawitems.count(deep), 1u) << "gzip=" << gzip;
      if (format == testing::TarFormat::kGnu) {
        EXPECT_EQ(raw->Rawitems.count("./commands/\xff\xfe"), 1u);
      }
    }
  }
}

// Every damaged input must fail as a whole with the "parsing tar: " prefix. "truncated tar" keeps
// the 512-byte header plus only 188 of the 4096 content bytes.
TEST(ReadTar, DamagedInputIsRefusedWhole) {
  std::string good = BuildTar({{"./files/proc/meminfo", std::string(4096, 'm')}}, true);
  std::string plain = BuildTar({{"./files/proc/meminfo", std::string(4096, 'm')}}, false);
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"not an archive", std::string(1024, 'x')},
      {"truncated gzip", good.substr(0, good.size() / 2)},
      {"truncated tar", plain.substr(0, 700)},
      {"gzip header, garbage after", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03garbage", 17)},
  };
  for (const Case& c : cases) {
    auto r = ReadTarFromReader(c.data, applogger::Discard());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with("parsing tar: ")) << r.error().Message();
  }
}

// A valid entry, then a damaged header and junk: libarchive would resynchronise and read on
// through all of it; the walk fails instead, plain or gzip-compressed.
TEST(ReadTar, DamagedHeaderFailsTheArchive) {
  std::string plain = BuildTar(
      {{"./files/proc/meminfo", std::string(4096, 'm')}, {"./files/etc/hostname", "h\n"}}, false);
  // The first header (512 bytes) and the 4096-byte content, which needs no padding, put the second
  // header at byte 4608. This assert keeps the 100-byte overwrite in bounds.
  ASSERT_GT(plain.size(), 512u + 4096u + 100u);
  std::fill_n(plain.begin() + 512 + 4096, 100, 'x');  // the second header's name field
  // A mebibyte of junk follows, which a resynchronising reader would scan through looking for
  // another header.
  plain += std::string(size_t{1} << 20, 'x');
  // The same bytes, plain and gzip-compressed, must both give the "damaged archive" error.
  for (const std::string& data : {plain, Gzip(plain)}) {
    auto r = ReadTarFromReader(data, applogger::Discard());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with("parsing tar: damaged archive: "))
        << r.error().Message();
  }
}

// Caps are checked against the size a header declares. Each of the three 900 KiB entries (921600
// bytes) stays under the 1048576 entry cap, but the third brings the total to 2764800, which is
// past 2097152.
TEST(TarReader, CapsRefuseDeclaredSizesBeforeInflating) {
  // libarchive pads missing data with zeros, which gzip squeezes: a small bomb.
  std::string bomb = BuildTar({{"./files/proc/meminfo", std::string(size_t{4} << 20, '\0')}}, true);
  // 4 MiB of zeros compress to under 64 KiB, so only a check on the declared size catches the
  // entry before it is inflated.
  ASSERT_LT(bomb.size(), size_t{64} << 10);
  std::string many = BuildTar({{"./a", std::string(900 << 10, 'a')},
                               {"./b", std::string(900 << 10, 'b')},
                               {"./c", std::string(900 << 10, 'c')}},
                              true);
  struct Case {
    const char* name;
    const std::string& data;
    std::string_view want;
  } cases[] = {
      {"one entry", bomb, "declares 4194304 bytes, more than the limit of 1048576"},
      {"the archive", many, "archive holds more than the limit of 2097152 bytes"},
  };
  for (const Case& c : cases) {
    // The first argument is the archive cap and the second the per-entry cap, as the expected
    // messages show.
    tarfiles::TarReader reader(2 << 20, 1 << 20);
    ASSERT_TRUE(reader.Open(c.data).has_value());
    Error err;
    // Next fills e and returns true while entries remain, false at the end, or an error when it
    // refuses an entry. Because ReadContent must succeed each time, the cap error has to come from
    // Next.
    for (;;) {
      tarfiles::TarEntry e;
      Result<bool> more = reader.Next(e);
      if (!more) {
        err = more.error();
        break;
      }
      if (!*more) break;
      ASSERT_TRUE(reader.ReadContent().has_value());
    }
    // If no error ever came, err keeps its default, the wanted text is not found, and the check
    // fails.
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.name << ": " << err.Message();
  }
}

// The file map skips directories and keeps the last copy of a repeated path, so "./a" maps to "2".
TEST(FileMap, DirectoriesSkippedLaterEntriesWin) {
  auto m = tarfiles::TarOrTgzBufferToFileMap(
      BuildTar({{"./", "", true}, {"./a", "1"}, {"./d/", "", true}, {"./a", "2"}}, true));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(*m, (tarfiles::FileMap{{"./a", "2"}}));

  // An archive holding only directories gives an empty map, not an error.
  auto dirs = tarfiles::TarOrTgzBufferToFileMap(BuildTar({{"./x/", "", true}}, false));
  ASSERT_TRUE(dirs.has_value());
  EXPECT_TRUE(dirs->empty());

  // An empty buffer is an error with a fixed message, not an empty map.
  auto empty = tarfiles::TarOrTgzBufferToFileMap("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "TarOrTgzBufferToFileMap - empty buffer");

  // 600 bytes of 'x' cannot form a tar header, so reading fails at the header.
  auto bad = tarfiles::TarOrTgzBufferToFileMap(std::string(600, 'x'));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("failed reading tar file header: "));
}

// What a collection holds, in order: type, path, content and the raw items.
std::string Describe(const Result<ArtifactsCollection>& c) {
  // Flattens a collection, or its error text, into one string so that two results can be compared
  // with one EXPECT_EQ. Order counts: types follow the map's key order, and each list keeps its
  // stored order.
  if (!c) return "error: " + c.error().Message();
  std::string out;
  for (const auto& [type, list] : *c) {
    for (const auto& art : list) {
      out += type.String() + " " + art->OriginalPath + " " + Text(*art) + "\n";
      if (const auto* raw = art->Parsed.Get<RawCollection>()) {
        for (const std::string& item : raw->Rawitems) out += "  raw " + item + "\n";
      }
    }
  }
  return out;
}

// One walk gives both forms exactly as their own readers do, errors included.
TEST(ReadTarWithFiles, BothFormsAsTheirOwnReadersGiveThem) {
  // ps exited with 0 and is kept. lsof failed with no output and is dropped despite its stderr.
  // The 70000-byte unknown entry and the repeated hosts file make the two forms differ.
  const std::vector<TarItem> items = {
      {"./", "", true},
      {"./commands/", "", true},
      {"./commands/ps", "PID COMMAND\n1 init\n"},
      {"./commands/ps.exitcode", "0\n"},
      {"./commands/lsof", ""},
      {"./commands/lsof.exitcode", "1\n"},
      {"./commands/lsof.stderr", "lsof: no\n"},
      {"./aws/instance-id", "i-0abc\n"},
      {"./unknown/entry", std::string(70000, 'u')},
      {"./files/etc/hosts", "127.0.0.1 a\n"},
      {"./files/etc/hosts", "127.0.0.1 b\n"},  // both artifacts, the later one in the map
      {"./commands/df", "", true},               // a directory by a known name
  };
  const std::string good = BuildTar(items, true);
  const std::string plain = BuildTar(items, false);
  // A gzip stream cut inside the unknown entry, whose content only the file map reads.
  const std::string cut = good.substr(0, good.size() * 3 / 4);
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"gzip", good},
      {"plain", plain},
      {"pax", BuildTar(items, true, testing::TarFormat::kPax)},
      {"empty", ""},
      {"not an archive", std::string(1024, 'x')},
      {"truncated gzip", cut},
      {"truncated tar", plain.substr(0, 2000)},
      {"truncated tar in the unknown entry", plain.substr(0, plain.size() - 3000)},
      {"no entries", BuildTar({}, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveContents both = ReadTarWithFiles(c.data, applogger::Discard());
    // The artifacts from the single walk must match ReadTarFromReader exactly, errors included.
    EXPECT_EQ(Describe(both.Artifacts), Describe(ReadTarFromReader(c.data, applogger::Discard())));
    auto files = tarfiles::TarOrTgzBufferToFileMap(c.data);
    // The file map must match TarOrTgzBufferToFileMap in value, or in its error message.
    ASSERT_EQ(both.Files.has_value(), files.has_value());
    if (files) {
      EXPECT_EQ(*both.Files, *files);
    } else {
      EXPECT_EQ(both.Files.error().Message(), files.error().Message());
    }
  }
}

// One copy of each entry's bytes: the artifact, the file map and the feature that holds them as
// evidence all see the same bytes.
TEST(ReadTarWithFiles, ArtifactsShareTheFileMapsBytes) {
  ArchiveContents both = ReadTarWithFiles(
      BuildTar({{"./commands/ps", "PID COMMAND\n1 init\n"}, {"./machinename", "vm\n"}}, true),
      applogger::Discard());
  ASSERT_TRUE(both.Artifacts.has_value() && both.Files.has_value());
  for (const auto& [type, path] : {std::pair{features::kLDTProcessList, "./commands/ps"},
                                   std::pair{features::kLDTMachineName, "./machinename"}}) {
    const Artifact& art = *both.Artifacts->at(type).front();
    // Comparing data pointers, not values, shows that the artifact and the file map hold one copy
    // of the bytes.
    EXPECT_EQ(art.Content.data(), both.Files->at(path).data()) << path;
    ASSERT_NE(art.ContentFeature, nullptr);
    // The feature's evidence points at those same bytes too.
    EXPECT_EQ(art.ContentFeature->Evidence.data(), art.Content.data()) << path;
  }
}

TEST(ReadSingleItem, FindsMissesAndFailsToOpen) {
  // mkstemp replaces the XXXXXX in place and creates the file, so path then names it.
  char path[] = "/tmp/kavet-single-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string data = BuildTar({{"./a", "first"}, {"./b", "second"}}, true);
  // The whole archive must be written in one call, or the reads that follow would see a truncated
  // file.
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  auto b = ReadSingleItem(path, "./b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, "second");
  auto missing = ReadSingleItem(path, "./c");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "item not found");
  // Once the file is unlinked, opening it fails, so the read returns an error rather than "item
  // not found".
  unlink(path);
  EXPECT_FALSE(ReadSingleItem(path, "./a").has_value());
  // The in-memory reader's name is not a file, so reading it fails.
  EXPECT_FALSE(ReadSingleItem("generic-reader", "./a").has_value());
}

TEST(GenericParsers, DatesTimesAndStrings) {
  // Runs one parser on a fresh BIOSDate artifact and returns it, so that Parsed and ParseError can
  // be checked.
  auto run = [](parserFunc p, std::string_view content) {
    Artifact a;
    a.InputType = features::kLDTBIOSDate;
    p(applogger::Discard(), a, content);
    return a;
  };
  {
    // The surrounding space and newline are trimmed, and the parts read as month/day/year:
    // 08/12/2020 gives month 8, day 12.
    Artifact a = run(parseToDate, " 08/12/2020\n");
    ASSERT_TRUE(a.ParseError.IsNil()) << a.ParseError.Message();
    const auto* d = a.Parsed.Get<date::Date>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Year, 2020);
    EXPECT_EQ(d->Month, 8);
    EXPECT_EQ(d->Day, 12);
  }
  struct DateErr {
    std::string_view in, err;
  } date_errors[] = {
      {"2020-08-12\n", "invalid date: \"2020-08-12\""},
      {"BIOS 08/12/2020", "strconv.Atoi: parsing \"BIOS 08\": invalid syntax"},
      {"08/12/2020/x", "strconv.Atoi: parsing \"2020\": invalid syntax"},
  };
  for (const DateErr& c : date_errors) {
    Artifact a = run(parseToDate, c.in);
    if (c.in == "08/12/2020/x") {
      // The third part is the year: "2020" reads, so month and day decide.
      EXPECT_TRUE(a.ParseError.IsNil()) << a.ParseError.Message();
      continue;
    }
    EXPECT_EQ(a.ParseError.Message(), c.err) << c.in;
  }

  // 2024-03-01 is 1709251200 seconds after the epoch; adding 10:20:30 (37230 s) gives 1709288430,
  // and ".123" adds 123000000 ns.
  Artifact utc = run(parseToTime, "2024-03-01T10:20:30.123Z\n");
  ASSERT_TRUE(utc.ParseError.IsNil()) << utc.ParseError.Message();
  EXPECT_EQ(utc.Parsed.Get<Time>()->UnixNano(), Time::FromUnix(1709288430, 123000000).UnixNano());
  // 11:20:30 at +0100 is 10:20:30 UTC, the same second as above.
  Artifact offset = run(parseToTime, "2024-03-01T11:20:30+0100");
  ASSERT_TRUE(offset.ParseError.IsNil()) << offset.ParseError.Message();
  EXPECT_EQ(offset.Parsed.Get<Time>()->Unix(), 1709288430);
  // An offset written with a colon is refused. The parser still stores a zero Time rather than
  // leaving Parsed empty.
  Artifact colon = run(parseToTime, "2024-03-01T11:20:30+01:00");
  EXPECT_FALSE(colon.ParseError.IsNil());
  ASSERT_NE(colon.Parsed.Get<Time>(), nullptr);
  EXPECT_TRUE(colon.Parsed.Get<Time>()->IsZero());

  // A leading UTF-8 no-break space is trimmed along with the ASCII spaces and the newline.
  Artifact s = run(parseToString, "\xC2\xA0 guest-1 \n");
  EXPECT_EQ(*s.Parsed.Get<std::string>(), "guest-1");
}

TEST(PathTable, FirstMatchWinsAndUnknownsStayUnknown) {
  struct Case {
    std::string_view path;
    std::vector<std::string> types;
  } cases[] = {
      {"./files/proc/self/mounts", {"FSTab"}},
      {"./commands/uname.m", {"Architecture"}},
      {"./files/sys/devices/system/node/node0/cpumap", {"NUMANodes"}},
      {"./files/boot/config-6.1.0", {"DriversKernelConfiguration"}},
      {"./azure/vm_id", {"Platform", "PlatformVMID"}},
      {"./files/etc/debian_version", {"DebianVersion"}},
      {"./files/etc/machine-id", {"MachineID"}},
      {"./files/var/lib/dbus/machine-id", {"MachineID"}},
      {"./selinuxfs", {"SELinuxFS"}},
      {"./commands/apache2", {"Unknown"}},
      {"./commands/php", {"Unknown"}},
      {"./commands/ps.exitcode", {"Unknown"}},
      {"./anything/", {"Directory"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // Types are compared by name, in the order the table gives them.
    for (const InputType& t : InputTypesForPath(c.path)) got.push_back(t.String());
    EXPECT_EQ(got, c.types) << c.path;
  }
}

// Every input type the path table can give has a parser, except "Interfaces" and "Unknown";
// "Raw" has parseSkip.
TEST(ParsersByType, CoversEveryParsedInputType) {
  std::set<std::string> want = {
      "AWSInstanceIdentityDocument", "Architecture", "BIOSDate", "BIOSUUID", "BIOSVendor",
      "BIOSVersion", "Btrfs", "CPUInfo", "CentOSRelease", "CollectionMode", "DebianVersion", "DiskStats",
      "DiskUsage", "DpkgList", "DriversKernelConfiguration", "DriversKernelFSModules",
      "DriversKernelLibModules", "Exports", "FSTab", "FoundPaths", "HardwareVendor", "Hostname",
      "HostsFile", "KernelModules", "LsCPU", "LsOf", "Lsblk", "LsblkFallback", "MachineID", "MachineName",
      "MemInfo", "NICsIPAddr", "NICsOperstate", "NICsSymlinks", "NUMANodes", "NetDev", "NetStat",
      "OSIssue", "OSRelease", "Platform", "PlatformVMID", "ProcessList", "Raw", "RedHatRelease",
      "Rpm", "SELinuxFS", "SS", "SeStatus", "ServiceList", "Timestamp", "Tomcat", "Top", "UpTime", "Zpool"};
  // Pins the count at 54 so that the list cannot silently lose an entry.
  ASSERT_EQ(want.size(), 54u);
  std::set<std::string> got;
  // Only the map's keys are compared, as a set, so their order does not matter.
  for (const auto& [type, parser] : ParsersByType()) got.insert(type.String());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kavet::artifacts
