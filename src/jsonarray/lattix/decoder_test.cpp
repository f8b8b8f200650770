/*
 * Checks the lattix JSON-array reader through `Read<T>`, which parses a text and writes the
 * message out again, or returns "error: ..." when parsing fails. Each table row pairs an input
 * text with that expected output. A message is an array whose element at index i−1 holds field i,
 * with an optional trailing object of string field numbers. The tests cover scalar and container
 * conversions, error texts, merging into an existing message, the depth cap, the rate-limited
 * diagnostic and a full round trip.
 */
#include <string>
#include <vector>

#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "jsonarray/lattix/testutil_test.h"
#include "util/rate/rate.h"

namespace kavet::lattix {
namespace {

using lattixtest::Extendable;
using lattixtest::Item;
using lattixtest::Kinds;
using lattixtest::WithID;

// A Kinds array with `value` at the index of field `number`.
std::string At(int number, std::string_view value) {
  // Builds the array by putting `number - 1` nulls before the value, so At(4, "10") gives
  // "[null,null,null,10]" and the value is read as field 4.
  return "[" + Nulls(number - 1) + std::string(value) + "]";
}

// One table row: the input and the exact text `Read` must return for it.
struct ReadCase {
  std::string text;
  std::string want;  // the message written again, or "error: ..."
};

// Runs every row against `Kinds` and appends the input to a failed expectation, so the bad row can
// be found in a long table.
void CheckKinds(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(Read<Kinds>(c.text), c.want) << c.text;
}

TEST(lattixReader, ArrayObjectAndTrailingForms) {
  // An input may be a bare object, an array, or an array ending in an object. Duplicate keys, keys
  // that parse to the same number ("+4" and "004") and escaped keys all resolve to one field, and
  // the later occurrence wins. The output puts fields 500 and above in a trailing object, sorted
  // numerically, while field 499 still fits in the array.
  CheckKinds({
      {"[]", "[]"},
      {"null", "[]"},
      {" \n[1.5] ", "[1.5]"},
      {"{\"1\":2,\"4\":3}", "[2,null,null,3]"},
      {"{\"4\":3,\"4\":5}", "[null,null,null,5]"},
      {"{\"+4\":1,\"004\":2}", "[null,null,null,2]"},
      {"{\"\\u0034\":6}", "[null,null,null,6]"},
      {"[1,{\"1\":2}]", "[2]"},
      {"[1,{\"4\":2}]", "[1,null,null,2]"},
      {"[{\"500\":\"a\",\"1000\":3}]", "[{\"1000\":3,\"500\":\"a\"}]"},
      {"[" + Nulls(498) + "7]", "[" + Nulls(498) + "7]"},
      {"{\"499\":7,\"600\":true}", "[" + Nulls(498) + "7,{\"600\":true}]"},
      // Unknown positions and keys are skipped.
      {"{\"77\":[1,{\"x\":2}],\"4\":1}", "[null,null,null,1]"},
      // An object before the last element is a field's value, not the trailing object.
      {At(24, "{\"2\":5},1"), At(24, "[null,5],1")},
      // Lists given in both parts: the trailing object's list alone remains.
      {"[" + Nulls(16) + "[1,2],{\"17\":[3]}]", At(17, "[3]")},
      // Of two members of one one-of, the later in the text stays.
      {"{\"25\":1,\"26\":\"s\"}", At(26, "\"s\"")},
      {"{\"26\":\"s\",\"25\":0}", At(25, "0")},
      // Presence: zero is set, null leaves the field absent.
      {At(21, "0"), At(21, "0")},
      {At(22, "false"), At(22, "false")},
      {At(21, "null"), "[]"},
      {At(24, "null"), "[]"},
      {At(24, "[]"), At(24, "[]")},
  });
  // `Item` knows only fields 1 and 2, so positions 3 to 9 are skipped without error.
  EXPECT_EQ(Read<Item>("[\"a\",2,3,4,5,6,7,8,9]"), "[\"a\",2]");
}

TEST(lattixReader, ScalarForms) {
  // The integer width decides the outcome: 3000000000 overflows int32, and -1 is rejected for
  // unsigned types. A string that is not an integer literal, such as "abc" or "1__0", leaves int64
  // unset rather than failing. A bool 0 and a float that underflows, as 1e-400 does, write back as
  // "[]" because the value is not written. 1e39 overflows float to "Infinity", and "\r\n" inside
  // base64 text is dropped before decoding.
  CheckKinds({
      // int32: integers and integral numbers; no fractions, no strings.
      {At(4, "10.0"), At(4, "10")},
      {At(4, "1e3"), At(4, "1000")},
      {At(4, "-2147483648"), At(4, "-2147483648")},
      {At(4, "10.5"), "error: json: cannot unmarshal number 10.5 into Go value of type int32"},
      {At(4, "\"10\""), "error: json: cannot unmarshal string into Go value of type int32"},
      {At(4, "3000000000"),
       "error: json: cannot unmarshal number 3000000000 into Go value of type int32"},
      {At(4, "true"), "error: json: cannot unmarshal bool into Go value of type int32"},
      {At(6, "-1"), "error: json: cannot unmarshal number -1 into Go value of type uint32"},
      {At(6, "4294967295"), At(6, "4294967295")},
      // int64: strings with base prefixes and underscores, cut at ".".
      {At(5, "\"12\""), At(5, "12")},
      {At(5, "\"0x10\""), At(5, "16")},
      {At(5, "\"0X1f\""), At(5, "31")},
      {At(5, "\"012\""), At(5, "10")},
      {At(5, "\"0o17\""), At(5, "15")},
      {At(5, "\"0b101\""), At(5, "5")},
      {At(5, "\"1_000\""), At(5, "1000")},
      {At(5, "\"0x_1F\""), At(5, "31")},
      {At(5, "\"-7.9\""), At(5, "-7")},
      {At(5, "\"+7\""), At(5, "7")},
      {At(5, "1.7e9"), At(5, "1700000000")},
      {At(5, "9223372036854775807"), At(5, "9223372036854775807")},
      {At(5, "\"-9223372036854775808\""), At(5, "-9223372036854775808")},
      // Not an integer literal: no value, no error.
      {At(5, "\"abc\""), "[]"},
      {At(5, "\"1__0\""), "[]"},
      {At(5, "\"_1\""), "[]"},
      {At(5, "\"1_\""), "[]"},
      {At(5, "\"0x\""), "[]"},
      {At(5, "\"9223372036854775808\""), "[]"},
      {At(5, "1e19"), "error: json: cannot unmarshal number 1e19 into Go value of type int64"},
      {At(5, "[1]"), "error: json: cannot unmarshal array into Go value of type int64"},
      // uint64: the whole string, no sign.
      {At(7, "\"0x10\""), At(7, "16")},
      {At(7, "\"1.5\""), "[]"},
      {At(7, "\"+5\""), "[]"},
      {At(7, "18446744073709551615"), At(7, "18446744073709551615")},
      {At(7, "1e19"), At(7, "10000000000000000000")},
      {At(7, "-1"), "error: json: cannot unmarshal number -1 into Go value of type uint64"},
      // bool takes integers.
      {At(14, "1"), At(14, "true")},
      {At(14, "2"), At(14, "true")},
      {At(14, "0"), "[]"},
      {At(14, "1.5"), "error: json: cannot unmarshal number into Go value of type bool"},
      {At(14, "\"true\""), "error: json: cannot unmarshal string into Go value of type bool"},
      // Floats: numbers and the exact strings "NaN", "Infinity", "-Infinity".
      {At(2, "0.1"), At(2, "0.1")},
      {At(1, "\"NaN\""), At(1, "\"NaN\"")},
      {At(1, "\"-Infinity\""), At(1, "\"-Infinity\"")},
      {At(2, "1e39"), At(2, "\"Infinity\"")},
      {At(1, "\"nan\""), "error: json: cannot unmarshal string into Go value of type float64"},
      {At(1, "\"N\\u0061N\""), "error: json: cannot unmarshal string into Go value of type float64"},
      {At(1, "1e400"), "error: json: cannot unmarshal number 1e400 into Go value of type float64"},
      {At(1, "1e-400"), "[]"},
      // Strings, bytes, enums.
      {At(3, "\"a\\u003cb\""), At(3, "\"a\\u003cb\"")},
      {At(3, "\"\\ud800\""), At(3, "\"\xEF\xBF\xBD\"")},
      {At(3, "5"), "error: json: cannot unmarshal number into Go value of type string"},
      {At(15, "\"AP\\r\\n8=\""), At(15, "\"AP8=\"")},
      {At(15, "\"AP8\""), "error: illegal base64 data at input byte 0"},
      {At(15, "\"@@@@\""), "error: illegal base64 data at input byte 0"},
      {At(16, "7"), At(16, "7")},
      {At(16, "1.5"), "error: json: cannot unmarshal number 1.5 into Go value of type int32"},
      {At(16, "\"RED\""), "error: json: cannot unmarshal string into Go value of type int32"},
      {At(32, "\"12\""), At(32, "\"12\"")},
  });
}

TEST(lattixReader, ListsAndMaps) {
  // List nulls become the element default, so [1,"2",null] reads as [1,2,0]. A map accepts
  // [key,value] pairs or {"1":key,"2":value} objects. Its output is sorted by key, a repeated key
  // keeps the later value, and a pair with extra elements keeps the first two.
  CheckKinds({
      {At(17, "[1,\"2\",null]"), At(17, "[1,2,0]")},
      {At(17, "null"), "[]"},
      {At(19, "[null,{\"1\":\"x\"},[]]"), At(19, "[[],[\"x\"],[]]")},
      {At(17, "5"),
       "error: decodeList: json: cannot unmarshal number into Go value of type []json.RawMessage"},
      {At(17, "[\"abc\"]"), "error: invalid JS value \"\\\"abc\\\"\" in repeated field r_int64"},
      {At(28, "[[2,\"a\"],{\"1\":1,\"2\":\"b\"}]"), At(28, "[[1,\"b\"],[2,\"a\"]]")},
      {At(28, "[[1,\"a\"],[1,\"b\"]]"), At(28, "[[1,\"b\"]]")},
      {At(28, "[[1,null]]"), At(28, "[[1,\"\"]]")},
      {At(29, "[[1,2,3]]"), At(29, "[[1,2]]")},
      {At(29, "[[\"0x10\",2]]"), At(29, "[[16,2]]")},
      {At(30, "[[1,\"y\"],[0,\"n\"]]"), At(30, "[[false,\"n\"],[true,\"y\"]]")},
      {At(31, "[[\"k\",[\"x\"]],[\"k\",[null,2]]]"), At(31, "[[\"k\",[null,2]]]")},
      {At(28, "{\"1\":\"a\"},null"),
       "error: decodeMap: json: cannot unmarshal object into Go value of type []json.RawMessage"},
      {At(28, "[\"k\"]"),
       "error: decodeMap elem 0: json: cannot unmarshal string into Go value of type "
       "[]json.RawMessage"},
      {At(28, "[[1,\"a\"],[1]]"), "error: map key/value pair needs 2 elements"},
      {At(28, "[null]"), "error: map key/value pair needs 2 elements"},
      {At(28, "[{\"1\":5}]"), "error: decodeMap value 0: unexpected end of JSON input"},
      {At(31, "[{\"1\":\"k\"}]"), "error: decodeMap value 0: message should not be empty"},
      {At(28, "[[\"1\",\"a\"]]"),
       "error: decodeMap key 0: json: cannot unmarshal string into Go value of type int32"},
      {At(29, "[[1,2],[\"abc\",1]]"), "error: decodeMap key 1: invalid integer \"abc\""},
      {At(35, "[[\"k\",\"0x10\"]]"), At(35, "[[\"k\",16]]")},
      {At(35, "[[\"k\",\"abc\"]]"),
       "error: decodeMap value 0: invalid JS value \"\\\"abc\\\"\" in repeated field map_int64"},
      {At(29, "[[1,\"abc\"]]"),
       "error: decodeMap value 0: json: cannot unmarshal string into Go value of type int32"},
  });
}

TEST(lattixReader, Errors) {
  // The leading-space object row fails while " \n[1.5] " elsewhere passes. So the object form is
  // taken only when '{' is the first byte, and whitespace is accepted before an array.
  CheckKinds({
      {"", "error: message should not be empty"},
      {" {\"1\":1}",
       "error: json: cannot unmarshal object into Go value of type []json.RawMessage"},
      {"\"x\"", "error: json: cannot unmarshal string into Go value of type []json.RawMessage"},
      {"[1", "error: unexpected end of JSON input"},
      {"[1]x", "error: invalid character 'x' after top-level value"},
      {"{\"0\":1}", "error: invalid field number: \"0\" (out of range)"},
      {"{\"536870912\":1}", "error: invalid field number: \"536870912\" (out of range)"},
      {"{\"-1\":1}", "error: invalid field number: \"-1\" (out of range)"},
      {"{\"x\":1}", "error: error parsing field number: \"x\" (parsing \"x\": invalid syntax)"},
      {"{\"99999999999999999999\":1}",
       "error: error parsing field number: \"99999999999999999999\" (parsing "
       "\"99999999999999999999\": value out of range)"},
      {"[1,{\"24\":\"web\"}]",
       "error: error decoding sparse object: json: cannot unmarshal string into Go value of type "
       "[]json.RawMessage"},
      {"[1,{\"x\":1}]",
       "error: error decoding sparse object: error parsing field number: \"x\" (parsing \"x\": "
       "invalid syntax)"},
  });
  // For `WithID` the first array element is the message id "wid", so fields are shifted one place
  // to the right.
  EXPECT_EQ(Read<WithID>("[\"wid\",5]"), "[\"wid\",5]");
  EXPECT_EQ(Read<WithID>("[\"wid\"]"), "[\"wid\"]");
  // The object form leaves out the id, and the output fills it in at position 1.
  EXPECT_EQ(Read<WithID>("{\"2\":\"b\"}"), "[\"wid\",null,\"b\"]");
  EXPECT_EQ(Read<WithID>("[]"), "error: message_id field is missing");
  EXPECT_EQ(Read<WithID>("[5]"), "error: invalid message_id: 5");
  EXPECT_EQ(Read<WithID>("[\"x\",1]"), "error: wrong message_id, expected: wid, got: x");
}

TEST(lattixReader, MergesAndKeepsWhatWasDecodedBeforeAnError) {
  // `Unmarshal` merges into an existing message and returns a status that converts to bool.
  const Encoder e = TestEncoder();
  Kinds m = FromText<Kinds>("f_int32: 3 m_item { name: \"a\" n: 1 } r_int64: [9]");
  // The text sets only fields 24 and 17, so f_int32 = 3 must survive the merge.
  ASSERT_TRUE(e.Unmarshal("{\"24\":[null,2],\"17\":[1]}", &m));
  // Field 4 keeps 3, and field 17 is [1] because the list [9] is replaced rather than appended.
  // Field 24 is [null,2] with name "a" gone, so a message field in the text replaces the old one.
  EXPECT_EQ(MarshalOrError(e, m), "[null,null,null,3," + Nulls(12) + "[1]," + Nulls(6) +
                                      "[null,2]]");
  Kinds partial;
  // Field 4 gets the string "bad" and fails, but the output shows fields 1 and 3, read before it,
  // stay set.
  EXPECT_FALSE(e.Unmarshal("[1,null,\"s\",\"bad\"]", &partial));
  EXPECT_EQ(MarshalOrError(e, partial), "[1,null,\"s\"]");
  // A message field whose text fails keeps its old value.
  Kinds kept = FromText<Kinds>("m_item { n: 1 }");
  // Inner field 2 (n) gets a string and fails, and the expectation shows the earlier m_item value
  // is left in place.
  EXPECT_FALSE(e.Unmarshal(At(24, "[null,\"x\"]"), &kept));
  EXPECT_EQ(kept.m_item().n(), 1);
}

TEST(lattixReader, ExtensionsAndRequiredFields) {
  EXPECT_EQ(Read<Extendable>("[1,2,\"x\"]"), "[1,2,\"x\"]");
  // 100001 lies beyond the array numbering used in the output and stays in the trailing object,
  // while the unknown key 9 is dropped. In the next line, field 2 is required and gets its default
  // 7 even though it was given as null.
  EXPECT_EQ(Read<Extendable>("{\"100001\":5,\"9\":1}"), "[{\"100001\":5}]");
  // null leaves a field unchanged, except that a required one takes its default.
  EXPECT_EQ(Read<Extendable>("[null,null]"), "[null,7]");
}

TEST(lattixReader, NestingIsCappedAtTheJsonLayersLimit) {
  auto nested = [](int depth) {
    std::string s;
    // Each level opens an array with 32 nulls, so the next array lands at field 33 (child).
    // nested(d) therefore has d−1 child levels around an empty innermost message.
    for (int i = 1; i < depth; ++i) s += "[" + Nulls(32);
    s += "[]";
    for (int i = 1; i < depth; ++i) s += "]";
    return s;
  };
  const Encoder e = TestEncoder();
  Kinds m;
  // 999 layers must still parse, giving 998 set child links.
  Status st = e.Unmarshal(nested(999), &m);
  ASSERT_TRUE(st) << st.error().Message();
  int depth = 0;
  for (const Kinds* k = &m; k->has_child(); k = &k->child()) ++depth;
  EXPECT_EQ(depth, 998);
  // A message at this depth must also write back without hitting the cap.
  ASSERT_TRUE(e.Marshal(m));
  // 1001 layers exceed the limit. A run of 100000 '[' with no closers is rejected by the same
  // depth check rather than as unterminated input.
  EXPECT_EQ(Read<Kinds>(nested(1001)), "error: exceeded max depth");
  EXPECT_EQ(Read<Kinds>(std::string(100000, '[')), "error: exceeded max depth");
}

// The diagnostic for a field in both parts, at most once a second.
TEST(lattixReader, FieldInBothPartsIsLoggedOncePerSecond) {
  FakeClock clock;
  // Uses a limiter on the fake clock with a one-second period, so the test controls when the next
  // diagnostic may pass.
  rate::Sometimes limiter(0, 0, std::chrono::seconds(1), clock);
  // Both setters return the previous hook, which the test restores at the end so other tests keep
  // the normal limiter and sink.
  rate::Sometimes* old_limiter = internal::SetErrLogLimiterForTest(&limiter);
  std::vector<std::string> lines;
  internal::DiagnosticSink old_sink = internal::SetDiagnosticSinkForTest(
      [&](std::string_view line) { lines.emplace_back(line); });
  // Field 1 is in both parts, and the object's value 2 wins. This is the first diagnostic and is
  // logged.
  EXPECT_EQ(Read<Kinds>("[1,{\"1\":2}]"), "[2]");
  // Fields 2 and 3 are also in both parts, but this falls in the same second, so the expected
  // lines show no entry for them.
  EXPECT_EQ(Read<Kinds>("[1,null,null,{\"2\":2,\"3\":\"s\"}]"), "[1,2,\"s\"]");
  clock.Advance(std::chrono::seconds(1));
  // After the clock advances, field 36 is logged even though its array entry is null and the field
  // is unknown, so the read yields "[]".
  EXPECT_EQ(Read<Kinds>("[" + Nulls(40) + "{\"36\":2}]"), "[]");
  internal::SetDiagnosticSinkForTest(std::move(old_sink));
  internal::SetErrLogLimiterForTest(old_limiter);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "message had field number 1 (lattixtest.Kinds.f_double) in both the sparse object "
                "and the array portion",
                "message had field number 36 (unknown) in both the sparse object and the array "
                "portion"}));
}

