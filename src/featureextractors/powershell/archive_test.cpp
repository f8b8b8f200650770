/*
 * Tests the Windows archive layer: path normalisation, which reader handles which input, the
 * "windows" marker, tar failures and limits, duplicate names, text decoding, collection-error
 * look-up, zip checksum errors, error merging and the timestamp provider. Archives are built in
 * memory by BuildArchive, and gzip() compresses data directly to produce streams the builder does
 * not make.
 */
#include "featureextractors/powershell/archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>

#include "base/time.h"
#include "featureextractors/powershell/testing/winarch_builder.h"
#include "fitassessment/features/feature.h"

namespace kavet::featureextractors::powershell {
namespace {

using testing::BuildArchive;
using testing::Kind;

// A window of 15 + 16 makes zlib write a gzip wrapper; the buffer is sized from deflateBound with
// some spare, so one Z_FINISH call completes the stream, and the result is then cut to total_out.
std::string gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Kept as a function so the ternary below has one result type.
std::string message(const Error& e) { return e.Message(); }

// Case and inner "./" or "//" sequences survive; only separators change and outer slashes are
// removed.
TEST(ArchiveTest, NormalizeFilePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"wmi\\os.csv", "wmi/os.csv"}, {"/windows", "windows"},   {"\\windows", "windows"},
      {"windows/", "windows"},       {"./windows", "./windows"}, {"a//b", "a//b"},
      {"/windows/", "windows"},      {"\\windows\\", "windows"}, {".\\windows", "./windows"},
      {"//", ""},                    {"Wmi/OS.csv", "Wmi/OS.csv"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeFilePath(in), want) << in;
}

TEST(ArchiveTest, ArchiveKindAndMarker) {
  struct Case {
    std::string name;
    std::string data;
    bool ok;
  };
  // The tar is reused below, split at byte 700 into two gzip members that must read back as one
  // stream with both entries.
  const std::string tar = BuildArchive(Kind::kTar, {{"windows", ""}, {"wmi\\os.csv", "x"}});
  const Case cases[] = {
      {"zip", BuildArchive(Kind::kZip, {{"windows", ""}}), true},
      {"tar", tar, true},
      {"tgz", BuildArchive(Kind::kTgz, {{"windows", ""}}), true},
      {"two gzip members", gzip(tar.substr(0, 700)) + gzip(tar.substr(700)), true},
      {"marker with a trailing slash", BuildArchive(Kind::kTar, {{"windows/", ""}}), true},
      {"marker with a leading slash", BuildArchive(Kind::kZip, {{"/windows", ""}}), true},
      {"marker with a leading backslash", BuildArchive(Kind::kZip, {{"\\windows", ""}}), true},
      {"marker with both slashes", BuildArchive(Kind::kTgz, {{"/windows/", ""}}), true},
      {"marker as a zip folder entry", BuildArchive(Kind::kZip, {{"windows/", ""}}), true},
      {"marker with a leading dot", BuildArchive(Kind::kZip, {{"./windows", ""}}), false},
      {"marker with a leading dot and backslash", BuildArchive(Kind::kTar, {{".\\windows", ""}}), false},
      {"zip without marker", BuildArchive(Kind::kZip, {{"wmi/os.csv", ""}}), false},
      {"empty", "", false},
      {"gzip of nothing", gzip(""), false},
      {"only zero blocks", std::string(10240, '\0'), false},
  };
  for (const Case& c : cases) {
    Result<archive> a = parseWDTArchive(c.data);
    EXPECT_EQ(bool(a), c.ok) << c.name << ": " << (a ? "" : message(a.error()));
    // Each rejected case must reach the marker check, not fail inside a reader: a leading "./" is
    // kept by normalisation, and empty input, an empty gzip stream and tar end blocks all parse to
    // no entries.
    if (!c.ok && a.error().Message() != "unrecognized wdt archive format") {
      ADD_FAILURE() << c.name << ": " << a.error().Message();
    }
  }
  Result<archive> a = parseWDTArchive(tar);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->contains("wmi/os.csv"));
  a = parseWDTArchive(gzip(tar.substr(0, 700)) + gzip(tar.substr(700)));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 2u);
}

TEST(ArchiveTest, DamagedTarIsTheTarReadersError) {
  const std::string tar = BuildArchive(Kind::kTar, {{"windows", ""}, {"big", std::string(5000, 'z')}});
  for (const std::string& bad :
       {std::string("PK\3\4"), tar.substr(0, 1500), gzip(tar).substr(0, 60), std::string("garbage")}) {
    Result<archive> a = parseWDTArchive(bad);
    ASSERT_FALSE(a) << bad.size();
    EXPECT_NE(a.error().Message(), "unrecognized wdt archive format") << bad.size();
  }
  // Which reader answers: zip only past 4 bytes, gzip only past 2.
  const std::string zip = BuildArchive(Kind::kZip, {{"windows", ""}});
  const struct {
    std::string data;
    bool zipReader;
  } kinds[] = {
      {std::string("PK\3\4"), false},
      {std::string("PK\3\4x"), true},
      {zip.substr(0, zip.size() - 1), true},
      {std::string("\x1F\x8B"), false},
      {std::string("\x1F\x8B\x08"), false},
  };
  for (const auto& k : kinds) {
    Result<archive> a = parseWDTArchive(k.data);
    ASSERT_FALSE(a) << k.data.size();
    // Only the zip reader's errors start with "zip: ", which tells the two readers apart.
    EXPECT_EQ(a.error().Message().starts_with("zip: "), k.zipReader)
        << k.data.size() << ": " << a.error().Message();
  }
}

