/*
 * Tests the fit-assessment engine through fake feature getters and a fake evaluation function that
 * records which rule IDs it was asked for. The cases cover the RuleResult JSON round trip, which
 * journeys and rules apply to an asset by guest OS, platform and asset type, how applicability and
 * evaluation errors are recorded or returned, how one journey's score is derived and how scores
 * are ordered, plus IsFit, ParentVM and SortedAssetIDs. The AssessTest fixture registers the rule
 * catalogue once before its first test; the expected counts hold only for the catalogue rules::All
 * that registration leaves.
 */
#include "fitassessment/assess/assess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/types.h"
#include "logging/applogger/applogger.h"
#include "sorvicontracts/metadata.h"

namespace kavet::assess {
namespace {

using features::AnyValue;
using features::FakeValueMapFeatureGetter;

class AssessTest : public ::testing::Test {
 protected:
  // Runs once before the fixture's first test. The plain TEST cases below do not go through it.
  static void SetUpTestSuite() { rules::Register(); }
};

// A VM's features: the guest family ("" leaves GuestOS out) and the platform (nullopt leaves
// Platform out).
FakeValueMapFeatureGetter VM(std::string family, std::optional<std::string> platform) {
  // The transparent std::less<> lets the getter look features up by string_view without building a
  // std::string.
  std::map<features::FeatureID, AnyValue, std::less<>> values;
  // An empty family leaves GuestOS out entirely, which is the "missing" case of UnreadableGuestOS,
  // as opposed to a GuestOS that is present but reads as an error.
  if (!family.empty()) {
    features::GuestOSType os;
    os.Family = features::OSFamily(family);
    os.Name = family + " guest";
    values.emplace("GuestOS", AnyValue(os));
  }
  // With nullopt there is no Platform value at all, the case exercised by the "missing" platform
  // row and by MissingPlatformIsADebugLineOnly.
  if (platform) values.emplace("Platform", AnyValue(*platform));
  return FakeValueMapFeatureGetter(std::move(values));
}

// An evaluation function that records the rules it was asked for and leaves each unmatched,
// except those given a result.
struct FakeEval {
  std::map<rules::RuleID, Result<RuleResult>> answers;
  std::vector<rules::RuleID> called;

