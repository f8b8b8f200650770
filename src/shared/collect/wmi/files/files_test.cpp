/*
 * Tests the CSV writer against fixed expected text, one row per case plus one small table. Tests
 * the in-memory zip writer by reading its archive back with the zip reader.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "shared/collect/wmi/files/csv.h"
#include "shared/collect/wmi/files/zip.h"
#include "util/zip/zip.h"

namespace kavet::wmifiles {
namespace {

// The cases pin the edges: only the exact field "\." is quoted, trailing space stays bare,
// semicolons are not separators, and a CR before LF is dropped so both line ends come out as one
// CR LF.
TEST(AsCSVTest, QuotesWhatAReaderWouldMisread) {
  struct Case {
    std::vector<std::string> row;
    std::string want;
  } cases[] = {
      {{"a", "b"}, "a,b\r\n"},
      {{""}, "\r\n"},
      {{"C:\\x.exe -a,b"}, "\"C:\\x.exe -a,b\"\r\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
      {{" lead"}, "\" lead\"\r\n"},
      {{"\tlead"}, "\"\tlead\"\r\n"},
      {{"\xc2\xa0nbsp"}, "\"\xc2\xa0nbsp\"\r\n"},  // Unicode white space counts
      {{"\\."}, "\"\\.\"\r\n"},
      {{"\\.x"}, "\\.x\r\n"},
      {{"trail "}, "trail \r\n"},
      {{"l1\nl2"}, "\"l1\r\nl2\"\r\n"},
      {{"l1\r\nl2"}, "\"l1\r\nl2\"\r\n"},
      {{"a;b;c"}, "a;b;c\r\n"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = AsCSV({c.row});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.row[0];
  }
  Result<std::string> table = AsCSV({{"Name", "Id"}, {"x", "1"}, {"y", "2"}});
  ASSERT_TRUE(table);
  EXPECT_EQ(*table, "Name,Id\r\nx,1\r\ny,2\r\n");
}

TEST(ZipInMemoryTest, EntriesAreDeflatedInOrderAndReadableAfterClose) {
  ZipInMemory z;
  // Bytes fails with the shared not-closed error until Close has run.
  EXPECT_EQ(z.Bytes().error().Message(), "ZipInMemory is not closed");
  const std::string big(100000, 'a');
  ASSERT_TRUE(z.WriteFile("wmi/processes.csv", big));
  // An empty entry exercises the path that writes a header but no data.
  ASSERT_TRUE(z.WriteFile("windows", ""));
  ASSERT_TRUE(z.WriteFile("timestamp", "2026-03-01T14:05:09+01:00"));
  ASSERT_TRUE(z.Close());
  Result<std::string> bytes = z.Bytes();
  ASSERT_TRUE(bytes);
  // 100000 repeated bytes must shrink below 10000, which only holds if entries are really
  // compressed; method 8 below is the zip code for deflate.
  EXPECT_LT(bytes->size(), big.size() / 10);

  auto reader = zip::Reader::Open(*bytes);
  ASSERT_TRUE(reader) << reader.error().Message();
  const auto& entries = (*reader)->Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "wmi/processes.csv");
  EXPECT_EQ(entries[0].method, 8);
  EXPECT_EQ(entries[1].name, "windows");
  EXPECT_EQ(entries[2].name, "timestamp");
  auto s = (*reader)->OpenEntry(0);
  ASSERT_TRUE(s);
  std::string got;
  char buf[4096];
  for (;;) {
    Result<size_t> n = (*s)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, big);
}

}  // namespace
}  // namespace kavet::wmifiles
