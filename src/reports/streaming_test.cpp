// The JSON and full HTML reports are written as they are built: the streamed bytes equal the
// whole-text form of the same code, and no single write holds the whole data.
#include <gtest/gtest.h>

#include <algorithm>

#include "examples/examples.h"
#include "fitassessment/assess/evaluators.h"
#include "reports/html/day1/report/report.h"
#include "reports/json/v1/v1.h"
#include "reports/swc/swc.h"
#include "reports/testutil_test.h"

namespace kavet {
namespace {

// Keeps the bytes and the size of the largest single write.
class CountingWriter final : public types::Writer {
 public:
  Status Write(std::string_view bytes) override {
    text.append(bytes);
    largest = std::max(largest, bytes.size());
    ++writes;
    return Ok();
  }
  std::string text;
  size_t largest = 0;
  size_t writes = 0;
};

using FormatFn = Status (*)(const assess::Assessments&, const rules::Map&, types::Writer&,
                            const utils::ReportMetadata&);

class StreamedReports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    reporttest::RegisterReports();
    assess::RegisterEvaluators();
    examples::Register();
    day1::report::Register();
  }
};

TEST_F(StreamedReports, streamedEqualsWholeTextOverTheExamples) {
  struct Form {
    const char* name;
    FormatFn streamed;
    FormatFn whole;
  };
  const Form forms[] = {
      {"json", jsonreport::v1::Format, jsonreport::v1::FormatWholeText},
      {"full html", day1::report::Format, day1::report::FormatWholeText},
  };
  utils::ReportMetadata md;
  md.CreatedAt = *ParseRFC3339("2024-03-07T14:05:09.12+01:00");
  md.CreatedBy = "ann <ops> & co";
  md.ToolVersion = "6.3.14";
  md.TargetPlatform = "all";
  struct Example {
    int vms;
    int64_t seed;
  };
  // The largest spans many stream chunks.
  const Example examples[] = {{1, 1}, {10, 2}, {10, 3}, {600, 4}};
  for (const Example& ex : examples) {
    auto as = examples::generateRandomExample(Background(), ex.vms, ex.seed, {});
    ASSERT_TRUE(as) << as.error().Message();
    for (const Form& f : forms) {
      SCOPED_TRACE(testing::Message() << f.name << ", " << ex.vms << " VMs, seed " << ex.seed);
      CountingWriter streamed, whole;
      ASSERT_TRUE(f.streamed(*as, rules::All, streamed, md));
      ASSERT_TRUE(f.whole(*as, rules::All, whole, md));
      ASSERT_EQ(streamed.text.size(), whole.text.size());
      EXPECT_TRUE(streamed.text == whole.text);
      if (ex.vms == 600) {
        // In pieces: the largest is the full page's template head with the first members.
        EXPECT_EQ(whole.writes, 1u);
        EXPECT_GT(streamed.writes, 4u);
        EXPECT_LT(streamed.largest, whole.largest);
      }
    }
  }
}

// The dashboard keeps only the merged scores: they are those of the full merge.
TEST_F(StreamedReports, componentScoresEqualTheFullMergeOverTheExamples) {
  for (int64_t seed : {5, 6}) {
    auto as = examples::generateRandomExample(Background(), 200, seed, {});
    ASSERT_TRUE(as) << as.error().Message();
    const assess::Assessments full = swc::AddComponentJourneysToVMs(*as);
    const assess::Assessments scores = swc::AddComponentScoresToVMs(*as);
    ASSERT_EQ(full.size(), scores.size());
    size_t merged = 0;
    for (auto x = full.begin(), y = scores.begin(); x != full.end(); ++x, ++y) {
      ASSERT_EQ(x->first, y->first);
      EXPECT_EQ(x->second->Scores, y->second->Scores) << x->first;
      EXPECT_EQ(x->second->Metadata, y->second->Metadata) << x->first;
      if (y->second != as->at(y->first)) {
        ++merged;
        EXPECT_TRUE(y->second->Results.empty()) << y->first;
      }
    }
    EXPECT_GT(merged, 0u) << "seed " << seed;
  }
}

// A failing check comes before the first byte, as in the whole-text form.
TEST_F(StreamedReports, invariantErrorsWriteNothing) {
  using reporttest::Assessed;
  using reporttest::VM;
  assess::JourneyScores scores{{"A1"}};
  assess::RulesResults unknownRule{{"A1", {{"A1N-ZZZ-99", {true, "", {}}}}}};
  assess::RulesResults unscored{{"A2", {}}};
  struct Case {
    const char* name;
    FormatFn fn;
    assess::Assessments as;
    const char* want;
  };
  const Case cases[] = {
      {"html: rule outside the map", day1::report::Format,
       {{"vm", Assessed(VM("w"), scores, unknownRule)}}, "undefined rule ID: \"A1N-ZZZ-99\""},
      {"html: journey without a score", day1::report::Format,
       {{"vm", Assessed(VM("w"), scores, unscored)}},
       "missing score in assessment for journey: A2"},
      {"json: journey without a score", jsonreport::v1::Format,
       {{"vm", Assessed(VM("w"), scores, unscored)}},
       "scores should always contain fitscore for all journeys in assessment"},
  };
  for (const Case& c : cases) {
    CountingWriter out;
    Status st = c.fn(c.as, rules::All, out, {});
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    EXPECT_EQ(out.writes, 0u) << c.name;
  }
}

}  // namespace
}  // namespace kavet