  RuleEvaluationFunc Fn() {
    // The lambda captures this, so the FakeEval must outlive every call to the function; each test
    // keeps it alive on its stack across the evaluation. IDs are appended in call order, which
    // ApplicabilityErrorsAreRecorded compares exactly.
    return [this](const Context&, const rules::RuleID& id, const features::FeatureGetter&) {
      called.push_back(id);
      auto it = answers.find(id);
      // A rule with no answer gets an unmatched result with no error. An answer may also hold an
      // error, which is how the error paths are driven.
      return it == answers.end() ? Result<RuleResult>(RuleResult{}) : it->second;
    };
  }
};

// Journey names as strings, so the expected set can be written as literals.
std::set<std::string> Journeys(const RulesResults& r) {
  std::set<std::string> out;
  for (const auto& [j, jr] : r) out.insert(j.String());
  return out;
}

// Gives 0 for a journey that was pruned, so a missing journey and an empty one read alike.
size_t Count(const RulesResults& r, const char* journey) {
  auto it = r.find(rules::Journey(journey));
  return it == r.end() ? 0 : it->second.size();
}

TEST(RuleResultTest, JSON) {
  struct Case {
    RuleResult r;
    std::string json;
  } cases[] = {
      {{}, R"({"isMatched":false})"},
      {{true, "", {"a <b>", "c"}}, R"({"isMatched":true,"evidence":["a \u003cb\u003e","c"]})"},
      {{false, "no data", {}}, R"({"isMatched":false,"error":"no data"})"},
      {{true, "with a message", {"e"}},
       R"({"isMatched":true,"error":"with a message","evidence":["e"]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*ToJSON(c.r), c.json);
    RuleResult back;
    // Decoding must restore every field, so each case is checked as a full round trip.
    ASSERT_TRUE(FromJSON(c.json, back)) << c.json;
    EXPECT_EQ(back, c.r) << c.json;
  }
  RuleResult bad;
  // A string where a boolean is expected must fail to decode.
  EXPECT_FALSE(FromJSON(R"({"isMatched":"yes"})", bad));
  JourneyResults jr = {{"A1N-FIT-1", {true, "", {"x"}}}};
  // A JourneyResults map encodes as one object keyed by rule ID.
  EXPECT_EQ(*ToJSON(jr), R"({"A1N-FIT-1":{"isMatched":true,"evidence":["x"]}})");
}

TEST_F(AssessTest, LinuxVMOnVMware) {
  FakeEval eval;
  eval.answers["A1L-STO-7"] = RuleResult{true, "", {"open block device /dev/sdb"}};
  eval.answers["C1N-HRD-2"] = RuleResult{false, "ESX version unreadable", {}};
  // Only the two answered rules differ from the default unmatched result, and both are copied into
  // the output unchanged.
  auto got = EvalRulesInternal(Background(), "VM", VM("Linux", "VMware"), rules::All, eval.Fn());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Journeys(*got), (std::set<std::string>{"A1", "A2", "A3", "C1", "C2", "D1"}));
  // Implemented rules only, without the Windows ones.
  EXPECT_EQ(Count(*got, "A1"), 14u);
  EXPECT_EQ(Count(*got, "A2"), 16u);
  EXPECT_EQ(Count(*got, "A3"), 16u);
  EXPECT_EQ(Count(*got, "C1"), 10u);
  EXPECT_EQ(Count(*got, "C2"), 7u);
  EXPECT_EQ(Count(*got, "D1"), 14u);
  const JourneyResults& c1 = got->at("C1");
  EXPECT_FALSE(c1.contains("C1W-APP-1"));
  EXPECT_FALSE(c1.contains("C1W-STO-1"));
  // Rules that are not implemented get no result even though they apply.
  EXPECT_FALSE(c1.contains("C1N-APP-3"));  // pending
  EXPECT_TRUE(c1.contains("C1L-APP-2"));
  EXPECT_EQ(c1.at("C1N-HRD-2"), (RuleResult{false, "ESX version unreadable", {}}));
  EXPECT_EQ(got->at("A1").at("A1L-STO-7"), (RuleResult{true, "", {"open block device /dev/sdb"}}));
  // Each applicable rule was asked once, by its ID.
  EXPECT_EQ(eval.called.size(), 14u + 16 + 16 + 10 + 7 + 14);

  // A1 holds the matched A1L-STO-7, which is severity 5, so it scores NoFit and sorts last. Every
  // other journey scores ExcellentFit: C1's single failed rule sits beside unmatched ones, so it
  // is still decided. Among those, A2 has the highest rank and comes first.
  JourneyScores scores = SortedJourneyScores(*got, rules::All);
  ASSERT_EQ(scores.size(), 6u);
  EXPECT_EQ(scores.back(), (JourneyScore{"A1", NoFit, MinEffort}));
  EXPECT_EQ(scores.front(), (JourneyScore{"A2", ExcellentFit, MinEffort}));
}

TEST_F(AssessTest, WindowsVMOnVMware) {
  FakeEval eval;
  // No answers are given, so every asked rule comes back unmatched.
  auto got = EvalRulesInternal(Background(), "VM", VM("Windows", "VMware"), rules::All, eval.Fn());
  ASSERT_TRUE(got.has_value());
  // A1 to A3 hold Linux rules and A1N-FIT-1 only: none was evaluated, so they go.
  EXPECT_EQ(Journeys(*got), (std::set<std::string>{"C1", "C2", "D1"}));
  EXPECT_EQ(Count(*got, "C1"), 10u);
  EXPECT_TRUE(got->at("C1").contains("C1W-STO-1"));
  EXPECT_FALSE(got->at("C1").contains("C1L-APP-1"));
  // Windows gives D1 13 rules where Linux gave 14.
  EXPECT_EQ(Count(*got, "D1"), 13u);
  EXPECT_EQ(Count(*got, "C2"), 7u);
  // The OS-neutral A1N-FIT-1 is still asked, exactly once, and its result is then dropped with the
  // pruned A1.
  EXPECT_EQ(std::count(eval.called.begin(), eval.called.end(), "A1N-FIT-1"), 1);
}

TEST_F(AssessTest, UnreadableGuestOS) {
  // Runs once with GuestOS absent and once with GuestOS present but failing to read; both must
  // give the same outcome.
  for (bool missing : {true, false}) {
    FakeEval eval;
    FakeValueMapFeatureGetter getter =
        missing ? VM("", "VMware")
                : FakeValueMapFeatureGetter({{"GuestOS", AnyValue::OfError(NewError("denied"))},
                                             {"Platform", AnyValue("VMware")}});
    auto got = EvalRulesInternal(Background(), "VM", getter, rules::All, eval.Fn());
    ASSERT_TRUE(got.has_value());
    // Every journey with OS-specific rules goes; C2 is scored from its OS-neutral rules.
    EXPECT_EQ(Journeys(*got), (std::set<std::string>{"C2"})) << missing;
    EXPECT_EQ(Count(*got, "C2"), 7u);
    // No OS-specific rule may reach the evaluator when the OS is unknown.
    for (const rules::RuleID& id : eval.called) {
      EXPECT_EQ(rules::All.at(id).OS, rules::NA) << id;
    }
  }
}

// Fails the first GuestOS read only, so the journey survives and shows the recorded error.
class FlakyGuestOS : public features::FeatureGetter {
 public:
  explicit FlakyGuestOS(FakeValueMapFeatureGetter inner) : inner_(std::move(inner)) {}
  std::vector<features::FeatureID> FeatureIDs() const override { return inner_.FeatureIDs(); }
  Result<features::FeaturePtr> Get(const Context& ctx, std::string_view id) const override {
    // exchange(true) returns the previous value, so only the first GuestOS read fails. The flag is
    // mutable because Get is const, and atomic because the getter may be read concurrently.
    if (id == "GuestOS" && !failed_.exchange(true)) return NewError("read timed out");
    return inner_.Get(ctx, id);
  }