// A damaged header after a valid entry fails the archive instead of being read past.
TEST(ArchiveTest, DamagedHeaderAfterAValidEntryFailsTheArchive) {
  std::string tar = BuildArchive(Kind::kTar, {{"windows", std::string(512, 'w')}, {"b", "x"}});
  // The second header starts at 1024, after the first 512-byte header and 512 bytes of content;
  // its first 100 bytes are the name field.
  std::fill_n(tar.begin() + 1024, 100, 'x');  // the second header's name field
  // A megabyte of filler follows, so the reader has plenty of input past the damage; the archive
  // must fail anyway, both plain and gzipped.
  tar += std::string(size_t{1} << 20, 'x');
  for (const std::string& bad : {tar, gzip(tar)}) {
    Result<archive> a = parseWDTArchive(bad);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().Message().find("damaged archive: "), std::string::npos)
        << a.error().Message();
  }
}

TEST(ArchiveTest, LaterDuplicatesReplaceEarlierOnes) {
  // Both names normalise to "a/b", and the later zip entry wins.
  const std::string zip = BuildArchive(Kind::kZip, {{"windows", ""}, {"a\\b", "first"}, {"a/b", "second"}});
  Result<archive> a = parseWDTArchive(zip);
  ASSERT_TRUE(a);
  Result<std::string> text = readTextFile(*a->at("a/b"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "second");
}

TEST(ArchiveTest, TooManyTarEntriesFailTheArchive) {
  testing::Entries entries{{"windows", ""}};
  // With the marker, this makes 100,001 entries, one over the limit.
  for (uint64_t i = 0; i < kMaxArchiveEntries; ++i) entries.emplace_back("e" + std::to_string(i), "");
  Result<archive> a = parseWDTArchive(BuildArchive(Kind::kTar, entries));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "tar archive exceeds the limit of 100000 entries");
}

// Expected UTF-8 per case: BOMs are dropped; the pair D83D DE00 becomes U+1F600; a lone D800
// followed by "x" becomes U+FFFD then "x"; an odd last byte and the bad 0xFF and truncated 0xC3
// each become U+FFFD; valid UTF-8 passes unchanged.
TEST(ArchiveTest, DecodeText) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xEF\xBB\xBFmarked", "marked"},
      {testing::UTF16LE("a,b\r\n"), "a,b\r\n"},
      {std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},  // a surrogate pair
      {std::string("\xFF\xFE\x00\xD8x\0", 6), "\xEF\xBF\xBDx"},           // a lone surrogate
      {std::string("\xFF\xFEh\0i", 5), "h\xEF\xBF\xBD"},                   // an odd last byte
      {"a\xFF" "b\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decodeText(in), want) << in;
}

