/*
 * Table tests for Date. They cover validity at leap-year and range edges, text and decimal forms
 * on raw fields, and day arithmetic with its normalisation. They also check exact differences
 * across years 1 to 9999, weekdays, field-order comparison, midnight in fixed and local zones, and
 * the JSON mapping.
 */
#include "util/date/date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/format.h"

namespace kavet::date {
namespace {

TEST(Date, IsValid) {
  struct Case {
    Date d;
    bool want;
  };
  // 1900 is not a leap year but 2000 is. Years 0, -1 and 10000 fail the range check before any
  // normalisation.
  const Case cases[] = {
      {{2024, 2, 29}, true},  {{2023, 2, 29}, false}, {{2000, 2, 29}, true},
      {{1900, 2, 29}, false}, {{2024, 4, 31}, false}, {{2024, 12, 31}, true},
      {{1, 1, 1}, true},      {{9999, 12, 31}, true}, {{0, 1, 1}, false},
      {{10000, 1, 1}, false}, {{-1, 1, 1}, false},    {{2024, 0, 1}, false},
      {{2024, 13, 1}, false}, {{2024, 1, 0}, false},  {{2024, 1, 32}, false},
      {{0, 0, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.IsValid(), c.want) << c.d.String();
}

// Negative fields print with their own sign after each separator. Decimal gives -5*10000 + -1*100
// + -2 = -50102.
TEST(Date, StringAndDecimal) {
  struct Case {
    Date d;
    const char* text;
    int64_t decimal;
  };
  const Case cases[] = {
      {{987, 6, 5}, "987-06-05", 9870605},
      {{2024, 12, 31}, "2024-12-31", 20241231},
      {{2024, 2, 29}, "2024-02-29", 20240229},
      {{12345, 1, 2}, "12345-01-02", 123450102},
      {{0, 0, 0}, "0-00-00", 0},
      {{2024, 13, 40}, "2024-13-40", 20241340},  // as stored, not normalised
      {{-5, -1, -2}, "-5--1--2", -50102},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.String(), c.text);
    EXPECT_EQ(c.d.Decimal(), c.decimal) << c.text;
    EXPECT_EQ(Sprintf("%v", c.d), c.text);
  }
}

TEST(Date, AddDays) {
  struct Case {
    Date d;
    int64_t n;
    Date want;
  };
  // Years roll over both ways, and 2024 being a leap year changes the counts: 366 days from
  // 2024-01-01 lands on 2025-01-01. With n = 0, day 0 becomes the last day of the month before,
  // month 13 the next January, and month 0 the previous December.
  const Case cases[] = {
      {{2024, 12, 31}, 1, {2025, 1, 1}},
      {{2024, 12, 31}, -366, {2023, 12, 31}},
      {{2024, 2, 28}, 1, {2024, 2, 29}},
      {{2023, 2, 28}, 1, {2023, 3, 1}},
      {{2024, 3, 1}, -1, {2024, 2, 29}},
      {{2024, 1, 1}, 366, {2025, 1, 1}},
      {{1970, 1, 1}, -719162, {1, 1, 1}},
      // 0 days normalises.
      {{2024, 3, 0}, 0, {2024, 2, 29}},
      {{2023, 13, 1}, 0, {2024, 1, 1}},
      {{2024, 0, 1}, 0, {2023, 12, 1}},
      {{2023, 2, 29}, 0, {2023, 3, 1}},
      {{2024, 1, 32}, 0, {2024, 2, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.AddDays(c.n), c.want) << c.d.String() << " + " << c.n;
  }
}

TEST(Date, SubAndWeekday) {
  const Date mar1{2024, 3, 1}, feb1{2024, 2, 1};
  // February 2024 has 29 days, and the 2023 case just below gives 28.
  EXPECT_EQ(mar1.Sub(feb1), 29);
  EXPECT_EQ(feb1.Sub(mar1), -29);
  EXPECT_EQ(mar1.Sub(mar1), 0);
  EXPECT_EQ((Date{2023, 3, 1}).Sub(Date{2023, 2, 1}), 28);
  EXPECT_EQ((Date{2024, 3, 0}).Sub(Date{2024, 2, 29}), 0);  // normalised first
  // Exact across more days than a duration can hold (292 years).
  EXPECT_EQ((Date{9999, 12, 31}).Sub(Date{1, 1, 1}), 3652058);
  EXPECT_EQ((Date{1, 1, 1}).Sub(Date{9999, 12, 31}), -3652058);

  struct Case {
    Date d;
    int weekday;
  };
  const Case cases[] = {
      {{2024, 1, 1}, 1}, {{1970, 1, 1}, 4}, {{2024, 2, 29}, 4}, {{2023, 12, 31}, 0},
      {{1, 1, 1}, 1},    {{2024, 3, 0}, 4},  // = 2024-02-29
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.Weekday(), c.weekday) << c.d.String();
}

TEST(Date, Compare) {
  struct Case {
    Date a, b;
    int want;
  };
  const Case cases[] = {
      {{2024, 1, 31}, {2024, 2, 1}, -1},
      {{2024, 2, 1}, {2024, 1, 31}, 1},
      {{2024, 2, 1}, {2024, 2, 1}, 0},
      {{2023, 12, 31}, {2024, 1, 1}, -1},
      // Raw fields, whatever their validity: 2024-01-32 is after 2024-01-31 but before
      // 2024-02-01, and 2024-02-00 (= January 31) is after 2024-01-40.
      {{2024, 1, 32}, {2024, 2, 1}, -1},
      {{2024, 2, 0}, {2024, 1, 40}, 1},
      {{2024, 13, 1}, {2025, 1, 1}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Compare(c.b), c.want) << c.a.String() << " vs " << c.b.String();
    // After and Before must agree with the sign of Compare, so each case checks all three.
    EXPECT_EQ(c.a.After(c.b), c.want == 1);
    EXPECT_EQ(c.a.Before(c.b), c.want == -1);
  }
}

TEST(Date, Midnight) {
  const Date d{2024, 7, 1};
  EXPECT_EQ(d.Midnight(Location::UTC()).String(), "2024-07-01 00:00:00 +0000 UTC");
  // A fixed zone with an empty name prints its offset as the abbreviation. Its midnight, seen in
  // UTC, is 05:00.
  EXPECT_EQ(d.Midnight(Location::FixedZone("", -5 * 3600)).String(),
            "2024-07-01 00:00:00 -0500 -0500");
  EXPECT_EQ(FormatRFC3339(d.Midnight(Location::FixedZone("", -5 * 3600)).UTC()),
            "2024-07-01T05:00:00Z");
  // February has no 30th, so Midnight rolls the date to March 1.
  EXPECT_EQ((Date{2024, 2, 30}).Midnight(Location::UTC()).String(),
            "2024-03-01 00:00:00 +0000 UTC");

  // TZ is saved and afterwards restored, or removed if it was unset, so later tests see the
  // original local zone. ReloadLocalZone and tzset follow each change.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ReloadLocalZone();
  tzset();
  // The zone rule puts July in summer time at +0200 and January in standard time at +0100.
  EXPECT_EQ(d.Midnight(Location::Local()).String(), "2024-07-01 00:00:00 +0200 CEST");
  EXPECT_EQ((Date{2024, 1, 15}).Midnight(Location::Local()).String(),
            "2024-01-15 00:00:00 +0100 CET");
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  ReloadLocalZone();
  tzset();
}

TEST(Date, JSON) {
  auto text = ToJSON(Date{2024, 2, 29});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"Year":2024,"Month":2,"Day":29})");
  // Stored as given, invalid or not.
  EXPECT_EQ(*ToJSON(Date{0, 13, -1}), R"({"Year":0,"Month":13,"Day":-1})");

  Date d;
  // Member names match whatever their case, and unknown members are ignored.
  ASSERT_TRUE(FromJSON(R"({"year":987,"MONTH":6,"Day":5,"Other":true})", d).has_value());
  EXPECT_EQ(d, (Date{987, 6, 5}));
  // Members left out keep their values.
  ASSERT_TRUE(FromJSON(R"({"Day":7})", d).has_value());
  EXPECT_EQ(d, (Date{987, 6, 7}));
  // A string or a fractional number given for an integer field is refused.
  EXPECT_FALSE(FromJSON(R"({"Year":"2024"})", d).has_value());
  EXPECT_FALSE(FromJSON(R"({"Month":1.5})", d).has_value());
}

}  // namespace
}  // namespace kavet::date
