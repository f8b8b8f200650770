// The tar layout of the Windows scripts' fallback packing: byte layout of the header, the
// padding and the closing blocks, and that libarchive, GNU tar and the archive reader all take
// such a stream (each validates the checksum).
#include "featureextractors/powershell/testing/windows_tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "featureextractors/powershell/archive.h"
#include "testing/files.h"
#include "testing/peers.h"

namespace kavet::featureextractors::powershell::testing {
namespace {

std::string Field(const std::string& header, size_t offset, size_t length) {
  return header.substr(offset, length);
}

std::string Padded(std::string_view text, size_t length) {
  std::string s(text);
  s.resize(length, '\0');
  return s;
}

TEST(WindowsTarTest, HeaderFieldsAreTheScriptsLayout) {
  const std::string h = WindowsTarHeader("wmi\\os.csv", 0);
  ASSERT_EQ(h.size(), 512u);
  EXPECT_EQ(Field(h, 0, 100), Padded("wmi\\os.csv", 100));
  EXPECT_EQ(Field(h, 100, 8), Padded("000777", 8));
  EXPECT_EQ(Field(h, 108, 8), Padded("0", 8));
  EXPECT_EQ(Field(h, 116, 8), Padded("0", 8));
  EXPECT_EQ(Field(h, 124, 12), Padded("0", 12));  // a 0-byte file: "0" and eleven NULs
  EXPECT_EQ(Field(h, 136, 12), Padded("0", 12));
  EXPECT_EQ(h[156], '0');
  EXPECT_EQ(Field(h, 157, 100), std::string(100, '\0'));
  EXPECT_EQ(Field(h, 257, 6), std::string("ustar\0", 6));
  EXPECT_EQ(Field(h, 263, 2), "00");
  EXPECT_EQ(Field(h, 265, 64), std::string(64, '\0'));
  EXPECT_EQ(Field(h, 329, 8), Padded("0", 8));
  EXPECT_EQ(Field(h, 337, 8), Padded("0", 8));
  EXPECT_EQ(Field(h, 345, 155), std::string(155, '\0'));
  EXPECT_EQ(Field(h, 500, 12), std::string(12, '\0'));

  // Six octal digits with leading zeros, then two NULs (not NUL and blank); the sum is taken
  // with eight blanks in the field.
  const std::string sum = Field(h, 148, 8);
  EXPECT_EQ(sum.substr(6), std::string(2, '\0'));
  std::string blank = h;
  blank.replace(148, 8, 8, ' ');
  unsigned want = 0;
  for (char c : blank) want += static_cast<unsigned char>(c);
  EXPECT_EQ(std::stoul(sum.substr(0, 6), nullptr, 8), want);
  EXPECT_EQ(sum[0], '0');

  // Sizes in octal without leading zeros; characters outside ASCII become "?".
  EXPECT_EQ(Field(WindowsTarHeader("a", 513), 124, 12), Padded("1001", 12));
  EXPECT_EQ(Field(WindowsTarHeader("a", 8ull << 30), 124, 12), Padded("100000000000", 12));
  EXPECT_EQ(Field(WindowsTarHeader("ps\\caf\xC3\xA9.txt", 1), 0, 13),
            "ps\\caf??.txt" + std::string(1, '\0'));
}

TEST(WindowsTarTest, DataIsPaddedToBlocksAndClosedBy1024NulBytes) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{511}, size_t{512}, size_t{513}, size_t{1024}}) {
    SCOPED_TRACE(size);
    const std::string content(size, 'x');
    const std::string tar = WindowsTar({{"f", content}});
    const size_t data = (size + 511) / 512 * 512;  // 512 bytes: no fill; 513: 511 fill bytes
    ASSERT_EQ(tar.size(), 512 + data + 1024);
    EXPECT_EQ(tar.substr(512, size), content);
    EXPECT_EQ(tar.substr(512 + size), std::string(data - size + 1024, '\0'));
  }
}