 private:
  FakeValueMapFeatureGetter inner_;
  mutable std::atomic<bool> failed_{false};
};

TEST_F(AssessTest, ApplicabilityErrorsAreRecorded) {
  rules::Map m;
  // Map order is A1L-APP-2, A1L-APP-3, A1N-FIT-1, A1Q-APP-9, so A1L-APP-2 is the rule that meets
  // the failing read.
  for (const char* id : {"A1L-APP-2", "A1L-APP-3", "A1N-FIT-1"}) m[id] = rules::All.at(id);
  rules::Rule odd = rules::All.at("A1L-APP-2");
  // An OS family outside the known values, used to force the "unknown OS Family" applicability
  // error.
  odd.OS = rules::OSFamily(7);
  odd.Index = 9;
  m["A1Q-APP-9"] = odd;

  FakeEval eval;
  auto got =
      EvalRulesInternal(Background(), "VM", FlakyGuestOS(VM("Linux", "VMware")), m, eval.Fn());
  ASSERT_TRUE(got.has_value());
  const JourneyResults& a1 = got->at("A1");
  // The failed read is recorded as A1L-APP-2's result and that rule is never evaluated. The next
  // read succeeds, so A1L-APP-3 is evaluated, and A1 survives because one of its OS-specific rules
  // was evaluated.
  EXPECT_EQ(
      a1.at("A1L-APP-2"),
      (RuleResult{false, "could not determine whether rule is applicable: read timed out", {}}));
  // The result key is formatted from the rule's fields rather than taken from the map key, so the
  // unknown family adds no letter: "A1-APP-9". The family value 7 appears in the message as an
  // escaped character.
  EXPECT_EQ(a1.at("A1-APP-9"),
            (RuleResult{false, "unknown OS Family '\\a' for rule \"A1Q-APP-9\"", {}}));
  EXPECT_EQ(a1.at("A1L-APP-3"), RuleResult{});
  EXPECT_EQ(eval.called, (std::vector<rules::RuleID>{"A1L-APP-3", "A1N-FIT-1"}));
}

TEST_F(AssessTest, Platforms) {
  struct Case {
    const char* name;
    std::optional<std::string> platform;
    std::set<std::string> journeys;
  } cases[] = {
      {"AWS", "AWS", {"A1", "A2", "A3"}},
      {"Azure", "Azure", {"A1", "A2", "A3"}},
      {"maker cloud", "Velmora Cloud", {"A1", "A2", "A3"}},
      {"missing", std::nullopt, {"A1", "A2", "A3"}},
      {"case matters", "vmware", {"A1", "A2", "A3", "C2"}},
      {"unknown", "Nimbus", {"A1", "A2", "A3", "C2"}},
  };
  for (const Case& c : cases) {
    FakeEval eval;
    auto got =
        EvalRulesInternal(Background(), "VM", VM("Linux", c.platform), rules::All, eval.Fn());
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(Journeys(*got), c.journeys) << c.name;
    for (const rules::RuleID& id : eval.called) {
      // A rule restricted to source platforms never reaches the evaluator, whatever the platform.
      EXPECT_TRUE(rules::All.at(id).SourcePlatforms.empty()) << c.name << " " << id;
    }
    if (!c.journeys.contains("C2")) continue;
    // Every C2 rule passed the OS test and failed the platform test; C1 and D1 went by
    // pruning. Nothing of C2 was decided, so it scores InsufficientData.
    const JourneyResults& c2 = got->at("C2");
    EXPECT_EQ(c2.size(), 7u);
    for (const auto& [id, r] : c2) {
      // Each C2 result carries the same error, which names the platform value as given.
      EXPECT_EQ(r, (RuleResult{false, "unepxected platform type: " + *c.platform, {}})) << id;
    }
    // All other journeys are ExcellentFit, and InsufficientData sorts after the fit scores, so C2
    // ends the list.
    EXPECT_EQ(SortedJourneyScores(*got, rules::All).back(),
              (JourneyScore{"C2", InsufficientData, MinEffort}));
  }
}

// Keeps what reaches the logger's mirror.
class RecordingMirror : public applogger::Mirror {
 public:
  struct Record {
    int severity;
    std::string message;
    std::vector<std::string> pairs;
  };
  void Log(int severity, const std::string& message,
           std::span<const applogger::Value> kv) override {
    // Each key and value is kept as its text, in order, so a key/value pair shows up as two
    // strings.
    Record r{severity, message, {}};
    for (const auto& v : kv) r.pairs.push_back(v.Text());
    records.push_back(std::move(r));
  }
  void LogError(const Error&, const std::string& message,
                std::span<const applogger::Value>) override {
    // Error lines are recorded with only their severity and message, which is enough to show that
    // none was logged.
    records.push_back({applogger::kSeverityError, message, {}});
  }
  kavet::Status Close() override { return Ok(); }
  std::vector<Record> records;
};

TEST_F(AssessTest, MissingPlatformIsADebugLineOnly) {
  auto mirror = std::make_shared<RecordingMirror>();
  // Verbosity 3 lets the debug line reach the mirror, so the test can assert that exactly one
  // line, at debug severity, was written.
  const applogger::Option opts[] = {applogger::WithCloudLogger(mirror),
                                    applogger::WithVerbosity(3)};
  const Context ctx =
      applogger::NewContext(Background(), applogger::New(filelogger::Handle(), "", {}, opts));
  const FakeValueMapFeatureGetter getter = VM("Linux", std::nullopt);
  rules::Map m = {{"C2N-STO-1", rules::All.at("C2N-STO-1")},
                  {"A1N-FIT-1", rules::All.at("A1N-FIT-1")}};
  FakeEval eval;
  auto got = EvalRulesInternal(ctx, "VM", getter, m, eval.Fn());
  ASSERT_TRUE(got.has_value());
  // C2N-STO-1 needs the platform, so without it C2 gets no result and only A1 is left.
  EXPECT_EQ(Journeys(*got), (std::set<std::string>{"A1"}));
  ASSERT_EQ(mirror->records.size(), 1u);
  EXPECT_EQ(mirror->records[0].severity, applogger::kSeverityDebug);
  EXPECT_EQ(mirror->records[0].message, "getting Platform feature");
  // The logged pair is the key "error" followed by the getter's own message for the absent
  // Platform.
  EXPECT_EQ(mirror->records[0].pairs,
            (std::vector<std::string>{"error", getter.Get(ctx, "Platform").error().Message()}));
}

TEST_F(AssessTest, AssetTypeSelectsJourneys) {
  struct Case {
    const char* type;
    std::set<std::string> journeys;
  } cases[] = {
      {"TomcatApp", {"A5"}},
      {"IISApp", {"A6"}},
      {"ApacheVirtualHost", {"A7"}},
      {"JBossServer", {"A8"}},
      {"WordPressSite", {"A9"}},
      {"WebSphereAppServer", {"A10"}},
      {"ESX", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    FakeEval eval;
    auto got =
        EvalRulesInternal(Background(), c.type, VM("Linux", "VMware"), rules::All, eval.Fn());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Journeys(*got), c.journeys) << c.type;
  }
}

TEST_F(AssessTest, EvaluationErrors) {
  const Error boom = NewError("boom");
  FakeEval eval;
  eval.answers["A2L-NET-4"] = boom;
  auto got = EvalRulesInternal(Background(), "VM", VM("Linux", "VMware"), rules::All, eval.Fn());
  ASSERT_FALSE(got.has_value());
  // An error other than ErrNoEvaluator ends the evaluation and is returned as it was given, with
  // no partial results.
  EXPECT_EQ(got.error(), boom);

  // ErrNoEvaluator skips the rule, the same error wrapped does not.
  FakeEval skip;
  skip.answers["A2L-NET-4"] = ErrNoEvaluator();
  got = EvalRulesInternal(Background(), "VM", VM("Linux", "VMware"), rules::All, skip.Fn());
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->at("A2").contains("A2L-NET-4"));
  // 15 is A2's 16 applicable rules less the skipped one.
  EXPECT_EQ(Count(*got, "A2"), 15u);