// Malformed and hostile texts at every field: each gives an error or a value, never a crash,
// and whatever reads is written again.
TEST(lattixReader, MalformedTextsNeverCrash) {
  // Numbers out of every range, odd strings, bad base64, bad literal prefixes, surrogates, invalid
  // UTF-8 bytes and nested containers are each tried at every field.
  const std::vector<std::string> values = {
      "1e999999", "-1e999999", "123456789012345678901234567890", "-0", "0.0000001", "1E2",
      "\"123456789012345678901234567890\"", "\"-123456789012345678901234567890.5\"", "true",
      "false", "null", "\"x\"", "\"\"", "[]", "{}", "[[[]]]", "{\"1\":{}}", "[null]", "[[null]]",
      "[{}]", "[[1]]", "[[1,2,3]]", "{\"1\":1,\"2\":2}", "\"@@@\"", "\"QQ=\"", "\"QQ==\\r\\n\"",
      "\"0x\"", "\"0b2\"", "\"0o8\"", "\"_1\"", "\"1_\"", "\"0x_\"", "\"NaN\"", "\"\\u004eaN\"",
      "\"-\"", "\".\"", "\"\\ud800\\udc00\"", "\"\xff\xfe\"", "[\"NaN\",\"Infinity\"]"};
  // Syntactically invalid JSON, each of which must make `Unmarshal` fail.
  const std::vector<std::string> broken = {
      "[", "]", "{", "[1,", "[1 2]", "[01]", "[1.]", "[-]", "[1e]", "[\"\\u12\"]", "[\"\\x\"]",
      "[tru]", "[nul]", "{\"1\"}", "{\"1\":}", "{1:2}", "[1,]", "[\"abc", "\"", "[\"\t\"]",
      "\xff", "[{\"1\":[{\"1\":[", "nul", "[]]"};
  const Encoder e = TestEncoder();
  int ok = 0, failed = 0;
  // A text that reads must also write back; a failure only counts, since many values are wrong for
  // some field types.
  auto check = [&](const std::string& text) {
    Kinds m;
    if (e.Unmarshal(text, &m)) {
      ++ok;
      EXPECT_TRUE(e.Marshal(m)) << text;
    } else {
      ++failed;
    }
  };
  for (int number = 1; number <= 35; ++number) {
    for (const auto& v : values) {
      check(At(number, v));
      check("{\"" + std::to_string(number) + "\":" + v + "}");
      // Puts v inside field 17's list, then `number` nulls at fields 18 to 17+number, and v again
      // at field 18+number. This covers fields 19 to 53, past the last known field.
      check("[" + Nulls(16) + "[" + v + "]," + Nulls(number) + v + "]");
    }
  }
  for (const auto& b : broken) {
    Kinds m;
    EXPECT_FALSE(e.Unmarshal(b, &m)) << b;
  }
  // Both counters must be non-zero, so the table neither rejects everything nor accepts
  // everything.
  EXPECT_GT(ok, 0);
  EXPECT_GT(failed, 0);
}

