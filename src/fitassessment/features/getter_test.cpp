/*
 * Tests the feature getters. FixedSource answers each identifier from a map and reports missing
 * data for the rest, so it stands in for any source behind MultiFeatureGetter. CapturingMirror is
 * attached to a context's logger through LoggedContext, which lets a test count and compare the
 * warnings Get writes. The cases cover the choice of the best value, error joining and conversion,
 * the join of raw data types, FeatureIDs order, the fixed-map getter, and the TypedValue/Value
 * helpers over single and combined sources.
 */
#include "fitassessment/features/getter.h"

#include <gtest/gtest.h>

#include <mutex>

#include "dataitem/feature_or_error.h"
#include "fitassessment/features/registry.h"
#include "fitassessment/features/typed.h"
#include "fitassessment/features/types.h"
#include "logging/applogger/applogger.h"

namespace kavet::features {
namespace {

// A source with fixed answers per identifier.
class FixedSource : public FeatureGetter {
 public:
  // Replaces any earlier answer for the same identifier and returns the source for chaining.
  FixedSource& Answer(std::string_view id, Result<FeaturePtr> r) {
    answers_.insert_or_assign(std::string(id), std::move(r));
    return *this;
  }
  // ids_ is set by the test and is independent of answers_, so FeatureIDs tests need no answers.
  std::vector<FeatureID> FeatureIDs() const override { return ids_; }
  Result<FeaturePtr> Get(const Context&, std::string_view id) const override {
    auto it = answers_.find(std::string(id));
    // The missing-data error has an empty field, the kind MultiFeatureGetter drops.
    if (it == answers_.end()) return NewErrorFeatureDataMissing(id);
    // Hands out the stored result, error or feature, so every call sees the same FeaturePtr.
    return it->second;
  }
  std::vector<FeatureID> ids_;

