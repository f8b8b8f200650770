/*
 * Tests the report format registry after the suite registers all reports once. It checks
 * exact-name lookup in both maps and that a failing HTML formatter writes nothing. It also checks
 * that the web server's default formatter and a wrapped function pass arguments, output and errors
 * through unchanged.
 */
#include "cli/cmds/report/common/common.h"

#include <gtest/gtest.h>

#include "reports/testutil_test.h"
#include "reports/types/types.h"
#include "service/webserver/server/formatter/formatter.h"

namespace kavet::common {
namespace {

class Registry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { reporttest::RegisterReports(); }
};

TEST_F(Registry, NamesAreComparedExactly) {
  struct Case {
    std::string name;
    std::string err;  // empty: found
  } cases[] = {
      {"table", ""},
      {"csv", ""},
      {"json", ""},
      {"html", ""},
      {"xlsx", ""},
      {"CSV", "unsupported report format: \"CSV\""},
      {"Html", "unsupported report format: \"Html\""},
      {"", "unsupported report format: \"\""},
      {"csv ", "unsupported report format: \"csv \""},
      {"x\ny", "unsupported report format: \"x\\ny\""},
  };
  // Different case, trailing space, an empty name and a control character all miss; the last case
  // shows the quoted name with its newline escaped.
  for (const Case& c : cases) {
    auto f = GetFormatter(c.name);
    if (c.err.empty()) {
      ASSERT_TRUE(f.has_value()) << c.name;
      EXPECT_NE(*f, nullptr);
    } else {
      ASSERT_FALSE(f.has_value()) << c.name;
      EXPECT_EQ(f.error().Message(), c.err);
    }
  }
}

TEST_F(Registry, HTMLFormatterErrorsWriteNothing) {
  for (bool full : {false, true}) {
    types::StringWriter out;
    types::Options opts;
    opts.Full = full;
    // An empty assessment set fails by mode: a full report gives "no assessments", a partial one
    // gives "assessments missing required journeys".
    Status st = (*GetFormatter("html"))->Format(Background(), {}, rules::All, out, opts);
    ASSERT_FALSE(st) << full;
    EXPECT_EQ(st.error().Message(),
              full ? "no assessments" : "assessments missing required journeys");
    EXPECT_TRUE(out.View().empty());
  }
  EXPECT_TRUE(GetDataFormatter("html").has_value());
  EXPECT_EQ(GetDataFormatter("csv").error().Message(), "unsupported report format: \"csv\"");
}

TEST_F(Registry, DefaultFormatterPassesArgumentsAndErrorsThrough) {
  const formatter::Formatter& f = formatter::DefaultFormatter();
  types::StringWriter out;
  // "Json" differs from "json" only by case, so the registry miss comes back as the default
  // formatter's error and nothing is written.
  Status st = f.Format(Background(), "Json", {}, rules::All, out, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unsupported report format: \"Json\"");
  EXPECT_TRUE(out.View().empty());

  // A known name: the registry's formatter writes exactly what it writes when called directly.
  assess::Assessments as{{"vm-1", reporttest::Assessed(reporttest::VM("a,b"))}};
  types::Options opts;
  opts.Full = false;
  // Writing through the default formatter and writing directly must give identical bytes for the
  // same assessments, rules and options.
  ASSERT_TRUE(f.Format(Background(), "csv", as, rules::All, out, opts));
  types::StringWriter direct;
  ASSERT_TRUE((*GetFormatter("csv"))->Format(Background(), as, rules::All, direct, opts));
  EXPECT_EQ(out.View(), direct.View());

  // The formatter's own error comes back unchanged, the same error object.
  st = f.Format(Background(), "html", as, rules::All, out, opts);
  // opts.Full is still false, so this is the html formatter's partial-mode error seen in the
  // previous test.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "assessments missing required journeys");
}

TEST(FormatFunc, ServesAsAFormatterAndPassesEverythingThrough) {
  const Error sentinel = NewError("sentinel");
  const assess::Assessments* seenAssessments = nullptr;
  const types::Options* seenOpts = nullptr;
  // The function records the addresses it receives, so the test can prove that the assessments and
  // options arrive by reference. It writes one byte and then returns the sentinel.
  types::FormatFunc fn([&](const Context&, const assess::Assessments& as, const rules::Map&,
                           types::Writer& w, const types::Options& o) -> Status {
    seenAssessments = &as;
    seenOpts = &o;
    if (Status st = w.Write("x"); !st) return st;
    return sentinel;
  });
  const types::Formatter& f = fn;
  assess::Assessments as;
  types::Options opts;
  types::StringWriter out;
  Status st = f.Format(Background(), as, rules::All, out, opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), sentinel);
  EXPECT_EQ(seenAssessments, &as);
  EXPECT_EQ(seenOpts, &opts);
  EXPECT_EQ(out.View(), "x");
}

}  // namespace
}  // namespace kavet::common