TEST(WindowsTarTest, LongNamesAreSplitAtTheFirstBackslashOfTheirLast100Characters) {
  struct Case {
    std::string relative;
    std::string name, prefix;  // the stored fields; empty name: refused
  };
  const std::string seventy(70, 'p');
  const std::string seventyNine(79, 'n');
  const std::string hundred(100, 'n');
  const Case cases[] = {
      // 150 characters whose last 100 hold a "\" at their position 20.
      {seventy + "\\" + seventyNine, seventyNine, seventy},
      {hundred, hundred, ""},  // exactly 100: whole
      {"iis\\sites\\" + std::string(99, 'n'), std::string(99, 'n'), "iis\\sites"},
      {"a\\b\\" + std::string(97, 'n') + "\\c", std::string(97, 'n') + "\\c", "a\\b"},
      {"iis\\sites\\" + hundred, "", ""},                             // no "\" in the last 100
      {std::string(156, 'p') + "\\" + std::string(50, 'n'), "", ""},  // prefix over 155
      {std::string(155, 'p') + "\\" + std::string(50, 'n'), std::string(50, 'n'),
       std::string(155, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    if (c.name.empty()) {
      try {
        WindowsTarHeader(c.relative, 1);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.relative + " is too long a name to be stored in a tar");
      }
      continue;
    }
    const std::string h = WindowsTarHeader(c.relative, 1);
    EXPECT_EQ(Field(h, 0, 100), Padded(c.name, 100));
    EXPECT_EQ(Field(h, 345, 155), Padded(c.prefix, 155));
  }
}

// A collection as the full script leaves it, with one name that needs the prefix field.
const std::string kLongName =
    "iis\\sites\\Default Web Site" + std::string(64, 's') + ".0_1_0.web.config";
Entries Collection() {
  return {
      {"windows", ""},
      {"timestamp", UTF16LE("2026-03-01T13:05:09.1234567Z\r\n")},
      {"version\\version.txt", UTF16LE("0123456789abcdef0123456789abcdef01234567\r\n")},
      {"wmi\\os.csv", "\"Caption\",\"Version\"\r\n\"Windows Server\",\"10.0.17763\"\r\n"},
      {"wmi\\bios.csv.error", UTF16LE("Access is denied.\r\n")},
      {"framework_tables\\rsmb",
       std::string("\x00\x03\x00\x00\x04\x00\x00\x00\x7f\x04\x00\x00", 12)},
      {"cmds\\netstat_all.txt", std::string(1000, 'n')},
      {kLongName, "<configuration/>"},
  };
}

// What GNU tar and libarchive make of a name: the prefix and the name joined by "/".
std::string Joined(const std::string& relative) {
  if (relative.size() <= 100) return relative;
  std::string s = relative;
  s[s.find('\\', s.size() - 100)] = '/';
  return s;
}

TEST(WindowsTarTest, LibarchiveReadsEveryEntryPlainAndGzipped) {
  const Entries entries = Collection();
  for (bool gz : {false, true}) {
    SCOPED_TRACE(gz ? "tar.gz" : "tar");
    const std::string data = gz ? Gzip(WindowsTar(entries)) : WindowsTar(entries);
    ::archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    archive_read_support_filter_gzip(a);
    ASSERT_EQ(archive_read_open_memory(a, data.data(), data.size()), ARCHIVE_OK);
    Entries got;
    ::archive_entry* e = nullptr;
    int rc = ARCHIVE_OK;
    while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
      EXPECT_EQ(archive_entry_filetype(e), AE_IFREG);
      EXPECT_EQ(archive_entry_perm(e), 0777);
      std::string content(static_cast<size_t>(archive_entry_size(e)), '\0');
      if (!content.empty()) {
        EXPECT_EQ(archive_read_data(a, content.data(), content.size()),
                  static_cast<la_ssize_t>(content.size()));
      }
      got.emplace_back(archive_entry_pathname(e), content);
    }
    EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
    archive_read_free(a);
    ASSERT_EQ(got.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(got[i].first, Joined(entries[i].first));
      EXPECT_TRUE(got[i].second == entries[i].second) << entries[i].first;
    }
  }
}

bool HaveGnuTar() {
  return testtools::RunProc({"tar", "--version"}).out.starts_with("tar (GNU tar)");
}

TEST(WindowsTarTest, GnuTarListsAndExtractsEveryEntry) {
  REQUIRE_PEER(HaveGnuTar(), "GNU tar is not installed");
  const Entries entries = Collection();
  testtools::TempDir dir;
  for (bool gz : {false, true}) {
    SCOPED_TRACE(gz ? "tar.gz" : "tar");
    const std::string file = dir.path() + (gz ? "/r.tar.gz" : "/r.tar");
    {
      std::ofstream out(file, std::ios::binary);
      const std::string data = gz ? Gzip(WindowsTar(entries)) : WindowsTar(entries);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    // A bad checksum or a short end would make tar complain and exit with 2. Member names are
    // taken as written: tar would otherwise read their backslashes as escapes.
    testtools::Proc list = testtools::RunProc({"tar", "--quoting-style=literal", "-tvf", file});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    const std::vector<std::string> lines = testtools::Lines(list.out);
    ASSERT_EQ(lines.size(), entries.size()) << list.out;
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with("-rwxrwxrwx 0/0")) << lines[i];
      EXPECT_TRUE(lines[i].ends_with(" " + Joined(entries[i].first))) << lines[i];
      testtools::Proc x = testtools::RunProc(
          {"tar", "--no-unquote", "--no-wildcards", "-xOf", file, Joined(entries[i].first)});
      ASSERT_EQ(x.status, 0) << x.err;
      EXPECT_TRUE(x.out == entries[i].second) << entries[i].first;
    }
  }
}

TEST(WindowsTarTest, TheArchiveReaderTakesTheLayoutPlainAndGzipped) {
  const Entries entries = Collection();
  for (bool gz : {false, true}) {
    SCOPED_TRACE(gz ? "tar.gz" : "tar");
    const std::string data = gz ? Gzip(WindowsTar(entries)) : WindowsTar(entries);
    Result<archive> a = parseWDTArchive(data);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->size(), entries.size());
    const archiveFile* os = findFile(*a, "wmi/os.csv");
    ASSERT_NE(os, nullptr);
    Result<std::string> text = readTextFile(*os);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, entries[3].second);
    Result<std::string> ts = findAndReadTextFile(*a, "timestamp", "Timestamp");
    ASSERT_TRUE(ts) << ts.error().Message();
    EXPECT_EQ(*ts, "2026-03-01T13:05:09.1234567Z\r\n");
    // The split name comes back whole once "\" and "/" are one.
    EXPECT_NE(findFile(*a, normalizeFilePath(kLongName)), nullptr);
    Result<std::string> bios = findAndReadTextFile(*a, "wmi/bios.csv", "BIOSName");
    ASSERT_FALSE(bios);
    EXPECT_EQ(bios.error().Message(), "collecting wmi/bios.csv data: Access is denied.\r\n");
  }
  // Without the marker entry the reader refuses the archive.
  Entries unmarked = entries;
  unmarked.erase(unmarked.begin());
  Result<archive> a = parseWDTArchive(WindowsTar(unmarked));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "unrecognized wdt archive format");
}

}  // namespace
}  // namespace kavet::featureextractors::powershell::testing