 private:
  std::map<std::string, Result<FeaturePtr>> answers_;
};

// Defaults give no creation time and empty evidence, the cases Better and the evidence checks rely
// on.
FeaturePtr MakeFeature(AnyValue v, ConfidenceScore c, std::optional<Time> at = std::nullopt,
                       std::string evidence = "") {
  auto f = std::make_shared<Feature>();
  f->Value = std::move(v);
  f->Confidence = c;
  f->CreatedAt = at;
  f->Evidence = std::move(evidence);
  return f;
}

std::shared_ptr<FixedSource> Source(std::string_view id, Result<FeaturePtr> r) {
  auto s = std::make_shared<FixedSource>();
  s->Answer(id, std::move(r));
  return s;
}

// Collects the warnings written through the context's logger.
class CapturingMirror : public applogger::Mirror {
 public:
  // Renders each entry as "severity message key value ...", space separated; the warning tests
  // expect severity 400.
  void Log(int severity, const std::string& message,
           std::span<const applogger::Value> kv) override {
    // The mutex guards lines_ against Log and Lines running at the same time.
    std::lock_guard lock(mu_);
    std::string line = std::to_string(severity) + " " + message;
    for (const auto& v : kv) line += " " + v.Text();
    lines_.push_back(line);
  }
  // Only Log is captured; anything sent through LogError never shows up in Lines.
  void LogError(const Error&, const std::string&, std::span<const applogger::Value>) override {}
  Status Close() override { return Ok(); }
  // Returns a copy, so callers read a snapshot under the lock.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct LoggedContext {
  // Declared before ctx, so the mirror exists when the constructor body builds the logger around
  // it.
  std::shared_ptr<CapturingMirror> mirror = std::make_shared<CapturingMirror>();
  Context ctx;
  LoggedContext() {
    applogger::Option opts[] = {applogger::WithCloudLogger(mirror)};
    ctx = applogger::NewContext(Background(), applogger::New({}, "", {}, opts));
  }
};

TEST(MultiFeatureGetterTest, BestValueChoice) {
  const Time t1 = Time::FromUnix(1000);
  const Time t2 = Time::FromUnix(2000);
  struct Candidate {
    ConfidenceScore confidence;
    std::optional<Time> at;
  };
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    size_t want;  // index of the winning source
  };
  // Each case lists sources in order and names the winner. For "three": best starts as (2, t2).
  // The candidate (3, none) has higher confidence and takes over. Then (3, t1) ties on confidence,
  // has a time while the best does not, and wins, giving index 2. The ~0ULL case checks that the
  // comparison is a plain unsigned greater-than.
  const Case cases[] = {
      {"higher confidence second", {{3, {}}, {5, {}}}, 1},
      {"higher confidence first", {{5, {}}, {3, {}}}, 0},
      {"equal, no times: first", {{4, {}}, {4, {}}}, 0},
      {"equal, later time wins", {{4, t1}, {4, t2}}, 1},
      {"equal, earlier time loses", {{4, t2}, {4, t1}}, 0},
      {"equal, same time: first", {{4, t1}, {4, t1}}, 0},
      {"equal, only second has a time", {{4, {}}, {4, t1}}, 1},
      {"equal, only first has a time", {{4, t1}, {4, {}}}, 0},
      {"confidence beats time", {{5, t1}, {4, t2}}, 0},
      {"large unsigned confidence", {{1, {}}, {~0ULL, {}}}, 1},
      {"three: best kept while walking", {{2, t2}, {3, {}}, {3, t1}}, 2},
      {"single candidate", {{0, {}}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FeatureGetterPtr> sources;
    for (size_t i = 0; i < c.candidates.size(); ++i) {
      // Source i answers "cpu<i>", so the returned text names the winning source.
      sources.push_back(Source("CPUName", MakeFeature(std::string("cpu") + std::to_string(i),
                                                       c.candidates[i].confidence,
                                                       c.candidates[i].at)));
    }
    auto got = NewMultiFeatureGetter(sources)->Get(Background(), "CPUName");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // A missing string here would mean the value was not converted to the registered string type.
    EXPECT_EQ(*(*got)->Value.Get<std::string>(), "cpu" + std::to_string(c.want));
  }
}

TEST(MultiFeatureGetterTest, ErrorsAndConversions) {
  // RAMSize is registered as int64, so this int32 must be converted; evidence "e" must survive.
  const FeaturePtr ram32 = MakeFeature(int32_t{8}, 1, std::nullopt, "e");
  const FeaturePtr ram_text = MakeFeature(std::string("8 GB"), 5);
  const Error failed = NewError("source broke");

  // A 32-bit value is converted to the registered 64-bit type, evidence kept.
  auto got = NewMultiFeatureGetter({Source("RAMSize", ram32)})->Get(Background(), "RAMSize");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*(*got)->Value.Get<int64_t>(), 8);
  EXPECT_EQ((*got)->Evidence, "e");
  EXPECT_TRUE(ram32->Value.Is<int32_t>());  // the source's feature is left alone

  // An ill-typed value and a failing source lose against a proper value; a warning is logged.
  LoggedContext lc;
  // The text value fails conversion, the second source fails, and the third succeeds. Both errors
  // go into one warning, in source order.
  got = NewMultiFeatureGetter({Source("RAMSize", ram_text), Source("RAMSize", failed),
                               Source("RAMSize", ram32)})
            ->Get(lc.ctx, "RAMSize");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*(*got)->Value.Get<int64_t>(), 8);
  // Exactly one line: both failures share a single warning.
  ASSERT_EQ(lc.mirror->Lines().size(), 1u);
  EXPECT_EQ(lc.mirror->Lines()[0],
            "400 some feature getters failed featureID RAMSize error incorrect type returned for "
            "feature RAMSize: got: string, expected: int64, source broke");

  // Without a proper value the gathered errors are returned, joined, in order.
  got = NewMultiFeatureGetter({Source("RAMSize", ram_text), Source("RAMSize", failed)})
            ->Get(Background(), "RAMSize");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "incorrect type returned for feature RAMSize: got: string, expected: int64, source "
            "broke");
  // The joined error still matches the source's own error.
  EXPECT_TRUE(IsErr(got.error(), failed));

