/*
 * Tests the JSON layer end to end. Records described with KAVET_JSON_FIELDS are encoded by ToJSON
 * and decoded by FromJSON, and member tags rename, omit, quote or inline members. Enc and ErrText
 * turn each result into a string, so every case is a plain text comparison, including exact error
 * messages in the Go encoding/json wording that the expectations use. Later tests drive JsonReader
 * and JsonWriter directly and cover JsonValue trees, RawJSON, enums, EncodeJSON/DecodeJSON hooks
 * and Time. Truncated and malformed input is checked for the exact error and for leaving the
 * target unchanged.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace kavet {
namespace {

// Encodes v with ToJSON in the given style, kStandard by default. On failure it records a
// non-fatal gtest failure with the error message and returns "". The caller's EXPECT_EQ then fails
// as well, but the rest of the test keeps running.
template <class T>
std::string Enc(const T& v, JsonStyle style = JsonStyle::kStandard) {
  Result<std::string> r = ToJSON(v, style);
  if (!r) {
    ADD_FAILURE() << "encoding failed: " << r.error().Message();
    return "";
  }
  return *r;
}

// Turns success into "" and failure into its message. One EXPECT_EQ can then check either "no
// error" (an expected "") or one exact error text.
std::string ErrText(const Status& st) { return st ? "" : st.error().Message(); }

struct Inner {
  int Count = 0;
  std::string Label;
};
// A bare entry uses the member's own name. In a (member, "tag") pair, the text before the first
// comma is the JSON name and the rest are options. Label's omitempty drops it while empty, which
// is why a default Inner encodes as {"count":0}.
KAVET_JSON_FIELDS(Inner, (Count, "count"), (Label, "label,omitempty"))

struct Rec {
  std::string Name;
  int64_t Id = 0;
  bool On = false;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::optional<std::vector<int>> Always;
  std::map<std::string, int> Counts;
  Bytes Data;
  std::optional<Inner> Child;
  Inner Nested;
  std::string Secret;
};
// Members are written in this listed order, not sorted. The "-" tag keeps Secret out of the
// output, and the RecordAllKinds test shows it is also skipped on decoding.
KAVET_JSON_FIELDS(Rec, Name, (Id, "id"), On, Ratio, Tags, Always, Counts, Data, Child, Nested,
                  (Secret, "-"))

TEST(JsonEncode, RecordMembersInOrderAndAbsentValuesAsNull) {
  // With every member at its default, the empty vector, map and Bytes and the disengaged optionals
  // all come out as null. Nested is still written as an object, and Secret is absent even though
  // it is set.
  Rec r;
  r.Secret = "hidden";
  EXPECT_EQ(Enc(r),
            R"({"Name":"","id":0,"On":false,"Ratio":0,"Tags":null,"Always":null,"Counts":null,)"
            R"("Data":null,"Child":null,"Nested":{"count":0}})");

  r.Name = "n";
  r.Id = -5;
  r.On = true;
  r.Ratio = 0.25;
  r.Tags = {"a", "b"};
  // An engaged optional holding an empty vector encodes as [], unlike a plain empty vector, which
  // gives null.
  r.Always = std::vector<int>{};
  // Inserted as b then a, but the output lists "a" first because map keys are written in sorted
  // order.
  r.Counts = {{"b", 2}, {"a", 1}};
  // Bytes are written as one base64 string; the expected text shows "AAEC+g==" for these four
  // bytes.
  r.Data = {0, 1, 2, 250};
  r.Child = Inner{3, "x"};
  EXPECT_EQ(Enc(r),
            R"({"Name":"n","id":-5,"On":true,"Ratio":0.25,"Tags":["a","b"],"Always":[],)"
            R"("Counts":{"a":1,"b":2},"Data":"AAEC+g==","Child":{"count":3,"label":"x"},)"
            R"("Nested":{"count":0}})");
}

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in, standard, log;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\"",
       R"("\u0000\u0001\u001f)" "\x7f\""},
      {"\xff", R"("\ufffd")", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")", R"("a\ufffd")"},        // cut sequence
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // overlong
      {"é€😀", "\"é€😀\"", "\"é€😀\""},
  };
  // Quote(c.in) adds a readable form of the input to any failure message, since several inputs
  // hold control or invalid bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(Enc(c.in), c.standard) << Quote(c.in);
    EXPECT_EQ(Enc(c.in, JsonStyle::kLogLine), c.log) << Quote(c.in);
  }
  // Keys follow the same rules.
  EXPECT_EQ(Enc(std::map<std::string, int>{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

// Floating values use the shortest digits that read back exactly. Plain decimal is used from 1e-6
// up to just below 1e21, and exponent form outside that range: 1e20 prints 21 digits but 1e21
// gives "1e+21", and 0.000001 stays plain while 9.9e-7 switches. The exponent has no leading zeros
// and a sign. Floats use float-width digits, so 0.1f gives "0.1".
TEST(JsonEncode, Numbers) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Enc(1e-7), "1e-7"},
      {Enc(1e20), "100000000000000000000"},
      {Enc(1e21), "1e+21"},
      {Enc(0.000001), "0.000001"},
      {Enc(0.00000099), "9.9e-7"},
      {Enc(-0.0), "-0"},
      {Enc(0.0), "0"},
      {Enc(1.5), "1.5"},
      {Enc(0.1), "0.1"},
      {Enc(100.0), "100"},
      {Enc(123456789.0), "123456789"},
      {Enc(12345678901234567890.0), "12345678901234567000"},  // shortest digits, then zeros
      {Enc(-1.25e-10), "-1.25e-10"},
      {Enc(5e-324), "5e-324"},
      {Enc(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Enc(0.1f), "0.1"},
      {Enc(1e21f), "1e+21"},
      {Enc(16777216.0f), "16777216"},
      {Enc(3.4028235e38f), "3.4028235e+38"},
      {Enc(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Enc(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Enc(int8_t{-128}), "-128"},
      {Enc(uint8_t{255}), "255"},
      {Enc(int16_t{-300}), "-300"},
      {Enc(true), "true"},
      // The log style writes plain decimals.
      {Enc(1e21, JsonStyle::kLogLine), "1000000000000000000000"},
      {Enc(1e-7, JsonStyle::kLogLine), "0.0000001"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// In standard style, NaN and both infinities make encoding fail with JsonUnsupportedValueError,
// named "NaN", "+Inf" or "-Inf". A bad value in one record member fails the whole record.
TEST(JsonEncode, NaNAndInfinitiesFail) {
  struct Case {
    double v;
    std::string text;
  };
  const Case cases[] = {{std::nan(""), "NaN"},
                        {std::numeric_limits<double>::infinity(), "+Inf"},
                        {-std::numeric_limits<double>::infinity(), "-Inf"}};
  for (const Case& c : cases) {
    Rec r;
    r.Ratio = c.v;
    Result<std::string> got = ToJSON(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "json: unsupported value: " + c.text);
    EXPECT_TRUE(Is<JsonUnsupportedValueError>(got.error()));
    // The log style writes them as strings.
    EXPECT_EQ(Enc(c.v, JsonStyle::kLogLine), "\"" + c.text + "\"");
  }
  // One NaN element inside a float vector is enough to fail encoding of the whole list.
  EXPECT_FALSE(ToJSON(std::vector<float>{1, std::nanf("")}));
}

// Keys are turned into text and then sorted bytewise, so integer keys come out in string order.
// "-1" precedes "10", which precedes "2", because '-' (0x2D) sorts below '1' and '1' below '2'.
// The same rule gives unordered maps a fixed output.
TEST(JsonEncode, MapsSortedByKeyText) {
  EXPECT_EQ(Enc(std::map<int, std::string>{{10, "a"}, {2, "b"}, {-1, "c"}}),
            R"({"-1":"c","10":"a","2":"b"})");
  // Uppercase bytes sort before lowercase, so "B" comes first, and the prefix "a" precedes "ab".
  EXPECT_EQ(Enc(std::unordered_map<std::string, int>{{"b", 1}, {"a", 2}, {"ab", 3}, {"B", 4}}),
            R"({"B":4,"a":2,"ab":3,"b":1})");
  // The key's lead byte 0xC3 is above 'z' (0x7A), so it sorts last.
  EXPECT_EQ(Enc(std::map<std::string, int>{{"\xC3\xA9", 1}, {"z", 2}}), "{\"z\":2,\"\xC3\xA9\":1}");
  // "18446744073709551615" precedes "9" because its first byte '1' is below '9'.
  EXPECT_EQ(Enc(std::map<uint64_t, bool>{{18446744073709551615u, true}, {9, false}}),
            R"({"18446744073709551615":true,"9":false})");
}

// Empty vectors, maps and Bytes encode as null, as absent values do. Only an engaged optional
// around an empty value yields [], {} or "". Null smart pointers, nullopt and a null const char*
// give null, and non-null pointers are encoded through to their target.
TEST(JsonEncode, AbsentVersusEmpty) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Enc(std::vector<int>{}), "null"},
      {Enc(std::optional<std::vector<int>>{}), "null"},
      {Enc(std::optional<std::vector<int>>(std::vector<int>{})), "[]"},
      {Enc(std::map<std::string, int>{}), "null"},
      {Enc(std::optional<std::map<std::string, int>>(std::map<std::string, int>{})), "{}"},
      {Enc(Bytes{}), "null"},
      {Enc(std::optional<Bytes>(Bytes{})), R"("")"},
      {Enc(std::optional<Bytes>()), "null"},
      {Enc(std::optional<Inner>()), "null"},
      {Enc(std::unique_ptr<Inner>()), "null"},
      {Enc(std::make_shared<Inner>(Inner{1, ""})), R"({"count":1})"},
      {Enc(std::vector<bool>{true, false}), "[true,false]"},
      {Enc(static_cast<const char*>(nullptr)), "null"},
      {Enc(std::vector<std::vector<int>>{{}, {1}}), "[null,[1]]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Round trips keep the two forms apart.
TEST(JsonDecode, AbsentVersusEmptyRoundTrip) {
  // Each text is decoded, re-encoded and decoded again, and the optional must come back the same.
  // [] engages Always with an empty vector, null leaves it disengaged, and [1,2] keeps its
  // elements.
  const std::string texts[] = {
      R"({"Always":[]})",
      R"({"Always":null})",
      R"({"Always":[1,2]})",
  };
  for (const std::string& text : texts) {
    Rec r;
    ASSERT_TRUE(FromJSON(text, r)) << text;
    Rec again;
    ASSERT_TRUE(FromJSON(Enc(r), again));
    EXPECT_EQ(r.Always, again.Always) << text;
  }
  Rec r;
  ASSERT_TRUE(FromJSON(R"({"Always":[]})", r));
  ASSERT_TRUE(r.Always.has_value());
  EXPECT_TRUE(r.Always->empty());

  // The same distinction holds for optional Bytes decoded from "" and an optional map decoded from
  // {}: each re-encodes as its empty form, not null.
  std::optional<Bytes> b;
  ASSERT_TRUE(FromJSON(R"("")", b));
  EXPECT_EQ(Enc(b), R"("")");
  std::optional<std::map<std::string, int>> m;
  ASSERT_TRUE(FromJSON("{}", m));
  EXPECT_EQ(Enc(m), "{}");
}

struct Omit {
  bool B = false;
  int I = 0;
  double F = 0;
  std::string S;
  std::vector<int> V;
  std::map<std::string, int> M;
  std::optional<int> P;
  std::optional<std::vector<int>> OV;
  Duration D{0};
  Inner R;  // a record is never empty
};
// Every member carries omitempty with an empty name, so each keeps its C++ name in the output.
KAVET_JSON_FIELDS(Omit, (B, ",omitempty"), (I, ",omitempty"), (F, ",omitempty"), (S, ",omitempty"),
                  (V, ",omitempty"), (M, ",omitempty"), (P, ",omitempty"), (OV, ",omitempty"),
                  (D, ",omitempty"), (R, ",omitempty"))

TEST(JsonEncode, OmitEmptyFollowsGo) {
  // A default Omit drops everything but R. F is -0.0, which compares equal to zero and so counts
  // as empty.
  Omit o;
  o.OV = std::vector<int>{};  // set but empty: length 0, so still left out
  o.F = -0.0;
  EXPECT_EQ(Enc(o), R"({"R":{"count":0}})");
  // P is engaged with 0 and is kept as "P":0, because only a disengaged optional is empty.
  // Duration(3) is written as the bare number 3.
  o = Omit{true, 1, 0.5, "s", {1}, {{"k", 1}}, 0, std::vector<int>{2}, Duration(3), {}};
  EXPECT_EQ(Enc(o),
            R"({"B":true,"I":1,"F":0.5,"S":"s","V":[1],"M":{"k":1},"P":0,"OV":[2],"D":3,)"
            R"("R":{"count":0}})");
}

struct Quoted {
  int64_t N = 0;
  bool B = false;
  std::string S;
  double F = 0;
  std::optional<uint16_t> P;
  std::vector<int> V;  // ,string does not apply to lists: written as usual
};
// The ",string" option wraps a scalar's JSON form in a string. Numbers and bools become quoted
// text. A string is JSON-encoded and then quoted again, so "a<b\"" gains a second layer of escapes
// in want.
KAVET_JSON_FIELDS(Quoted, (N, "n,string"), (B, "b,string"), (S, "s,string"), (F, "f,string"),
                  (P, "p,omitempty,string"), (V, "v,string"))

TEST(JsonStringOption, EncodesAndDecodes) {
  Quoted q{12, true, "a<b\"", 1.5, 7, {1}};
  const std::string want =
      R"({"n":"12","b":"true","s":"\"a\\u003cb\\\"\"","f":"1.5","p":"7","v":[1]})";
  EXPECT_EQ(Enc(q), want);
  Quoted back;
  // The streamed ErrText call decodes a second time only to explain a failure; gtest evaluates it
  // only when the assertion fails.
  ASSERT_TRUE(FromJSON(want, back)) << ErrText(FromJSON(want, back));
  EXPECT_EQ(back.N, 12);
  EXPECT_TRUE(back.B);
  EXPECT_EQ(back.S, "a<b\"");
  EXPECT_EQ(back.F, 1.5);
  EXPECT_EQ(back.P, 7);
  EXPECT_EQ(back.V, std::vector<int>{1});
  // With P disengaged, omitempty drops "p" while the other ,string members stay quoted.
  q.P.reset();
  EXPECT_EQ(Enc(q), R"({"n":"12","b":"true","s":"\"a\\u003cb\\\"\"","f":"1.5","v":[1]})");
}

// Each case is rejected with the ",string struct tag" error. An unquoted value fails, as does
// quoted text that is not wholly a number for int64 ("1 2" has extra text) or not exactly
// true/false for bool. For a string member, the quoted content must itself be a JSON string. A
// quoted number that parses but exceeds uint16 (70000 > 65535) gives the ordinary cannot-unmarshal
// error.
TEST(JsonStringOption, Errors) {
  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {R"({"n":12})",
       "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int64"},
      {R"({"n":"abc"})",
       R"(json: invalid use of ,string struct tag, trying to unmarshal "abc" into int64)"},
      {R"({"n":"1 2"})",
       R"(json: invalid use of ,string struct tag, trying to unmarshal "1 2" into int64)"},
      {R"({"b":"1"})",
       R"(json: invalid use of ,string struct tag, trying to unmarshal "1" into bool)"},
      {R"({"s":"abc"})",
       R"(json: invalid use of ,string struct tag, trying to unmarshal "abc" into string)"},
      {R"({"p":"70000"})", "json: cannot unmarshal number 70000 into Go value of type uint16"},
  };
  for (const Case& c : cases) {
    Quoted q;
    // N is preset to 99 and checked after each case, so a rejected value for "n" must leave the
    // field unchanged.
    q.N = 99;
    EXPECT_EQ(ErrText(FromJSON(c.in, q)), c.err) << c.in;
    EXPECT_EQ(q.N, 99) << c.in;
  }
  Quoted q{5, true, "s", 1, 3, {}};
  // A JSON null leaves N at 5, a quoted "null" under ,string leaves B true, and null still clears
  // the optional P.
  ASSERT_TRUE(FromJSON(R"({"n":null,"b":"null","p":null})", q));
  EXPECT_EQ(q.N, 5);
  EXPECT_TRUE(q.B);
  EXPECT_FALSE(q.P.has_value());
}

// Inlining: a base class and a member with the embed option.
struct GenericMeta {
  std::string Id;
  std::string Kind;
};
KAVET_JSON_FIELDS(GenericMeta, Id, Kind)

struct VmMeta : GenericMeta {
  std::string Name;
  std::string Kind;  // hides GenericMeta::Kind, as an outer Go field does
};
// KAVET_JSON_BASE inlines the base's members at this position. VmMeta's own Kind shadows the
// base's Kind, so only the outer one is encoded or decoded.
KAVET_JSON_FIELDS(VmMeta, KAVET_JSON_BASE(GenericMeta), Name, Kind)

struct Proc {
  std::string Cmd;
  int Pid = 0;
};
KAVET_JSON_FIELDS(Proc, Cmd, (Pid, "pid"))

struct Server {
  std::string Dir;
  Proc P;
  bool Up = false;
};
// The ",embed" option writes Proc's members flat between Dir and Up instead of as a nested object.
KAVET_JSON_FIELDS(Server, Dir, (P, ",embed"), Up)

struct Clash1 {
  int X = 1;
  int Y = 2;
};
KAVET_JSON_FIELDS(Clash1, X, Y)
struct Clash2 {
  int X = 3;
  int Z = 4;
};
KAVET_JSON_FIELDS(Clash2, (X, "X"), Z)
struct Clash3 {
  int X = 5;
};
KAVET_JSON_FIELDS(Clash3, X)
struct Clashing {
  Clash1 a;
  Clash2 b;  // its X has a JSON name, so it wins over a's
};
KAVET_JSON_FIELDS(Clashing, (a, ",embed"), (b, ",embed"))
struct Annihilate {
  Clash1 a;
  Clash3 c;  // neither X has a JSON name: both are dropped
};
KAVET_JSON_FIELDS(Annihilate, (a, ",embed"), (c, ",embed"))

TEST(JsonEmbedded, MembersInline) {
  VmMeta vm;
  vm.Id = "i";
  vm.GenericMeta::Kind = "generic";
  vm.Name = "n";
  vm.Kind = "vm";
  // Output is Id, then Name, then Kind: the base's Kind is dropped and the outer Kind keeps its
  // own place after Name.
  EXPECT_EQ(Enc(vm), R"({"Id":"i","Name":"n","Kind":"vm"})");
  VmMeta back;
  // Keys match member names ignoring case, so "id" and "kind" fill Id and the outer Kind, while
  // GenericMeta::Kind stays empty.
  ASSERT_TRUE(FromJSON(R"({"id":"x","kind":"k","name":"m"})", back));
  EXPECT_EQ(back.Id, "x");
  EXPECT_EQ(back.Kind, "k");
  EXPECT_EQ(back.GenericMeta::Kind, "");
  EXPECT_EQ(back.Name, "m");

  Server s{"/srv", {"httpd", 42}, true};
  EXPECT_EQ(Enc(s), R"({"Dir":"/srv","Cmd":"httpd","pid":42,"Up":true})");
  Server s2;
  // "PID" matches the embedded member's "pid" tag ignoring case, and "up" matches Up.
  ASSERT_TRUE(FromJSON(R"({"Cmd":"nginx","PID":7,"up":true})", s2));
  EXPECT_EQ(s2.P.Cmd, "nginx");
  EXPECT_EQ(s2.P.Pid, 7);
  EXPECT_TRUE(s2.Up);

  // Output order is a.Y, then b's X in b's position, then b.Z; a.X is dropped because b's X has
  // the tag.
  EXPECT_EQ(Enc(Clashing{}), R"({"Y":2,"X":3,"Z":4})");
  EXPECT_EQ(Enc(Annihilate{}), R"({"Y":2})");
}

TEST(JsonDecode, RecordAllKinds) {
  const std::string text =
      R"( { "Name" : "n\u00e9" , "id": -9223372036854775808, "On": true, "Ratio": 2.5e-3,)"
      R"( "Tags": ["x", "y"], "Counts": {"a": 1}, "Data": "AAEC+g==", "Child": {"count": 4},)"
      R"( "Nested": {"count": 5, "label": "l"}, "Secret": "s" } )";
  Rec r;
  ASSERT_TRUE(FromJSON(text, r)) << ErrText(FromJSON(text, r));
  EXPECT_EQ(r.Name, "né");
  EXPECT_EQ(r.Id, std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.Ratio, 2.5e-3);
  EXPECT_EQ(r.Tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.Counts, (std::map<std::string, int>{{"a", 1}}));
  EXPECT_EQ(r.Data, (Bytes{0, 1, 2, 250}));
  ASSERT_TRUE(r.Child.has_value());
  EXPECT_EQ(r.Child->Count, 4);
  EXPECT_EQ(r.Nested.Count, 5);
  EXPECT_EQ(r.Nested.Label, "l");
  EXPECT_EQ(r.Secret, "");  // skipped member
}

struct CaseRec {
  int A = 0;
  int B = 0;
};
// The two names differ only in case, which lets the test check exact-match priority against
// case-insensitive fallback.
KAVET_JSON_FIELDS(CaseRec, (A, "key"), (B, "KEY"))

TEST(JsonDecode, MemberNamesAndUnknownMembers) {
  CaseRec c;
  ASSERT_TRUE(FromJSON(R"({"KEY":1})", c));
  EXPECT_EQ(c.A, 0);  // the exact match wins
  EXPECT_EQ(c.B, 1);
  ASSERT_TRUE(FromJSON(R"({"Key":2})", c));
  EXPECT_EQ(c.A, 2);  // else the first that matches ignoring case
  EXPECT_EQ(c.B, 1);

  Rec r;
  // The unknown "zzz" member is skipped whole, including nested arrays, null and a string holding
  // an escaped quote followed by '}'. "NAME" fills Name ignoring case, and "iD" and "Id" both
  // match id.
  ASSERT_TRUE(FromJSON(R"({"zzz":{"a":[1,2,{"b":null}],"c":"\"}"},"NAME":"x","iD":3,"Id":4})", r));
  EXPECT_EQ(r.Name, "x");
  EXPECT_EQ(r.Id, 4);  // a later duplicate overwrites
}

TEST(JsonDecode, NullLeavesValuesAndClearsNilables) {
  Rec r;
  r.Name = "keep";
  r.Id = 7;
  r.On = true;
  r.Nested.Count = 3;
  r.Tags = {"a"};
  r.Always = std::vector<int>{1};
  r.Counts = {{"a", 1}};
  r.Data = {1};
  r.Child = Inner{};
  // Null into a string, integer, bool, double or record leaves the current value. Null into a
  // vector, map, Bytes or optional clears it.
  ASSERT_TRUE(FromJSON(R"({"Name":null,"id":null,"On":null,"Ratio":null,"Nested":null,)"
                       R"("Tags":null,"Always":null,"Counts":null,"Data":null,"Child":null})",
                       r));
  EXPECT_EQ(r.Name, "keep");
  EXPECT_EQ(r.Id, 7);
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.Nested.Count, 3);
  // Go sets slices, maps and pointers to nil.
  EXPECT_TRUE(r.Tags.empty());
  EXPECT_FALSE(r.Always.has_value());
  EXPECT_TRUE(r.Counts.empty());
  EXPECT_TRUE(r.Data.empty());
  EXPECT_FALSE(r.Child.has_value());

  // Missing members leave fields alone; maps keep their entries, lists are replaced.
  r.Counts = {{"old", 1}};
  r.Tags = {"old"};
  ASSERT_TRUE(FromJSON(R"({"Counts":{"new":2},"Tags":["new"]})", r));
  EXPECT_EQ(r.Counts, (std::map<std::string, int>{{"new", 2}, {"old", 1}}));
  EXPECT_EQ(r.Tags, std::vector<std::string>{"new"});
  EXPECT_EQ(r.Name, "keep");
}

struct Ranges {
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int16_t i16 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  int i = 0;
  float f32 = 0;
  double f64 = 0;
  Duration d{0};
};
KAVET_JSON_FIELDS(Ranges, i8, u8, i16, u32, i64, u64, i, f32, f64, d)

TEST(JsonDecode, NumberRanges) {
  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {R"({"i8":127,"u8":255,"i16":-32768,"u32":4294967295})", ""},
      {R"({"i64":9223372036854775807,"u64":18446744073709551615})", ""},
      {R"({"i":-0,"f32":3.4e38,"f64":1e-400,"d":-5})", ""},
      {R"({"i8":128})", "json: cannot unmarshal number 128 into Go struct field Ranges.i8 of type int8"},
      {R"({"i8":-129})", "json: cannot unmarshal number -129 into Go struct field Ranges.i8 of type int8"},
      {R"({"u8":-1})", "json: cannot unmarshal number -1 into Go struct field Ranges.u8 of type uint8"},
      {R"({"u8":-0})", "json: cannot unmarshal number -0 into Go struct field Ranges.u8 of type uint8"},
      {R"({"u32":4294967296})",
       "json: cannot unmarshal number 4294967296 into Go struct field Ranges.u32 of type uint32"},
      {R"({"i64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Ranges.i64 of type int64"},
      {R"({"u64":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into Go struct field Ranges.u64 of type uint64"},
      {R"({"i":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Ranges.i of type int"},
      {R"({"i":1e2})", "json: cannot unmarshal number 1e2 into Go struct field Ranges.i of type int"},
      {R"({"i":1.0})", "json: cannot unmarshal number 1.0 into Go struct field Ranges.i of type int"},
      {R"({"f32":3.5e38})",
       "json: cannot unmarshal number 3.5e38 into Go struct field Ranges.f32 of type float32"},
      {R"({"f64":1e400})",
       "json: cannot unmarshal number 1e400 into Go struct field Ranges.f64 of type float64"},
      {R"({"d":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Ranges.d of type time.Duration"},
      {R"({"i":"1"})", "json: cannot unmarshal string into Go struct field Ranges.i of type int"},
      {R"({"f64":true})", "json: cannot unmarshal bool into Go struct field Ranges.f64 of type float64"},
      {R"({"u8":[1]})", "json: cannot unmarshal array into Go struct field Ranges.u8 of type uint8"},
  };
  for (const Case& c : cases) {
    Ranges r;
    EXPECT_EQ(ErrText(FromJSON(c.in, r)), c.err) << c.in;
  }
  Ranges r;
  // d reads nanoseconds: 1500000000 ns equals 1500 ms.
  ASSERT_TRUE(FromJSON(R"({"i8":-128,"u64":18446744073709551615,"f64":5e-324,"d":1500000000})", r));
  EXPECT_EQ(r.i8, -128);
  EXPECT_EQ(r.u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.f64, 5e-324);
  EXPECT_EQ(r.d, std::chrono::milliseconds(1500));
}

struct Outer {
  std::string Name;
  Inner In;
  std::vector<Inner> List;
};
KAVET_JSON_FIELDS(Outer, (Name, "name"), (In, "inner"), (List, "list"))

TEST(JsonDecode, TypeErrorsNameTheFieldAndDecodingGoesOn) {
  Outer o;
  // A type error does not stop decoding. The first error is kept and later members are still
  // assigned. The path "Inner.inner.count" names the inner type, then the JSON names down to the
  // member.
  const Status st = FromJSON(R"({"inner":{"count":"x"},"name":"after","list":[{"count":true}]})", o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is<JsonTypeError>(st.error()));
  EXPECT_EQ(st.error().Message(),
            "json: cannot unmarshal string into Go struct field Inner.inner.count of type int");
  EXPECT_EQ(o.Name, "after");  // the first error is kept; the rest is still decoded
  // The list element with a bad count is still appended, so the list holds one entry.
  ASSERT_EQ(o.List.size(), 1u);

  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number into Go struct field Outer.name of type string"},
      {R"({"inner":[1]})", "json: cannot unmarshal array into Go struct field Outer.inner of type Inner"},
      {R"({"list":{}})",
       "json: cannot unmarshal object into Go struct field Outer.list of type []Inner"},
      {R"("s")", "json: cannot unmarshal string into Go value of type Outer"},
  };
  for (const Case& c : cases) {
    Outer x;
    EXPECT_EQ(ErrText(FromJSON(c.in, x)), c.err) << c.in;
  }
  int n = 0;
  // At the top level, with no record around the value, the message says "Go value of type".
  EXPECT_EQ(ErrText(FromJSON(R"("x")", n)), "json: cannot unmarshal string into Go value of type int");
  std::map<int, int> m;
  // Int map keys are parsed from their text. "x" fails and is reported as "number x", while "+3"
  // is accepted as 3, and decoding goes on past the bad key.
  EXPECT_EQ(ErrText(FromJSON(R"({"1":1,"x":2,"+3":3})", m)),
            "json: cannot unmarshal number x into Go value of type int");
  EXPECT_EQ(m, (std::map<int, int>{{1, 1}, {3, 3}}));
}

// Each case must give the exact error text, a JsonSyntaxError, and an untouched Name. ValidateJSON
// must report the same text, so the syntax check runs before any member is assigned.
TEST(JsonDecode, SyntaxErrorsUseGoTextsAndLeaveTargetUntouched) {
  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"Name":"x")", "unexpected end of JSON input"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"01", "invalid character '1' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"-", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character 'ÿ' looking for beginning of value"},
      {std::string(kJsonMaxDepth + 1, '['), "exceeded max depth"},
  };
  for (const Case& c : cases) {
    Rec r;
    r.Name = "keep";
    const Status st = FromJSON(c.in, r);
    EXPECT_EQ(ErrText(st), c.err) << Quote(c.in);
    if (!st) {
      EXPECT_TRUE(Is<JsonSyntaxError>(st.error()));
    }
    EXPECT_EQ(r.Name, "keep");
    EXPECT_EQ(ErrText(ValidateJSON(c.in)), c.err) << Quote(c.in);
  }
  // Half of a valid text changes nothing either.
  Rec r;
  r.Name = "keep";
  EXPECT_FALSE(FromJSON(R"({"Name":"new","id":)", r));
  EXPECT_EQ(r.Name, "keep");
  // The depth limit itself is fine.
  std::string deep = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  EXPECT_TRUE(ParseJSON(deep));
}

TEST(JsonDecode, StringsAndBytes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"a\xffz\"", "a\xEF\xBF\xBDz"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"é\"", "é"},
      {"\"<&>\"", "<&>"},
  };
  for (const Case& c : cases) {
    std::string s;
    ASSERT_TRUE(FromJSON(c.in, s)) << c.in;
    EXPECT_EQ(s, c.want) << c.in;
  }
  Bytes b;
  // Bytes decode from a base64 string or from an array of numbers, each of which must fit in
  // 0..255.
  ASSERT_TRUE(FromJSON(R"("AAEC+g==")", b));
  EXPECT_EQ(b, (Bytes{0, 1, 2, 250}));
  ASSERT_TRUE(FromJSON("[1,2,255]", b));
  EXPECT_EQ(b, (Bytes{1, 2, 255}));
  // Unpadded "AAE" is reported at byte 0. In "AA*=" the bad '*' is at byte 2.
  EXPECT_EQ(ErrText(FromJSON(R"("AAE")", b)), "illegal base64 data at input byte 0");
  EXPECT_EQ(ErrText(FromJSON(R"("AA*=")", b)), "illegal base64 data at input byte 2");
  EXPECT_EQ(ErrText(FromJSON("[256]", b)), "json: cannot unmarshal number 256 into Go value of type uint8");
}

TEST(JsonRaw, CompactedEscapedAndKeptAsRead) {
  // Encoding RawJSON compacts whitespace and re-escapes its strings in the writer's style:
  // standard style escapes '<' and U+2028, log style keeps '<'. An empty RawJSON encodes as null,
  // and raw text that does not parse fails with the MarshalJSON-style message.
  EXPECT_EQ(Enc(RawJSON{" { \"a\" : [1, 2 ],\n \"b\":\"<x> \\\" y\" } "}),
            R"({"a":[1,2],"b":"\u003cx\u003e \" y"})");
  EXPECT_EQ(Enc(RawJSON{"\"\xE2\x80\xA8\""}), R"("\u2028")");
  EXPECT_EQ(Enc(RawJSON{" [1, \"<\"] "}, JsonStyle::kLogLine), R"([1,"<"])");
  EXPECT_EQ(Enc(RawJSON{}), "null");
  Result<std::string> bad = ToJSON(RawJSON{"{"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input");

  std::vector<RawJSON> raws;
  // On decoding, each element's text is kept exactly as written, including inner spaces, but
  // without the whitespace around it.
  ASSERT_TRUE(FromJSON(R"([ {"x": 1} , null, "s" ,2])", raws));
  ASSERT_EQ(raws.size(), 4u);
  EXPECT_EQ(raws[0].text, R"({"x": 1})");
  EXPECT_EQ(raws[1].text, "null");
  EXPECT_EQ(raws[2].text, R"("s")");
  EXPECT_EQ(raws[3].text, "2");
}

TEST(JsonValue, ParseKeepsOrderAndNumberText) {
  // The object keeps member order and duplicate keys, and numbers keep their source text ("1.50",
  // "-0e3").
  const std::string text = R"( {"b": 1.50, "a": [true, null, "x\u003c"], "b": -0e3, "o": {}} )";
  Result<JsonValue> v = ParseJSON(text);
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->Kind(), JsonKind::kObject);
  ASSERT_EQ(v->Members().size(), 4u);
  EXPECT_EQ(v->Members()[0].key, "b");
  EXPECT_EQ(v->Members()[0].value.Text(), "1.50");
  // Find returns the later of the two "b" members, and nullptr for a missing key.
  EXPECT_EQ(v->Find("b")->Text(), "-0e3");
  EXPECT_EQ(v->Find("zz"), nullptr);
  const JsonValue& a = *v->Find("a");
  ASSERT_EQ(a.Items().size(), 3u);
  EXPECT_TRUE(a.Items()[0].AsBool());
  EXPECT_TRUE(a.Items()[1].IsNull());
  EXPECT_EQ(a.Items()[2].Text(), "x<");
  // Encoding writes numbers verbatim and re-escapes strings, so the parsed tree round-trips equal.
  EXPECT_EQ(Enc(*v), R"({"b":1.50,"a":[true,null,"x\u003c"],"b":-0e3,"o":{}})");
  EXPECT_EQ(*ParseJSON(Enc(*v)), *v);

  JsonValue built = JsonValue::Object();
  built.Add("n", JsonValue::Int(-3));
  built.Add("l", JsonValue::Array({JsonValue::String("s"), JsonValue::Bool(false), JsonValue()}));
  built.Add("e", JsonValue::Array());
  EXPECT_EQ(Enc(built), R"({"n":-3,"l":["s",false,null],"e":[]})");
  // Number stores the literal unchecked; "1." is rejected only when the value is encoded.
  Result<std::string> bad = ToJSON(JsonValue::Number("1."));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(json: invalid number literal "1.")");
}

TEST(JsonValue, AsRecordField) {
  std::vector<JsonValue> values;
  // A JsonValue element takes any kind. The number's text can then be decoded again into a typed
  // int.
  ASSERT_TRUE(FromJSON(R"(["t", 42, "2031-05-17T08:30:12Z"])", values));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[1].Kind(), JsonKind::kNumber);
  EXPECT_EQ(values[1].Text(), "42");
  int n = 0;
  ASSERT_TRUE(FromJSON(values[1].Text(), n));
  EXPECT_EQ(n, 42);
}

enum class Mode { kOn, kOff, kUnset };
// Enum values map to these names. kUnset maps to "", which omitempty treats as empty. Level has no
// mapping and goes through as its underlying integer.
KAVET_JSON_ENUM(Mode, {Mode::kOn, "on"}, {Mode::kOff, "off"}, {Mode::kUnset, ""})
enum class Level : int8_t { kLow = -1, kHigh = 3 };

struct WithEnums {
  Mode M = Mode::kOn;
  Level L = Level::kLow;
  std::map<Mode, int> ByMode;
  Mode Opt = Mode::kUnset;
};
KAVET_JSON_FIELDS(WithEnums, M, L, ByMode, (Opt, ",omitempty"))

TEST(JsonEnum, TextAndNumberForms) {
  WithEnums w;
  w.ByMode = {{Mode::kOff, 1}, {Mode::kOn, 2}};
  // Opt is kUnset and is dropped. ByMode keys use the names and are sorted as text, so "off"
  // precedes "on".
  EXPECT_EQ(Enc(w), R"({"M":"on","L":-1,"ByMode":{"off":1,"on":2}})");
  WithEnums back;
  ASSERT_TRUE(FromJSON(R"({"M":"off","L":3,"ByMode":{"on":5},"Opt":"on"})", back));
  EXPECT_EQ(back.M, Mode::kOff);
  EXPECT_EQ(back.L, Level::kHigh);
  EXPECT_EQ(back.ByMode, (std::map<Mode, int>{{Mode::kOn, 5}}));
  EXPECT_EQ(back.Opt, Mode::kOn);
  // An unknown name is a type error naming the string and member, and M keeps its previous kOff.
  EXPECT_EQ(ErrText(FromJSON(R"({"M":"sideways"})", back)),
            R"(json: cannot unmarshal string "sideways" into Go struct field WithEnums.M of type Mode)");
  EXPECT_EQ(back.M, Mode::kOff);
  // 9 has no mapped name, so encoding fails with the type name and the number.
  Result<std::string> bad = ToJSON(static_cast<Mode>(9));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: unsupported value: Mode(9)");
}

// A type with its own JSON form.
struct Version {
  int major = 0, minor = 0;
};
// A free EncodeJSON for the type replaces the default record form, here writing "major.minor" as a
// JSON string.
void EncodeJSON(JsonWriter& w, const Version& v) { w.String(Sprintf("%d.%d", v.major, v.minor)); }
Status DecodeJSON(JsonReader& r, Version& v) {
  if (r.ConsumeNull()) return Ok();
  std::string s;
  if (Status st = r.Read(s); !st) return st;
  if (std::sscanf(s.c_str(), "%d.%d", &v.major, &v.minor) != 2) {
    return Errorf("bad version %q", s);
  }
  return Ok();
}
// omitempty consults this, so Version{0,0} counts as empty.
bool IsEmptyJSON(const Version& v) { return v.major == 0 && v.minor == 0; }

struct Package {
  std::string Name;
  Version V;
  std::optional<Version> Next;
  Version Zero;
};
KAVET_JSON_FIELDS(Package, Name, V, Next, (Zero, ",omitempty"))

TEST(JsonHooks, CustomForm) {
  // V and Next go through the hook, and Zero is {0,0} and is omitted.
  Package p{"p", {1, 2}, Version{3, 0}, {}};
  EXPECT_EQ(Enc(p), R"({"Name":"p","V":"1.2","Next":"3.0"})");
  Package back;
  ASSERT_TRUE(FromJSON(R"({"V":"4.5","Next":null,"Name":"q"})", back));
  EXPECT_EQ(back.V.major, 4);
  EXPECT_EQ(back.V.minor, 5);
  EXPECT_FALSE(back.Next.has_value());
  EXPECT_EQ(back.Name, "q");
  // A hook's error ends the decoding and comes back unchanged.
  Package bad;
  // Name comes after V in the text and stays empty, because the hook's error returns before it is
  // read.
  EXPECT_EQ(ErrText(FromJSON(R"({"V":"x","Name":"never"})", bad)), R"(bad version "x")");
  EXPECT_EQ(bad.Name, "");
}

struct Stamped {
  Time At;
  Duration Took{0};
  std::optional<Time> Seen;
};
KAVET_JSON_FIELDS(Stamped, At, Took, Seen)

TEST(JsonTime, Rfc3339KeepingOffsetAndDurationNanoseconds) {
  Stamped s;
  // The zero Time encodes as year 1 at UTC, and Duration as an integer.
  EXPECT_EQ(Enc(s), R"({"At":"0001-01-01T00:00:00Z","Took":0,"Seen":null})");
  // An offset of 3600 seconds is written as +01:00. 345000000 ns gives ".345" with trailing zeros
  // trimmed, and 1 ns gives nine fraction digits.
  s.At = Time::FromDate(2031, 5, 17, 8, 30, 12, 345000000, 3600, "");
  // 1500 ms is written as 1500000000 nanoseconds.
  s.Took = std::chrono::milliseconds(1500);
  s.Seen = Time::FromDate(2031, 5, 17, 8, 30, 12, 1, 0, "UTC");
  const std::string text = Enc(s);
  EXPECT_EQ(text,
            R"({"At":"2031-05-17T08:30:12.345+01:00","Took":1500000000,)"
            R"("Seen":"2031-05-17T08:30:12.000000001Z"})");
  Stamped back;
  ASSERT_TRUE(FromJSON(text, back)) << ErrText(FromJSON(text, back));
  EXPECT_TRUE(back.At.Equal(s.At));
  EXPECT_EQ(back.At.OffsetSeconds(), 3600);
  EXPECT_EQ(back.Took, s.Took);
  ASSERT_TRUE(back.Seen.has_value());
  EXPECT_EQ(back.Seen->Nanosecond(), 1);

  Stamped keep = back;
  // Null leaves At unchanged. A number gives Time's own error message, and an unparsable string
  // fails.
  ASSERT_TRUE(FromJSON(R"({"At":null})", keep));
  EXPECT_TRUE(keep.At.Equal(s.At));
  EXPECT_EQ(ErrText(FromJSON(R"({"At":5})", keep)), "Time.UnmarshalJSON: input is not a JSON string");
  EXPECT_FALSE(FromJSON(R"({"At":"yesterday"})", keep));

  // Year 10000 is outside 0..9999, so encoding fails, with the error wrapped in the
  // MarshalJSON-style prefix.
  Result<std::string> far = ToJSON(Time::FromDate(10000, 1, 1, 0, 0, 0, 0));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().Message(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside "
            "of range [0,9999]");
}

// Time through the generic hook route (the value's text scanned, then decoded by a second
// reader): what the in-place decoding of Time has to match, result and error alike.
struct HookedTime {
  Time t;
};
// Forwarding through a DecodeJSON overload makes the reader take its hook route for this type
// instead of decoding Time in place.
Status DecodeJSON(JsonReader& r, HookedTime& v) { return DecodeJSON(r, v.t); }

TEST(JsonTime, InPlaceDecodingMatchesTheHookRoute) {
  const Time start = Time::FromDate(2001, 2, 3, 4, 5, 6, 0);
  const char* inputs[] = {
      R"("2024-01-01T00:00:00Z")", R"("2024-01-01T00:00:00\u005a")", R"("2024-01-01T00:00:00+02:00")",
      R"("yesterday")", "null", "5", "true", R"({"a":1})", "[1,2]", R"({"a":)", "[1,", "nul",
      "nulx", "tru", "x", "", "   ", R"("2024-01-01T00:00:00Z)", R"("bad\q")", R"("\u00zz")",
      "\"a\x01\"", R"(["2024-01-01T00:00:00Z"])", R"({"a":"b" "c"})",
  };
  for (const char* in : inputs) {
    for (const bool in_list : {false, true}) {
      // In a list, each input is followed by ", 7", so the two readers must also stop at the same
      // place and treat the next element alike.
      const std::string text = in_list ? "[" + std::string(in) + ", 7]" : std::string(in);
      JsonReader direct(text), hooked(text);
      Time a = start;
      HookedTime b{start};
      Status sa, sb;
      if (in_list) {
        // Both vectors start with one seed element, so their sizes match only if both loops decode
        // the same number of elements.
        std::vector<Time> va{start};
        std::vector<HookedTime> vb{HookedTime{start}};
        // Elements of a list: the same values, errors and position afterwards.
        direct.BeginArray();
        hooked.BeginArray();
        while (direct.NextElement()) {
          Time t = start;
          sa = direct.Read(t);
          va.push_back(t);
        }
        while (hooked.NextElement()) {
          HookedTime t{start};
          sb = hooked.Read(t);
          vb.push_back(t);
        }
        ASSERT_EQ(va.size(), vb.size()) << text;
        for (size_t i = 0; i < va.size(); ++i) {
          EXPECT_EQ(FormatRFC3339Nano(va[i]), FormatRFC3339Nano(vb[i].t)) << text;
        }
      } else {
        sa = direct.Read(a);
        sb = hooked.Read(b);
        EXPECT_EQ(FormatRFC3339Nano(a), FormatRFC3339Nano(b.t)) << text;
        EXPECT_EQ(a.OffsetSeconds(), b.t.OffsetSeconds()) << text;
      }
      EXPECT_EQ(ErrText(sa), ErrText(sb)) << text;
      // Beyond value and error text, both readers must agree on whether they stopped, on the
      // syntax error's offset, and on AtEnd when neither stopped.
      EXPECT_EQ(direct.Stopped(), hooked.Stopped()) << text;
      const auto* ea = sa ? nullptr : As<JsonSyntaxError>(sa.error());
      const auto* eb = sb ? nullptr : As<JsonSyntaxError>(sb.error());
      ASSERT_EQ(ea == nullptr, eb == nullptr) << text;
      if (ea) {
        EXPECT_EQ(ea->Offset(), eb->Offset()) << text;
      }
      if (!direct.Stopped()) {
        EXPECT_EQ(direct.AtEnd(), hooked.AtEnd()) << text;
      }
    }
  }
}

// Strings are skipped and read a word at a time: a stop byte at any place in or across a word
// is still found.
TEST(JsonReader, StringStopsAtEveryPosition) {
  struct Stop {
    std::string raw;      // as written in the JSON text
    std::string decoded;  // as read back; empty: a syntax error at its place
  };
  // Entries with an empty decoded form are raw control bytes, which JSON requires to be escaped,
  // so they must be syntax errors. 0x7F is not a control byte here and passes through. "\xFF"
  // decodes to the replacement character.
  const Stop stops[] = {
      {R"(\")", "\""}, {R"(\\)", "\\"}, {R"(\n)", "\n"}, {R"(\u00e9)", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"}, {"\x7F", "\x7F"}, {"\x1F", ""},
      {"\t", ""}, {"!#[]", "!#[]"},
  };
  for (const Stop& stop : stops) {
    // The filler always totals 19 bytes, so the text length stays fixed while the stop byte moves
    // through every position.
    for (size_t at = 0; at < 19; ++at) {
      const std::string before(at, 'a'), after(19 - at, 'b');
      const std::string text = "\"" + before + stop.raw + after + "\"";
      std::string got;
      const Status st = FromJSON(text, got);
      JsonReader direct(text);
      std::string_view view;
      // ReadStringView must yield the same decoded text as FromJSON, and the same error when the
      // string is invalid.
      const bool read = direct.ReadStringView(view);
      if (stop.decoded.empty()) {
        ASSERT_FALSE(st) << Quote(text);
        const auto* e = As<JsonSyntaxError>(st.error());
        ASSERT_NE(e, nullptr);
        // The opening quote is byte 0, so a stop after at filler bytes sits at offset 1 + at.
        EXPECT_EQ(e->Offset(), static_cast<int64_t>(1 + at)) << Quote(text);
        EXPECT_FALSE(read);
        EXPECT_EQ(ErrText(direct.Err()), ErrText(st));
        continue;
      }
      ASSERT_TRUE(st) << Quote(text) << ": " << ErrText(st);
      EXPECT_EQ(got, before + stop.decoded + after) << Quote(text);
      ASSERT_TRUE(read) << Quote(text);
      EXPECT_EQ(view, got);
      EXPECT_TRUE(direct.AtEnd());
    }
  }
}

TEST(JsonLogLine, PairsObject) {
  // Log-line style puts a space after each colon and comma, including inside nested records and
  // lists.
  auto pairs = [](auto&&... kv) {
    JsonWriter w(JsonStyle::kLogLine);
    w.BeginObject();
    auto one = [&](const char* k, const auto& v) {
      w.Key(k);
      w.Value(v);
    };
    (..., [&] { one(kv.first, kv.second); }());
    w.EndObject();
    EXPECT_FALSE(w.Failed());
    return w.Take();
  };
  EXPECT_EQ(pairs(std::pair("count", 3), std::pair("path", "/x")), R"({"count": 3, "path": "/x"})");
  EXPECT_EQ(pairs(std::pair("error", NewError("boom"))), R"({"error": "boom"})");
  // Log style writes a Duration as seconds: 30 s gives 30, 1500 ms gives 1.5 and 1 ns gives
  // 0.000000001.
  EXPECT_EQ(pairs(std::pair("d", Duration(std::chrono::seconds(30))),
                  std::pair("e", Duration(std::chrono::milliseconds(1500))),
                  std::pair("ns", Duration(1))),
            R"({"d": 30, "e": 1.5, "ns": 0.000000001})");
  // The Time keeps its -7200 second offset as -02:00 and trims 500000000 ns to ".5".
  EXPECT_EQ(pairs(std::pair("t", Time::FromDate(2031, 5, 17, 8, 30, 12, 500000000, -7200, ""))),
            R"({"t": "2031-05-17T08:30:12.5-02:00"})");
  EXPECT_EQ(pairs(std::pair("html", "<a&b>"), std::pair("nan", std::nan(""))),
            R"({"html": "<a&b>", "nan": "NaN"})");
  EXPECT_EQ(pairs(std::pair("rec", Inner{1, "l"}), std::pair("list", std::vector<int>{1, 2})),
            R"({"rec": {"count": 1, "label": "l"}, "list": [1, 2]})");
  // The same key may come twice; the writer keeps both.
  EXPECT_EQ(pairs(std::pair("value", "name"), std::pair("value", 5)),
            R"({"value": "name", "value": 5})");
}

TEST(JsonWriter, HandWrittenForms) {
  JsonWriter w;
  w.BeginArray();
  w.BeginObject();
  w.Key("scheme");
  w.String("ssh");
  w.Key("object");
  w.Raw(R"({ "host": "a<b" })");
  w.EndObject();
  // Value on an empty vector writes null, Number writes "1e5" verbatim, and Base64 encodes the
  // single byte 0xff as "/w==".
  w.Value(std::vector<int>{});
  w.Number("1e5");
  w.Base64(Bytes{0xff});
  w.EndArray();
  EXPECT_FALSE(w.Failed());
  EXPECT_EQ(w.Take(), R"([{"scheme":"ssh","object":{"host":"a\u003cb"}},null,1e5,"/w=="])");

  JsonWriter failing;
  // Once a writer has failed, the first error is kept, and the later NaN does not replace it.
  failing.Fail(NewError("first"));
  failing.Double(std::nan(""));
  EXPECT_EQ(failing.Err().Message(), "first");
}

TEST(JsonReader, WalksObjectsByHand) {
  JsonReader r(R"({"a": [1, {"b": "c"}], "d": true})");
  ASSERT_TRUE(r.BeginObject());
  std::string_view key;
  std::vector<std::string> seen;
  // NextMember yields keys in source order. After "a", RawValue returns the value's exact source
  // text and moves past it.
  while (r.NextMember(key)) {
    seen.emplace_back(key);
    if (key == "a") {
      EXPECT_EQ(r.RawValue(), R"([1, {"b": "c"}])");
    } else {
      bool b = false;
      EXPECT_TRUE(r.ReadBool(b));
      EXPECT_TRUE(b);
    }
  }
  EXPECT_TRUE(r.AtEnd());
  EXPECT_TRUE(r.Err().IsNil());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "d"}));

  // A reader made directly still stops at bad input.
  JsonReader bad(R"({"a": [1, 2 "x"]})");
  JsonValue v;
  EXPECT_EQ(ErrText(bad.Read(v)), "invalid character '\"' after array element");
}

TEST(JsonDecode, PointersAndNesting) {
  // Decoding an object into an empty unique_ptr or shared_ptr allocates the target, and null
  // resets it.
  std::unique_ptr<Inner> u;
  ASSERT_TRUE(FromJSON(R"({"count":2})", u));
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Count, 2);
  ASSERT_TRUE(FromJSON("null", u));
  EXPECT_EQ(u, nullptr);
  std::shared_ptr<Inner> s;
  ASSERT_TRUE(FromJSON(R"({"label":"x"})", s));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Label, "x");
  std::vector<bool> bits;
  ASSERT_TRUE(FromJSON("[true,false,true]", bits));
  EXPECT_EQ(bits, (std::vector<bool>{true, false, true}));
  // Null elements inside the nested list become nullopt and encode back as null.
  std::map<std::string, std::vector<std::optional<int>>> nested;
  ASSERT_TRUE(FromJSON(R"({"a":[1,null,3]})", nested));
  EXPECT_EQ(nested["a"], (std::vector<std::optional<int>>{1, std::nullopt, 3}));
  EXPECT_EQ(Enc(nested), R"({"a":[1,null,3]})");
}

// Hostile input: every prefix and many one-byte changes of a valid text are handled without
// reading outside the input (run under the address sanitizer).
TEST(JsonDecode, HostileInputIsHandled) {
  const std::string good =
      R"({"Name":"n\u00e9\ud83d\ude00","id":-12,"On":true,"Ratio":1.5e-3,"Tags":["a","b"],)"
      R"("Always":[1],"Counts":{"k":1},"Data":"AAE=","Child":{"count":1},"Nested":{"label":"x"}})";
  Rec ok;
  ASSERT_TRUE(FromJSON(good, ok));
  // Each table byte is written at each position of the valid text, and the mutated text goes
  // through every decode entry point.
  const char kBytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'e', '.', 'u',
                         'n', ' ', '\x00', '\xff', '\xc3'};
  int failures = 0;
  for (size_t i = 0; i <= good.size(); ++i) {
    Rec r;
    JsonValue v;
    // Prefixes run from empty up to the whole text. Only the full text (i == size) decodes, so the
    // count of failures equals good.size().
    failures += !FromJSON(good.substr(0, i), r);
    (void)ParseJSON(good.substr(0, i));
    for (char b : kBytes) {
      std::string mutated = good;
      // At i == size the mutated copy stays equal to the original text.
      if (i < mutated.size()) mutated[i] = b;
      (void)FromJSON(mutated, r);
      (void)FromJSON(mutated, v);
      JsonReader direct(mutated);
      (void)direct.Read(r);
    }
  }
  EXPECT_EQ(failures, static_cast<int>(good.size()));  // every proper prefix fails
}

}  // namespace
}  // namespace kavet
