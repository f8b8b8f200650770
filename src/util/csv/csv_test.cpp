// The CSV reader: quoting, line ends, blank lines, field counts and the refusals.
#include "util/csv/csv.h"

#include <gtest/gtest.h>

namespace kavet::csv {
namespace {

// Every input here must parse. Blank lines, LF or CRLF, give no record, and spaces around fields
// are kept. A CRLF inside quotes becomes LF. A lone CR stays inside a field, but at the very end
// of input it is dropped, as "a\r" shows.
TEST(csv, Records) {
  const struct {
    const char* in;
    std::vector<Record> want;
  } cases[] = {
      {"", {}},
      {"\n\r\n\n", {}},
      {"a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"a,b\r\n\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"a,\n,b\n", {{"a", ""}, {"", "b"}}},
      {" a , b \n", {{" a ", " b "}}},
      {"\"x,y\",\"say \"\"hi\"\"\"\n", {{"x,y", "say \"hi\""}}},
      {"\"two\r\nlines\",z\n", {{"two\nlines", "z"}}},
      {"\"\",\"\"\n", {{"", ""}}},
      {"a\rb\n", {{"a\rb"}}},
      {"a\r", {{"a"}}},
      {"caf\xc3\xa9\n", {{"caf\xc3\xa9"}}},
  };
  for (const auto& c : cases) {
    auto got = ReadAll(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(csv, Refusals) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"a\nb,c\n", "record on line 2: wrong number of fields"},
      {"a,b\n\nc\n", "record on line 3: wrong number of fields"},
      {"a\"b\n", "record on line 1: bare \" in non-quoted-field"},
      {"\"a\"b\n", "record on line 1: extraneous or missing \" in quoted-field"},
      {"x\n\"open\n", "record on line 2: extraneous or missing \" in quoted-field"},
      {"ok\n\xff\xfe\n", "input is not valid UTF-8"},
      {"\xc3(\n", "input is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto got = ReadAll(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}

// Records come one at a time, so a caller sees those before a fault; the fault then stays.
TEST(csv, StopsAtTheFirstFault) {
  // The third record has two fields where the first two had one, so the third Read fails before
  // "5" is reached.
  Reader r("1\n2\n3,4\n5\n");
  auto a = r.Read();
  // Read gives a result that wraps an optional record, and both must be set for a record to be
  // present.
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, Record{"1"});
  auto b = r.Read();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**b, Record{"2"});
  EXPECT_FALSE(r.Read());
  EXPECT_FALSE(r.Read());
}

}  // namespace
}  // namespace kavet::csv