  // Missing data of any field is dropped; all missing gives a fresh one with an empty field.
  got = NewMultiFeatureGetter(
            {Source("CPUName", NewErrorFeatureDataMissing("CPUName", "HostInfo.CpuModel")),
             std::make_shared<FixedSource>()})
            ->Get(Background(), "CPUName");
  // The field-bearing missing-data error and the empty source's missing data are both dropped. The
  // result is a fresh error without a field.
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsErr(got.error(), NewErrorFeatureDataMissing("CPUName")));
  EXPECT_EQ(got.error().Message(), "missing data for feature CPUName");

  // A wrapped missing-data error is dropped as well.
  got = NewMultiFeatureGetter(
            {Source("CPUName", Errorf("extract: %w", NewErrorFeatureDataMissing("X", "f"))),
             Source("CPUName", MakeFeature(std::string("Xeon"), 0))})
            ->Get(lc.ctx, "CPUName");
  ASSERT_TRUE(got.has_value());
  // lc is reused, so the count stays 1 only if the wrapped missing-data error produced no warning.
  EXPECT_EQ(lc.mirror->Lines().size(), 1u);  // nothing new to warn about

  // An identifier the registry does not know fails for every answering source.
  got = NewMultiFeatureGetter({Source("Bogus", MakeFeature(1, 0)), Source("Bogus", MakeFeature(2, 0))})
            ->Get(Background(), "Bogus");
  // Both sources fail the registry lookup, so two identical messages are joined.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "missing type info for feature Bogus, missing type info for feature Bogus");

  // No sources.
  auto none = NewMultiFeatureGetter({});
  // The no-sources error is returned before any source or registry lookup.
  EXPECT_TRUE(IsErr(none->Get(Background(), "CPUName").error(), ErrorNoFeatureGetters()));
  EXPECT_EQ(none->Get(Background(), "CPUName").error().Message(), "no feature getters");
  EXPECT_TRUE(none->FeatureIDs().empty());
}

TEST(MultiFeatureGetterTest, AvailableRawDataTypesAreJoined) {
  auto item = [](const char* raw_type) {
    // Stands in for a parsed data item: it answers with its own raw data type.
    auto s = std::make_shared<FixedSource>();
    // Each source answers with a plain vector of strings, the second list type the join accepts.
    s->Answer(kAvailableRawDataTypes,
              MakeFeature(std::vector<std::string>{raw_type}, 5));
    return s;
  };
  // The duplicate "GuestLinux" is kept, once per source, in source order.
  auto got = NewMultiFeatureGetter({item("GuestLinux"), item("VSphereVMData"), item("GuestLinux")})
                 ->Get(Background(), kAvailableRawDataTypes);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*(*got)->Value.Get<ListOf<std::string>>(),
            (std::vector<std::string>{"GuestLinux", "VSphereVMData", "GuestLinux"}));
  // Confidence, evidence and time come from the join itself, not from any source.
  EXPECT_EQ((*got)->Confidence, 5u);
  EXPECT_EQ((*got)->Evidence, "");
  EXPECT_FALSE((*got)->CreatedAt);

  // A single source takes the single-candidate path, yet its value still ends up converted to
  // ListOf.
  got = NewMultiFeatureGetter({item("GuestLinux")})->Get(Background(), kAvailableRawDataTypes);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->Value.Get<ListOf<std::string>>()->size(), 1u);
}

// "b" is offered by both sources and stays where the first source put it.
TEST(MultiFeatureGetterTest, FeatureIDsKeepFirstPlaces) {
  auto a = std::make_shared<FixedSource>();
  a->ids_ = {"a", "b"};
  auto b = std::make_shared<FixedSource>();
  b->ids_ = {"b", "c"};
  EXPECT_EQ(NewMultiFeatureGetter({a, b})->FeatureIDs(),
            (std::vector<FeatureID>{"a", "b", "c"}));
}

TEST(FakeValueMapFeatureGetterTest, ConvertsOrFails) {
  const Error denied = NewError("denied");
  // One entry each: a convertible text, a stored error, an empty value and a wrong type.
  FakeValueMapFeatureGetter fake({{"Platform", AnyValue("VMware")},
                                  {"GuestOS", AnyValue::OfError(denied)},
                                  {"RAMSize", AnyValue()},
                                  {"CPUName", AnyValue(int64_t{3})}});
  auto platform = fake.Get(Background(), "Platform");
  ASSERT_TRUE(platform.has_value());
  // The text "VMware" is converted to PlatformType; the fake's feature carries the default
  // confidence 0.
  EXPECT_EQ(*(*platform)->Value.Get<PlatformType>(), kPlatformVMware);
  EXPECT_EQ((*platform)->Confidence, 0u);

  // A stored Error comes back unchanged instead of as a conversion error.
  EXPECT_TRUE(IsErr(fake.Get(Background(), "GuestOS").error(), denied));
  EXPECT_EQ(fake.Get(Background(), "RAMSize").error().Message(), "feature RAMSize has no value");
  EXPECT_EQ(fake.Get(Background(), "CPUName").error().Message(),
            "incorrect type returned for feature CPUName: got: int64, expected: string");
  // A key absent from the map gives missing data.
  EXPECT_TRUE(Is<ErrorFeatureDataMissing>(fake.Get(Background(), "MachineName").error()));
  // Keys come back in map order, not insertion order.
  EXPECT_EQ(fake.FeatureIDs(),
            (std::vector<FeatureID>{"CPUName", "GuestOS", "Platform", "RAMSize"}));
}

