/*
 * Tests for the in-memory zip Reader, using containers built by BuildArchive and then patched byte
 * by byte to fake a bad checksum or a false declared size. Each test opens a Reader, streams
 * entries through OpenEntry and ReadAll, and checks the text or the error message. Together they
 * show that entries inflate again on every open, that limits on count and total size fail Open
 * while the per-entry limit fails only that entry's read, and that damaged containers fail Open.
 */
#include "util/zip/zip.h"

#include <gtest/gtest.h>

#include <string>

#include "featureextractors/powershell/testing/winarch_builder.h"

namespace kavet::zip {
namespace {

using featureextractors::powershell::testing::BuildArchive;
using featureextractors::powershell::testing::Kind;

// Returns an empty string on failure, so a mismatch still shows as an expectation failure and the
// test can go on.
std::string entryText(const Reader& r, size_t i) {
  auto s = r.OpenEntry(i);
  EXPECT_TRUE(s) << s.error().Message();
  auto all = ReadAll(**s);
  EXPECT_TRUE(all) << all.error().Message();
  return all ? *all : std::string();
}

// Changes the CRC of `name` in its local header and central-directory record.
void corruptCRC(std::string& zip, const std::string& name) {
  const size_t local = zip.find(name);
  // The name's first occurrence is in the local header and the second in the central directory.
  const size_t central = zip.find(name, local + name.size());
  ASSERT_NE(central, std::string::npos);
  // The fixed part of a local header is 30 bytes, with the CRC-32 at offset 14. The central
  // record's fixed part is 46 bytes, with the CRC at offset 16. Flipping the low bit changes both
  // copies, so they still agree with each other but not with the data.
  zip[local - 30 + 14] ^= 0x01;
  zip[central - 46 + 16] ^= 0x01;
}

TEST(ZipReaderTest, InflatesEachEntryOnEveryOpen) {
  const std::string big(100000, 'a');
  const std::string zip =
      BuildArchive(Kind::kZip, {{"a\\b.txt", "hello"}, {"empty", ""}, {"dir/", ""}, {"big", big}});
  auto r = Reader::Open(zip);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ((*r)->Entries().size(), 4u);
  EXPECT_EQ((*r)->Entries()[0].name, "a\\b.txt");
  EXPECT_EQ(entryText(**r, 0), "hello");
  EXPECT_EQ(entryText(**r, 0), "hello");  // a second stream reads the same bytes
  EXPECT_EQ(entryText(**r, 1), "");
  EXPECT_EQ(entryText(**r, 3), big);
}

TEST(ZipReaderTest, ABadChecksumFailsOnlyThatEntry) {
  std::string zip = BuildArchive(Kind::kZip, {{"good", "fine"}, {"bad", "broken content"}});
  corruptCRC(zip, "bad");
  auto r = Reader::Open(zip);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(entryText(**r, 0), "fine");
  // Nothing is cached, so the second stream finds the same checksum error again.
  for (int i = 0; i < 2; ++i) {  // checked again on every open
    auto s = (*r)->OpenEntry(1);
    ASSERT_TRUE(s);
    auto all = ReadAll(**s);
    ASSERT_FALSE(all) << i;
    EXPECT_EQ(all.error().Message(), "zip: checksum error");
  }
}

TEST(ZipReaderTest, LimitsAreCheckedAtOpenAndOnRead) {
  const std::string zip =
      BuildArchive(Kind::kZip, {{"one", std::string(5000, 'x')}, {"two", "22"}, {"three", "3"}});
  Limits few;
  few.maxEntries = 2;
  auto r = Reader::Open(zip, few);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("exceeds the limit of 2 entries"), std::string::npos);

  Limits small;
  small.maxTotalBytes = 4000;
  r = Reader::Open(zip, small);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("exceeds the limit of 4000 bytes"), std::string::npos);

  Limits entry;
  entry.maxEntryBytes = 1000;
  // The entry limit is only checked while reading, so Open succeeds and only entry 0 (5000 bytes)
  // fails.
  r = Reader::Open(zip, entry);
  ASSERT_TRUE(r) << r.error().Message();
  auto s = (*r)->OpenEntry(0);
  ASSERT_TRUE(s);
  auto all = ReadAll(**s);
  ASSERT_FALSE(all);
  EXPECT_NE(all.error().Message().find("exceeds the limit of 1000 bytes"), std::string::npos);
  EXPECT_EQ(entryText(**r, 1), "22");
}

TEST(ZipReaderTest, AnEntryLargerThanDeclaredStopsAtItsDeclaredSize) {
  std::string zip = BuildArchive(Kind::kZip, {{"lying", std::string(5000, 'y')}});
  // Declare 100 bytes in the central directory (the entry inflates to 5000).
  const size_t central = zip.find("lying", zip.find("lying") + 5);
  // The uncompressed size sits at offset 24 of the 46-byte central record, written little-endian
  // as 100, 0, 0, 0.
  const size_t sizeAt = central - 46 + 24;
  zip[sizeAt] = 100, zip[sizeAt + 1] = 0, zip[sizeAt + 2] = 0, zip[sizeAt + 3] = 0;
  auto r = Reader::Open(zip);
  ASSERT_TRUE(r) << r.error().Message();
  auto s = (*r)->OpenEntry(0);
  ASSERT_TRUE(s);
  auto all = ReadAll(**s);
  ASSERT_FALSE(all);
  EXPECT_NE(all.error().Message().find("exceeds its declared size of 100 bytes"),
            std::string::npos);
}

TEST(ZipReaderTest, DamagedContainersAreErrors) {
  const std::string zip = BuildArchive(Kind::kZip, {{"a", "b"}});
  // These are an empty buffer, a lone local-header signature, a container cut in half, and 100
  // zero bytes.
  for (const std::string& bad : {std::string(), std::string("PK\3\4"), zip.substr(0, zip.size() / 2),
                                 std::string(100, '\0')}) {
    EXPECT_FALSE(Reader::Open(bad)) << bad.size();
  }
}

}  // namespace
}  // namespace kavet::zip