  FakeEval wrapped;
  // Only the identical ErrNoEvaluator object means skip, so wrapping it turns it into an ordinary
  // error that aborts the evaluation.
  wrapped.answers["A2L-NET-4"] = Errorf("evaluating: %w", ErrNoEvaluator());
  got = EvalRulesInternal(Background(), "VM", VM("Linux", "VMware"), rules::All, wrapped.Fn());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "evaluating: no evaluator registered for rule");
}

TEST_F(AssessTest, EmptyEvaluatorTableSkipsEveryRule) {
  // The evaluator table has no entry for this rule, so evalRule answers ErrNoEvaluator.
  EXPECT_FALSE(IsRuleImplemented("A1N-FIT-1"));
  auto r = evalRule(Background(), "A1N-FIT-1", VM("Linux", "VMware"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrNoEvaluator());
  EXPECT_EQ(ErrNoEvaluator().Message(), "no evaluator registered for rule");

  // EvalRules goes through evalRule, so every rule is skipped and no journey is left.
  auto got = EvalRules(Background(), "VM", VM("Linux", "VMware"), rules::All);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  // Applicability errors are still recorded.
  got = EvalRules(Background(), "VM", VM("Linux", "Nimbus"), rules::All);
  ASSERT_TRUE(got.has_value());
  // Applicability errors are written without asking the evaluator, so the unknown platform still
  // leaves C2.
  EXPECT_EQ(Journeys(*got), (std::set<std::string>{"C2"}));
}

TEST_F(AssessTest, JourneyScore) {
  const RuleResult matched{true, "", {"e"}};
  const RuleResult unmatched{};
  const RuleResult failed{false, "unreadable", {}};
  struct Case {
    const char* name;
    JourneyResults results;
    FitScore want;
  } cases[] = {
      {"nothing matched", {{"A3L-NET-1", unmatched}, {"A3L-APP-5", unmatched}}, ExcellentFit},
      {"worst of 2 and 4", {{"A3L-NET-1", matched}, {"A3L-APP-5", matched}}, NeedsMajorEffort},
      {"6 and 5 give NoFit", {{"A3L-FIT-1", matched}, {"A3L-STO-7", matched}}, NoFit},
      {"6 alone", {{"A3L-FIT-1", matched}, {"A3L-NET-1", unmatched}}, InsufficientData},
      {"6 over 4", {{"A3L-FIT-1", matched}, {"A3L-APP-5", matched}}, InsufficientData},
      {"every result failed", {{"A3L-NET-1", failed}, {"A3L-APP-5", failed}}, InsufficientData},
      {"one decided", {{"A3L-NET-1", failed}, {"A3L-APP-5", unmatched}}, ExcellentFit},
      {"failure beside a match",
       {{"A3L-NET-1", failed}, {"A3L-NET-3", matched}},
       NeedsModerateEffort},
      {"matched with a message", {{"A3L-NET-3", {true, "partly read", {}}}}, NeedsModerateEffort},
      {"unknown rule", {{"Z9N-APP-1", matched}}, ExcellentFit},
      {"no results", {}, ExcellentFit},
  };
  for (const Case& c : cases) {
    RulesResults results = {{"A3", c.results}};
    JourneyScores s = SortedJourneyScores(results, rules::All);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], (JourneyScore{"A3", c.want, MinEffort})) << c.name;
  }

  // Severities are taken as 8-bit values.
  rules::Map m = {{"A3L-NET-1", rules::All.at("A3L-NET-1")}};
  // 259 taken as 8 bits is 259 − 256 = 3, NeedsModerateEffort.
  m["A3L-NET-1"].Severity = 256 + 3;
  EXPECT_EQ(SortedJourneyScores({{"A3", {{"A3L-NET-1", matched}}}}, m)[0].Fit, NeedsModerateEffort);
}

