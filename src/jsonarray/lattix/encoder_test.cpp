/*
 * Checks the exact text Encoder::Marshal produces. Most tests pair a Kinds message in protobuf
 * text format with the JSON expected from TestEncoder and compare through MarshalOrError, which
 * also renders a failure as "error: " followed by its message. Nulls(n) stands for n leading nulls
 * with their commas. Other settings are switched through EncoderTestPeer on a local Encoder. The
 * diagnostic sink and TEST_TMPDIR are changed only inside the tests that need them.
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include "jsonarray/lattix/testutil_test.h"

namespace kavet::lattix {
namespace {

using lattixtest::Extendable;
using lattixtest::Kinds;
using lattixtest::WithID;

struct WriteCase {
  std::string text;  // Kinds in protobuf text format
  std::string json;
};

// Field N sits at index N-1 here: f_string, the third value, and f499 needs 498 nulls. Fields 500
// and above always go to the trailing object, even with nothing before them, and its keys sort as
// text.
TEST(lattixWriter, PlacesFieldsByNumber) {
  const WriteCase cases[] = {
      {"", "[]"},
      {"f_double: 1.5", "[1.5]"},
      {"f_string: \"x\"", "[null,null,\"x\"]"},
      {"f499: 7", "[" + Nulls(498) + "7]"},
      {"f500: \"a\"", "[{\"500\":\"a\"}]"},
      {"f_double: 2 f600: true f1000: 1 f501: 2",
       "[2,{\"1000\":1,\"501\":2,\"600\":true}]"},
      {"f499: 1 f500: \"b\"", "[" + Nulls(498) + "1,{\"500\":\"b\"}]"},
      // Zero values without presence: null before a later field, nothing at the end.
      {"f_int32: 0 f_bool: false f_string: \"\" f_enum: COLOR_UNSPECIFIED", "[]"},
      {"f_int32: 0 f_string: \"\" f_uint64: 5", "[null,null,null,null,null,null,5]"},
      // Presence: written even at zero, and an empty set message is [].
      {"o_int32: 0", "[" + Nulls(20) + "0]"},
      {"o_bool: false f_double: 3", "[3," + Nulls(20) + "false]"},
      {"o_string: \"\"", "[" + Nulls(22) + "\"\"]"},
      {"m_item {}", "[" + Nulls(23) + "[]]"},
      {"m_item { n: 4 }", "[" + Nulls(23) + "[null,4]]"},
      {"c_int: 0", "[" + Nulls(24) + "0]"},
      {"c_item {}", "[" + Nulls(26) + "[]]"},
      {"child { f_int32: 1 child {} }", "[" + Nulls(32) + "[null,null,null,1," + Nulls(28) + "[]]]"},
      {"f_enum: 7", "[" + Nulls(15) + "7]"},
      {"f_bytes: \"\\000\\377\"", "[" + Nulls(14) + "\"AP8=\"]"},
      {"r_int64: [1, -2] r_string: [\"a\", \"\"]", "[" + Nulls(16) + "[1,-2],[\"a\",\"\"]]"},
      {"r_item {} r_item { name: \"x\" }", "[" + Nulls(18) + "[[],[\"x\"]]]"},
      {"r_enum: [RED, COLOR_UNSPECIFIED]", "[" + Nulls(33) + "[1,0]]"},
  };
  const Encoder e = TestEncoder();
  for (const auto& c : cases) {
    EXPECT_EQ(MarshalOrError(e, FromText<Kinds>(c.text)), c.json) << c.text;
  }
}

// Pins the writer's number and string forms. Floats come out shortest, with exponent form from
// 1e21 and -0 kept. HTML characters and U+2028/U+2029 are escaped, and an invalid UTF-8 byte
// becomes U+FFFD. By default 64-bit values beyond 2^53 stay numbers, while a jstype STRING field
// is quoted at any size.
TEST(lattixWriter, ScalarForms) {
  const WriteCase cases[] = {
      {"f_float: 0.1", "[null,0.1]"},
      {"f_double: 0.1", "[0.1]"},
      {"f_double: 2", "[2]"},
      {"f_double: 1e21", "[1e+21]"},
      {"f_double: 1e20", "[100000000000000000000]"},
      {"f_double: 1.5e-7", "[1.5e-7]"},
      {"f_double: 0.000001", "[0.000001]"},
      {"f_double: -0.0", "[-0]"},
      {"f_float: 3.4028235e38", "[null,3.4028235e+38]"},
      {"f_double: nan", "[\"NaN\"]"},
      {"f_double: inf f_float: -inf", "[\"Infinity\",\"-Infinity\"]"},
      {"r_double: [nan, 1]", "[" + Nulls(19) + "[\"NaN\",1]]"},
      {"f_string: \"a<b&c>\"", "[null,null,\"a\\u003cb\\u0026c\\u003e\"]"},
      {"f_string: \"q\\\"\\\\\\n\\001\"", "[null,null,\"q\\\"\\\\\\n\\u0001\"]"},
      {"f_string: \"\\342\\200\\250\\342\\200\\251\"", "[null,null,\"\\u2028\\u2029\"]"},
      {"f_string: \"a\\377b\"", "[null,null,\"a\\ufffdb\"]"},
      {"f_int64: 9007199254740993", "[null,null,null,null,9007199254740993]"},
      {"f_int64: -9223372036854775808", "[null,null,null,null,-9223372036854775808]"},
      {"f_uint64: 18446744073709551615", "[" + Nulls(6) + "18446744073709551615]"},
      {"f_sint64: -5 f_fixed64: 6 f_sfixed64: -7",
       "[" + Nulls(8) + "-5,null,6,null,-7]"},
      {"f_uint32: 4294967295 f_sint32: -1 f_fixed32: 2 f_sfixed32: -3",
       "[" + Nulls(5) + "4294967295,null,-1,null,2,null,-3]"},
      {"js_string: 12", "[" + Nulls(31) + "\"12\"]"},
      {"js_string: -12", "[" + Nulls(31) + "\"-12\"]"},
  };
  const Encoder e = TestEncoder();
  for (const auto& c : cases) {
    EXPECT_EQ(MarshalOrError(e, FromText<Kinds>(c.text)), c.json) << c.text;
  }
}

// Entries come out sorted by key value whatever their input order: -1, 2, 10; 3 before the largest
// uint64; false before true; "B" (0x42) before "a" (0x61). An empty message value is [].
TEST(lattixWriter, MapsAreSortedPairs) {
  const WriteCase cases[] = {
      {"map_int32 { key: 10 value: \"b\" } map_int32 { key: 2 value: \"a\" } "
       "map_int32 { key: -1 value: \"c\" }",
       "[" + Nulls(27) + "[[-1,\"c\"],[2,\"a\"],[10,\"b\"]]]"},
      {"map_uint64 { key: 18446744073709551615 value: 1 } map_uint64 { key: 3 value: 0 }",
       "[" + Nulls(28) + "[[3,0],[18446744073709551615,1]]]"},
      {"map_bool { key: true value: \"y\" } map_bool { key: false value: \"n\" }",
       "[" + Nulls(29) + "[[false,\"n\"],[true,\"y\"]]]"},
      {"map_string { key: \"a\" value { n: 1 } } map_string { key: \"B\" value {} }",
       "[" + Nulls(30) + "[[\"B\",[]],[\"a\",[null,1]]]]"},
  };
  const Encoder e = TestEncoder();
  for (const auto& c : cases) {
    EXPECT_EQ(MarshalOrError(e, FromText<Kinds>(c.text)), c.json) << c.text;
  }
}

// The ID fills index 0 even with no field set and shifts each field one place right; with the
// switch off, a: 5 takes index 0.
TEST(lattixWriter, MessageIDLeadsTheArray) {
  const Encoder e = TestEncoder();
  EXPECT_EQ(MarshalOrError(e, FromText<WithID>("")), "[\"wid\"]");
  EXPECT_EQ(MarshalOrError(e, FromText<WithID>("a: 5")), "[\"wid\",5]");
  EXPECT_EQ(MarshalOrError(e, FromText<WithID>("b: \"x\"")), "[\"wid\",null,\"x\"]");
  Encoder off = TestEncoder();
  EncoderTestPeer::Mutable(off).enableLattixMessageID = false;
  EXPECT_EQ(MarshalOrError(off, FromText<WithID>("a: 5")), "[5]");
}

// Timestamp seconds is its int64 field 1. With the switch off even 2^53+1 stays a number. With it
// on, -2^53 and unsigned 2^53 are quoted while 2^53-1 is not. int64AsString quotes every 64-bit
// value, list elements included, but not the int32 3.
TEST(lattixWriter, SixtyFourBitRule) {
  google::protobuf::Timestamp big, safe, low;
  big.set_seconds(9007199254740993);
  safe.set_seconds(9007199254740991);
  low.set_seconds(-9007199254740992);
  Encoder e = TestEncoder();
  EXPECT_EQ(MarshalOrError(e, big), "[9007199254740993]");
  EncoderTestPeer::Mutable(e).enableWriteUnsafeInt64sAsStrings = true;
  EXPECT_EQ(MarshalOrError(e, big), "[\"9007199254740993\"]");
  EXPECT_EQ(MarshalOrError(e, safe), "[9007199254740991]");
  EXPECT_EQ(MarshalOrError(e, low), "[\"-9007199254740992\"]");
  EXPECT_EQ(MarshalOrError(e, FromText<Kinds>("f_uint64: 9007199254740992")),
            "[" + Nulls(6) + "\"9007199254740992\"]");
  Encoder all = TestEncoder();
  EncoderTestPeer::Mutable(all).int64AsString = true;
  EXPECT_EQ(MarshalOrError(all, FromText<Kinds>("f_int64: 1 r_int64: [2] f_int32: 3")),
            "[null,null,null,3,\"1\"," + Nulls(11) + "[\"2\"]]");
}

// TEST_TMPDIR counts only as the process first sees it: checked in a fresh process.
TEST(lattixWriter, TestTmpdirAtFirstUseWritesUnsafeIntsAsStrings) {
  // The threadsafe style runs the statement in a newly started process, so its single TEST_TMPDIR
  // read comes after setenv. Exit code 0 requires quoting both before and after unsetenv, which
  // shows the first read is kept.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("TEST_TMPDIR", "/tmp/x", 1);
        google::protobuf::Timestamp t;
        t.set_seconds(9007199254740993);
        const bool first = MarshalOrError(NewLattixEncoder(), t) == "[\"9007199254740993\"]";
        unsetenv("TEST_TMPDIR");  // read once: a later change counts for nothing
        const bool later = MarshalOrError(NewLattixEncoder(), t) == "[\"9007199254740993\"]";
        std::exit(first && later ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A NaN, an out-of-order map, a message list and a trailing-object field must all leave the
// serialized bytes unchanged by Marshal.
TEST(lattixWriter, NeverChangesTheMessage) {
  const Kinds m = FromText<Kinds>(
      "f_double: nan map_int32 { key: 3 value: \"c\" } map_int32 { key: 1 value: \"a\" } "
      "r_item { name: \"x\" } f600: true");
  const std::string before = m.SerializeAsString();
  const Encoder e = TestEncoder();
  ASSERT_TRUE(e.Marshal(m));
  EXPECT_EQ(m.SerializeAsString(), before);
}

// Object form sorts keys as text ("28" before "4"), and map entries become {"1":k,"2":v}. With
// tag1AtIndex0 off every index moves up one and entries gain a leading null. Without the string
// form NaN fails the call. With allowNaNInfinity the tokens go bare, while the real string "NaN"
// keeps its quotes.
TEST(lattixWriter, OtherSettings) {
  const Kinds m = FromText<Kinds>(
      "f_double: 1 f_int32: 2 map_int32 { key: 1 value: \"a\" } f600: true");
  Encoder object = TestEncoder();
  EncoderTestPeer::Mutable(object).objectEncoded = true;
  EXPECT_EQ(MarshalOrError(object, m),
            "{\"1\":1,\"28\":[{\"1\":1,\"2\":\"a\"}],\"4\":2,\"600\":true}");

  Encoder tag0 = TestEncoder();
  EncoderTestPeer::Mutable(tag0).tag1AtIndex0 = false;
  EXPECT_EQ(MarshalOrError(tag0, FromText<Kinds>("f_double: 1 map_int32 { key: 1 value: \"a\" }")),
            "[null,1," + Nulls(26) + "[[null,1,\"a\"]]]");

  Encoder bare = TestEncoder();
  EncoderTestPeer::Mutable(bare).naNInfinityAsString = false;
  EXPECT_EQ(MarshalOrError(bare, m),  // finite values are unaffected
            "[1,null,null,2," + Nulls(23) + "[[1,\"a\"]],{\"600\":true}]");
  EXPECT_EQ(MarshalOrError(bare, FromText<Kinds>("f_double: nan")),
            "error: json: unsupported value: NaN");
  EncoderTestPeer::Mutable(bare).allowNaNInfinity = true;
  EXPECT_EQ(MarshalOrError(bare, FromText<Kinds>(
                                     "f_double: nan f_float: -inf f_string: \"NaN\" "
                                     "r_double: [inf, 2]")),
            "[NaN,-Infinity,\"NaN\"," + Nulls(16) + "[Infinity,2]]");
}

// Extendable declares extension ranges, so low_ext is inlined at index 2 and high_ext goes to the
// object. With noSparseObject, high_ext is dropped with exactly one diagnostic line and f500 is
// padded to index 499. The sink is restored before the lines are compared.
TEST(lattixWriter, ExtensionsAndNoSparseObject) {
  Extendable m;
  m.set_a(1);
  m.SetExtension(lattixtest::low_ext, "x");
  m.SetExtension(lattixtest::high_ext, 5);
  const Encoder e = TestEncoder();
  EXPECT_EQ(MarshalOrError(e, m), "[1,null,\"x\",{\"100001\":5}]");

  std::vector<std::string> lines;
  internal::DiagnosticSink old = internal::SetDiagnosticSinkForTest(
      [&](std::string_view line) { lines.emplace_back(line); });
  Encoder dense = TestEncoder();
  EncoderTestPeer::Mutable(dense).noSparseObject = true;
  EXPECT_EQ(MarshalOrError(dense, m), "[1,null,\"x\"]");
  EXPECT_EQ(MarshalOrError(dense, FromText<Kinds>("f500: \"a\"")), "[" + Nulls(499) + "\"a\"]");
  internal::SetDiagnosticSinkForTest(std::move(old));
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Skipping field 100001 which cannot be inlined without a sparse object"});
}

}  // namespace
}  // namespace kavet::lattix
