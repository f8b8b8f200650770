/*
 * Checks two generated embed tables against the same expected bytes. One holds the sample file
 * verbatim, and the test also confirms that a missing name gives nullptr. The other holds it as a
 * gzip member, whose header is checked and which is inflated with zlib.
 */
#include "base/embed.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace kavet::embedtest {
extern const embed::File kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;
}  // namespace kavet::embedtest
namespace kavet::embedtest_gz {
extern const embed::File kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;
}  // namespace kavet::embedtest_gz

namespace kavet::embed {
namespace {

// The bytes of testdata/embed/sample.bin.
std::string SampleBytes() {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL; a plain char pointer literal would end the string there.
  return "line one\r\nno newline at end\0\xff\x80 \"quote\" )kavet_sql\" \\ end"s;
}

TEST(Embed, BytesAreExactIncludingNulAndCarriageReturns) {
  std::span files(embedtest::kEmbeddedFiles, embedtest::kEmbeddedFileCount);
  const File* f = FindFile(files, "sample.bin");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->text(), SampleBytes());
  EXPECT_EQ(FindFile(files, "missing"), nullptr);
}

TEST(Embed, GzipMemberIsDeterministicAndDecodes) {
  std::span files(embedtest_gz::kEmbeddedFiles, embedtest_gz::kEmbeddedFileCount);
  const File* f = FindFile(files, "sample.bin");
  ASSERT_NE(f, nullptr);
  // Ten bytes is the fixed gzip header size, so the indexed checks below stay in range.
  ASSERT_GE(f->bytes.size(), 10u);
  EXPECT_EQ(f->bytes[0], 0x1f);
  EXPECT_EQ(f->bytes[1], 0x8b);
  // Byte 3 is the gzip flag byte and bytes 4 to 7 the modification time; both being empty keeps
  // the member identical from build to build.
  EXPECT_EQ(f->bytes[3] & 0x08, 0) << "no file name in the header";
  EXPECT_EQ(f->bytes[4] | f->bytes[5] | f->bytes[6] | f->bytes[7], 0) << "mtime 0";

  std::string want = SampleBytes();
  // Sixteen spare bytes give inflate room, so a longer result shows up in the final comparison.
  std::string out(want.size() + 16, '\0');
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper rather than a bare zlib stream.
  ASSERT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = const_cast<unsigned char*>(f->bytes.data());
  zs.avail_in = f->bytes.size();
  zs.next_out = reinterpret_cast<unsigned char*>(out.data());
  zs.avail_out = out.size();
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // total_out trims the buffer to the bytes inflate actually produced.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace kavet::embed