TEST_F(AssessTest, ScoreOrder) {
  // The Part's example: A2 (0, rank 5), C1 (0, rank 3), D1 (6), A1 (5).
  RulesResults results = {{"A1", {{"A1L-STO-7", {true, "", {"e"}}}}},
                          {"C1", {{"C1N-HRD-2", {}}}},
                          {"D1", {{"D1N-HRD-1", {false, "failed", {}}}}},
                          {"A2", {{"A2L-HRD-3", {}}}}};
  // A2 and C1 both score 0, and A2's rank 5 beats C1's rank 3. D1 has only a failed result, so it
  // is 6; A1's matched STO-7 gives 5, and 6 sorts before 5.
  EXPECT_EQ(SortedJourneyScores(results, rules::All),
            (JourneyScores{{"A2", 0, 0}, {"C1", 0, 0}, {"D1", 6, 0}, {"A1", 5, 0}}));

  // Sorting through Len, Less and Swap alone.
  JourneyScores s = {{"D1", 0, 0},  {"Z1", 5, 0}, {"C1", 6, 0}, {"A1", 5, 0}, {"A9", 4, 0},
                     {"A10", 0, 0}, {"A2", 3, 0}, {"C2", 1, 0}, {"A1", 0, 0}, {"A5", 2, 0},
                     {"A3", 6, 0},  {"C1", 0, 0}, {"A9", 0, 0}};
  // An insertion sort, which is stable, so the output shows the real rank order. Among the zeros
  // that order is A10, A9, A1, C1, D1. A3 comes before C1 at 6, and A1 before the unknown Z1 at 5,
  // although Z1 and C1 came first in the input.
  for (size_t i = 1; i < s.Len(); ++i) {
    for (size_t j = i; j > 0 && s.Less(j, j - 1); --j) s.Swap(j, j - 1);
  }
  EXPECT_EQ(s, (JourneyScores{{"A10", 0, 0},
                              {"A9", 0, 0},
                              {"A1", 0, 0},
                              {"C1", 0, 0},
                              {"D1", 0, 0},
                              {"C2", 1, 0},
                              {"A5", 2, 0},
                              {"A2", 3, 0},
                              {"A9", 4, 0},
                              {"A3", 6, 0},
                              {"C1", 6, 0},
                              {"A1", 5, 0},
                              {"Z1", 5, 0}}));
  // Less is irreflexive, as a strict ordering must be.
  EXPECT_FALSE(s.Less(0, 0));
}