TEST(ArchiveTest, CollectionErrorsAndMissingEntries) {
  const std::string zip = BuildArchive(
      Kind::kZip, {{"windows", ""},
                   {"wmi.error", testing::UTF16LE("WMI not reachable\r\n")},
                   {"ps\\firmware.txt.error", "no access "},
                   {"ps\\firmware.txt", "UEFI"},
                   {"ps\\bitlocker.csv.error", "denied\r\n"}});
  Result<archive> a = parseWDTArchive(zip);
  ASSERT_TRUE(a);
  // The folder's error, untrimmed.
  Result<std::string> r = findAndReadTextFile(*a, "wmi/os.csv", "GuestOS");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "collecting wmi data: WMI not reachable\r\n");
  // A present entry is read; the error beside it is ignored.
  r = findAndReadTextFile(*a, "ps/firmware.txt", "Firmware");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "UEFI");
  // The file's own error wins.
  r = findAndReadTextFile(*a, "ps/bitlocker.csv", "BitLockerVolumes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "collecting ps/bitlocker.csv data: denied\r\n");
  // Nothing at all: missing data for the feature.
  r = findAndReadTextFile(*a, "cmds/hostname.txt", "MachineName");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsErr(r.error(), features::NewErrorFeatureDataMissing("MachineName")));

  // The look-up order for "wmi/os.csv": its own ".error", then the folder's; nothing else.
  const struct {
    testing::Entries entries;
    std::string want;  // empty: missing data
  } order[] = {
      {{{"wmi/os.csv.error", "own\r\n"}, {"wmi.error", "folder"}}, "collecting wmi/os.csv data: own\r\n"},
      {{{"wmi\\os.csv.error", "own"}}, "collecting wmi/os.csv data: own"},
      {{{"wmi.error", "folder"}}, "collecting wmi data: folder"},
      {{{"wmi/os.error", "x"}, {"wmi/.error", "x"}, {"os.csv.error", "x"}, {".error", "x"}}, ""},
      {{{"wmi/os.csv.error", ""}}, "collecting wmi/os.csv data: "},
  };
  for (const auto& c : order) {
    testing::Entries entries{{"windows", ""}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    Result<archive> files = parseWDTArchive(BuildArchive(Kind::kTar, entries));
    ASSERT_TRUE(files);
    r = findAndReadTextFile(*files, "wmi/os.csv", "GuestOS");
    ASSERT_FALSE(r) << c.want;
    if (c.want.empty()) {
      EXPECT_TRUE(Is<features::ErrorFeatureDataMissing>(r.error())) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(ArchiveTest, ZipEntryErrorsStayWithTheEntry) {
  std::string zip = BuildArchive(Kind::kZip, {{"windows", ""}, {"wmi\\bios.csv", "Name\r\nX\r\n"}});
  const std::string name = "wmi\\bios.csv";
  const size_t local = zip.find(name);
  const size_t central = zip.find(name, local + name.size());
  // A zip local header is 30 bytes and a central header 46, so offsets 14 and 16 are the CRC-32
  // field of each. Flipping one bit in both keeps the directory consistent, so parsing succeeds
  // and only reading the entry fails the checksum.
  zip[local - 30 + 14] ^= 0x01;
  zip[central - 46 + 16] ^= 0x01;
  Result<archive> a = parseWDTArchive(zip);
  ASSERT_TRUE(a) << a.error().Message();
  // Every Open inflates and checks again: nothing is cached.
  for (int i = 0; i < 2; ++i) {
    Result<std::string> r = findAndReadTextFile(*a, "wmi/bios.csv", "BIOSName");
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().Message(), "reading zip file wmi/bios.csv: zip: checksum error");
  }
}

TEST(ArchiveTest, CombineErrors) {
  const Error missingWMI = features::NewErrorFeatureDataMissing("GuestOS");
  const Error realPS = NewError("expected 1 row in psVersiontable.csv, but found 2");
  const Error realWMI = NewError("windows version: bad");
  {
    std::map<std::string, Error> m{{"WMI", missingWMI}, {"PSVersionTable", realPS}};
    // The missing-data error is dropped and the one real error comes back unchanged, without the
    // summary prefix.
    EXPECT_EQ(combineErrors(m).Message(), realPS.Message());
    EXPECT_EQ(m.size(), 1u);  // the map is changed
  }
  {
    std::map<std::string, Error> m{{"WMI", realWMI}, {"PSVersionTable", realPS}};
    // Two real errors: one line each, sorted by source name.
    EXPECT_EQ(combineErrors(m).Message(),
              "could not extract feature from any source:\nPSVersionTable: expected 1 row in "
              "psVersiontable.csv, but found 2\nWMI: windows version: bad");
  }
  {
    const Error missingPS = features::NewErrorFeatureDataMissing("RAMSize", "ps");
    std::map<std::string, Error> m{{"B", missingWMI}, {"A", missingPS}};
    // Both errors are missing-data: "A" is dropped while two remain, leaving "B".
    EXPECT_TRUE(IsErr(combineErrors(m), missingWMI));  // the last in name order
  }
}

TEST(ArchiveTest, Timestamp) {
  const std::string zip = BuildArchive(Kind::kZip, {{"windows", ""},
                                                    {"timestamp", "2024-05-06T07:08:09.0000000Z\r\n"}});
  Result<archive> a = parseWDTArchive(zip);
  ASSERT_TRUE(a);
  Result<features::FeaturePtr> f = timestamp(*a, applogger::Discard());
  ASSERT_TRUE(f) << f.error().Message();
  // Seven fractional digits and a trailing line break are accepted; the evidence keeps the raw
  // text, and the zero fraction vanishes when formatted.
  EXPECT_EQ((*f)->Evidence, "2024-05-06T07:08:09.0000000Z\r\n");
  EXPECT_EQ((*f)->Confidence, 4u);
  ASSERT_TRUE((*f)->Value.Get<Time>());
  EXPECT_EQ(FormatRFC3339(*(*f)->Value.Get<Time>()), "2024-05-06T07:08:09Z");

  Result<Time> local = parseUtcTime(" 2024-05-06T09:08:09.123+02:00\n");
  ASSERT_TRUE(local);
  EXPECT_EQ(FormatRFC3339Nano(*local), "2024-05-06T09:08:09.123+02:00");  // the offset stays
  // A time without a zone is rejected, as is empty text.
  EXPECT_FALSE(parseUtcTime("2024-05-06T07:08:09"));
  EXPECT_FALSE(parseUtcTime(""));

  const std::string noTimestamp = BuildArchive(Kind::kZip, {{"windows", ""}});
  Result<archive> none = parseWDTArchive(noTimestamp);  // views noTimestamp
  ASSERT_TRUE(none);
  f = timestamp(*none, applogger::Discard());
  ASSERT_FALSE(f);
  // With no timestamp entry and no .error entry, the provider returns the data-missing error.
  EXPECT_TRUE(Is<features::ErrorFeatureDataMissing>(f.error()));
}

}  // namespace
}  // namespace kavet::featureextractors::powershell