TEST(lattixReader, RoundTripsEveryKind) {
  // Sets every field kind, including zero and empty values in one-ofs, maps and lists. It also
  // sets 64-bit extremes, infinity, bytes with control characters, nested children and fields 499
  // to 1000 on both sides of the trailing-object split.
  const Kinds m = FromText<Kinds>(R"pb(
    f_double: -2.5 f_float: 0.1 f_string: "h\u00e9<>" f_int32: -1 f_int64: -9007199254740993
    f_uint32: 7 f_uint64: 18446744073709551615 f_sint32: -8 f_sint64: -9 f_fixed32: 10
    f_fixed64: 11 f_sfixed32: -12 f_sfixed64: -13 f_bool: true f_bytes: "\001\002\r\n"
    f_enum: GREEN r_int64: [1, 0, -1] r_string: ["", "a"] r_item { n: 1 } r_double: [inf, 0]
    o_int32: 0 o_bool: false o_string: "" m_item {} c_str: ""
    map_int32 { key: 0 value: "" } map_uint64 { key: 0 value: 0 } map_bool { key: false value: "" }
    map_string { key: "" value {} } js_string: -5 child { child { f_int32: 1 } }
    r_enum: [GREEN, COLOR_UNSPECIFIED] f499: 499 f500: "500" f501: 501 f600: true f1000: 1000
  )pb");
  const Encoder e = TestEncoder();
  Result<std::string> text = e.Marshal(m);
  ASSERT_TRUE(text);
  Kinds back;
  ASSERT_TRUE(e.Unmarshal(*text, &back)) << *text;
  // Compares the binary serializations, so any value lost or changed in the text form fails the
  // test, and the text is printed to show where.
  EXPECT_EQ(back.SerializeAsString(), m.SerializeAsString()) << *text;
}

}  // namespace
}  // namespace kavet::lattix