TEST(TypedValueTest, ExactTypesOnly) {
  // The stored map serves as a source itself and, below, also as the only source of a
  // MultiFeatureGetter.
  auto stored = std::make_shared<dataitem::FeatureOrErrorMap>();
  (*stored)["Platform"] = dataitem::NewFeaturesOrError(MakeFeature(std::string("VMware"), 3), {});
  (*stored)["GuestOS"] = dataitem::NewFeaturesOrError(nullptr, NewError("boom"));
  (*stored)["RAMSize"] = dataitem::NewFeaturesOrError(MakeFeature(AnyValue(), 1), {});
  // Through multi, every value is converted to its registered type; read from stored directly, it
  // is not.
  auto multi = NewMultiFeatureGetter({stored});
  const Context ctx = Background();

  // The multi-source getter converted the stored text.
  auto p = TypedValue<PlatformType>(ctx, *multi, "Platform");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, kPlatformVMware);
  // TypedValue demands the exact type, so the converted PlatformType cannot be read as a string.
  EXPECT_EQ(TypedValue<std::string>(ctx, *multi, "Platform").error().Message(),
            "expected 'VMware' of type 'features.PlatformType' to be assignable to 'string', but "
            "was not");
  // A single item hands out what it holds.
  EXPECT_EQ(TypedValue<PlatformType>(ctx, *stored, "Platform").error().Message(),
            "expected 'VMware' of type 'string' to be assignable to 'features.PlatformType', but "
            "was not");
  // An empty stored value prints as '<nil>' for both value and type.
  EXPECT_EQ(TypedValue<int64_t>(ctx, *stored, "RAMSize").error().Message(),
            "expected '<nil>' of type '<nil>' to be assignable to 'int64', but was not");

  // Missing, failing and ill-typed values give the default.
  EXPECT_TRUE(Is<ErrorFeatureDataMissing>(TypedValue<std::string>(ctx, *multi, "VMName").error()));
  EXPECT_EQ(TypedValueOrDefault<std::string>(ctx, *multi, "VMName", "dflt"), "dflt");
  GuestOSType def;
  def.Name = "default";
  // GuestOS holds no feature and the error "boom"; the failing source yields the default.
  EXPECT_EQ(TypedValueOrDefault(ctx, *multi, "GuestOS", def).Name, "default");  // source failed
  EXPECT_EQ(TypedValueOrDefault(ctx, *stored, "Platform", def).Name, "default");  // other type
  EXPECT_EQ(TypedValueOrDefault(ctx, *multi, "Nope", def).Name, "default");      // missing

  // Value hands out anything, unregistered types included.
  (*stored)["Custom"] = dataitem::NewFeaturesOrError(MakeFeature(int16_t{7}, 0), {});
  // Value does no type check, so the unregistered int16 comes out as stored.
  auto v = Value(ctx, *stored, "Custom");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v->Get<int16_t>(), 7);
  // The error handed out is the one the stored entry holds, the second member of its Get pair.
  EXPECT_TRUE(IsErr(Value(ctx, *stored, "GuestOS").error(), stored->at("GuestOS")->Get().second));
}

TEST(TypedValueTest, RecordsPrintTheirFieldsInTheMismatchError) {
  FakeValueMapFeatureGetter fake;
  GuestOSType os;
  os.Family = OSFamily("Linux");
  os.ID = kOSIDCentOS;
  os.Name = "CentOS 7";
  os.Is64Bit = true;
  os.Version = semver::NewVersion("7").value();
  os.Architecture = "x86_64";
  auto fake_os = std::make_shared<FakeValueMapFeatureGetter>(
      std::map<FeatureID, AnyValue, std::less<>>{{"GuestOS", AnyValue(os)}});
  // The mismatch message prints the record's fields in order inside braces, with the version as
  // 7.0.0.
  EXPECT_EQ(TypedValue<std::string>(Background(), *fake_os, "GuestOS").error().Message(),
            "expected '{Linux CentOS CentOS 7 true 7.0.0 x86_64}' of type 'features.GuestOSType' "
            "to be assignable to 'string', but was not");
}

}  // namespace
}  // namespace kavet::features