TEST(IsFitTest, Scores) {
  // MaxScore is 6, so ++f never wraps the uint8_t and the loop stops after visiting all seven
  // scores.
  for (FitScore f = MinScore; f <= MaxScore; ++f) {
    EXPECT_EQ(IsFit(f), f != NoFit && f != InsufficientData) << int(f);
  }
}

template <class M>
std::shared_ptr<Assessment> With(std::string parent) {
  // The metadata type sets the asset type that ParentVM tests, and the parent ID links one
  // assessment to the next in the map.
  auto m = std::make_shared<M>();
  m->ParentAssetIDField = std::move(parent);
  auto a = std::make_shared<Assessment>();
  a->Metadata = m;
  return a;
}

TEST(ParentVMTest, Chains) {
  Assessments all = {
      {"vc", With<sorvicontracts::VCMetadata>("")},
      {"vm", With<sorvicontracts::VMMetadata>("vc")},
      {"tomcat", With<sorvicontracts::TomcatServerMetadata>("vm")},
      {"app", With<sorvicontracts::TomcatAppMetadata>("tomcat")},
      {"esx", With<sorvicontracts::ESXMetadata>("vc")},
      {"lost", With<sorvicontracts::TomcatAppMetadata>("gone")},
      {"loop1", With<sorvicontracts::TomcatServerMetadata>("loop2")},
      {"loop2", With<sorvicontracts::TomcatAppMetadata>("loop1")},
      {"blank", std::make_shared<Assessment>()},
  };
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {{"app", "vm"}, {"tomcat", "vm"}, {"vm", ""},    {"esx", ""},
               {"vc", ""},    {"lost", ""},     {"loop1", ""}, {"blank", ""}};
  // An asset is not its own parent VM, so "vm" gives "". A parent missing from the map ends the
  // walk with "", a parent cycle still terminates with "", and a null Metadata gives "".
  for (const Case& c : cases) EXPECT_EQ(ParentVM(*all.at(c.id), all), c.want) << c.id;
  // Plain ascending byte order, so "blank" sorts before "esx" and "vc" before "vm".
  EXPECT_EQ(SortedAssetIDs(all),
            (std::vector<sorvicontracts::AssetID>{"app", "blank", "esx", "loop1", "loop2", "lost",
                                                  "tomcat", "vc", "vm"}));
  EXPECT_TRUE(SortedAssetIDs({}).empty());
}

}  // namespace
}  // namespace kavet::assess
