/*
 * Tests the cursor JSON form. It checks an exact encoding with types, time offsets, an absent
 * value and escaped text, and a decode of that text back to equal values with the same offsets. It
 * also runs a table of accepted and rejected inputs, and checks the Cursors pair with absent
 * members.
 */
#include "service/internal/pagination/page.h"

#include <gtest/gtest.h>

namespace kavet::page {
namespace {

// Turns a failing Status into the error, so each table case only needs to check has_value.
Result<Cursor> Decode(std::string_view text) {
  Cursor c;
  if (Status st = FromJSON(text, c); !st) return st.error();
  return c;
}

TEST(CursorTest, RoundTripKeepsTypes) {
  const Time utc = Time::FromDate(2024, 3, 5, 10, 20, 30, 123456789, 0, "UTC");
  // Two hours east with no zone name. The expected encoding keeps +02:00 instead of converting to
  // UTC.
  const Time plus2 = Time::FromDate(2024, 3, 5, 12, 20, 30, 0, 2 * 3600, "");
  // Minus five and a half hours with half a second. This is expected as .5 with its trailing zeros
  // dropped and the offset as -05:30.
  const Time minus = Time::FromDate(2023, 12, 31, 23, 59, 59, 500000000, -(5 * 3600 + 30 * 60), "");
  Cursor c;
  c.Values = {std::string("web-01"), int64_t{42}, utc, plus2, minus, std::monostate{},
              std::string("<&>")};
  c.ValueTypes = {ValueType::String, ValueType::Int, ValueType::Time, ValueType::Time,
                  ValueType::Time, ValueType::Time, ValueType::String};
  c.ID = "id-9";

  auto json = ToJSON(c);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            "{\"values\":[\"web-01\",42,\"2024-03-05T10:20:30.123456789Z\","
            "\"2024-03-05T12:20:30+02:00\",\"2023-12-31T23:59:59.5-05:30\",null,"
            "\"\\u003c\\u0026\\u003e\"],\"valueTypes\":[0,1,2,2,2,2,0],\"id\":\"id-9\"}");

  auto back = Decode(*json);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ASSERT_EQ(back->Values.size(), 7u);
  EXPECT_EQ(std::get<std::string>(back->Values[0]), "web-01");
  EXPECT_EQ(std::get<int64_t>(back->Values[1]), 42);
  for (int i : {2, 3, 4}) {
    const Time& want = std::get<Time>(c.Values[i]);
    const Time& got = std::get<Time>(back->Values[i]);
    // Equal compares instants only, so the offset is checked on its own. Two times can be equal
    // while carrying different offsets.
    EXPECT_TRUE(got.Equal(want)) << i;
    EXPECT_EQ(got.OffsetSeconds(), want.OffsetSeconds()) << i;
  }
  EXPECT_TRUE(std::holds_alternative<std::monostate>(back->Values[5]));  // not the zero time
  EXPECT_EQ(std::get<std::string>(back->Values[6]), "<&>");
  EXPECT_EQ(back->ValueTypes, c.ValueTypes);
  EXPECT_EQ(back->ID, "id-9");
  // Encoding the decoded cursor again gives identical text, so the decode lost neither offsets nor
  // types.
  EXPECT_EQ(*ToJSON(*back), *json);
}

TEST(CursorTest, DecodeCases) {
  struct Case {
    const char* json;
    bool ok;
    size_t values;
  };
  // The rows show that keys are matched without regard to case and that unknown keys are skipped.
  // They show that a value is rejected when its JSON kind differs from its declared type, and that
  // a values list with no valueTypes fails the length check.
  const Case cases[] = {
      {R"({"values":[],"valueTypes":[],"id":"a"})", true, 0},
      {R"({"values":null,"valueTypes":null,"id":"a"})", true, 0},
      {R"({"id":"a"})", true, 0},
      {R"({"VALUES":["x"],"ValueTypes":[0],"Id":"a","extra":{"y":[1]}})", true, 1},
      {R"({"values":["x"],"valueTypes":[7],"id":"a"})", true, 1},  // unknown type: text
      {R"({"values":[42],"valueTypes":[0],"id":"a"})", false, 0},    // number as text
      {R"({"values":["42"],"valueTypes":[1],"id":"a"})", false, 0},  // text as integer
      {R"({"values":[4.5],"valueTypes":[1],"id":"a"})", false, 0},
      {R"({"values":["yesterday"],"valueTypes":[2],"id":"a"})", false, 0},
      {R"({"values":[1700000000],"valueTypes":[2],"id":"a"})", false, 0},
      {R"({"values":["a","b"],"valueTypes":[0],"id":"a"})", false, 0},  // more values
      {R"({"values":["a"],"valueTypes":[0,0],"id":"a"})", false, 0},    // more types
      {R"({"values":["a"],"id":"a"})", false, 0},
      {R"({"values":"a","valueTypes":[0],"id":"a"})", false, 0},
      {R"({"values":["a"],"valueTypes":["0"],"id":"a"})", false, 0},
      {R"({"values":["a"],"valueTypes":[0],"id":"a")", false, 0},  // syntax
  };
  for (const Case& c : cases) {
    auto got = Decode(c.json);
    EXPECT_EQ(got.has_value(), c.ok) << c.json;
    if (got.has_value()) {
      EXPECT_EQ(got->Values.size(), c.values) << c.json;
      EXPECT_EQ(got->ID, "a") << c.json;
    }
  }
  // The table checks only counts, so the upper-case input is decoded again here to see that the
  // value itself arrives.
  auto upper = Decode(R"({"VALUES":["x"],"ValueTypes":[0],"Id":"a"})");
  EXPECT_EQ(std::get<std::string>(upper->Values[0]), "x");
}

TEST(CursorTest, CursorsAndMissingCursors) {
  Cursors cs;
  // A default Cursors writes both absent members as null.
  EXPECT_EQ(*ToJSON(cs), R"({"next":null,"previous":null})");
  Cursor next;
  next.Values = {int64_t{-7}};
  next.ValueTypes = {ValueType::Int};
  next.ID = "n";
  cs.Next = next;
  auto json = ToJSON(cs);
  EXPECT_EQ(*json, R"({"next":{"values":[-7],"valueTypes":[1],"id":"n"},"previous":null})");
  Cursors back;
  // The nested cursor is decoded by DecodeJSON as a member of Cursors, and the null previous stays
  // absent.
  ASSERT_TRUE(FromJSON(*json, back).has_value());
  ASSERT_TRUE(back.Next.has_value());
  EXPECT_EQ(std::get<int64_t>(back.Next->Values[0]), -7);
  EXPECT_FALSE(back.Previous.has_value());

  // A page token with a broken cursor fails the whole decode.
  EXPECT_FALSE(FromJSON(R"({"next":{"values":[1],"valueTypes":[],"id":"n"}})", back).has_value());
}

}  // namespace
}  // namespace kavet::page
