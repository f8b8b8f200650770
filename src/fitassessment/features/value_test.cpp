/*
 * Table-driven checks of the feature data model. ToExpectedType is checked rule by rule, with the
 * edges of each numeric cast. AnyValue's %T and %v texts, the missing-data and multi-error
 * messages, version evidence and feature JSON are also checked.
 */
#include "fitassessment/features/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fitassessment/features/feature.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/linux_artifacts.h"
#include "fitassessment/features/linux_types.h"
#include "fitassessment/features/registry.h"
#include "fitassessment/features/types.h"
#include "util/multierror/multierror.h"

namespace kavet::features {
namespace {

// Only Pid and User are set. The other fields stay at their defaults, which shows in the "[{1 root
// 0   0 0}]" rendering below.
ProcessInfo Process(int64_t pid, std::string user) {
  ProcessInfo p;
  p.Pid = pid;
  p.User = std::move(user);
  return p;
}

// ToExpectedType by Go's conversion rules, one row per rule and its limits.
TEST(ToExpectedTypeTest, ConversionRules) {
  // A row holds a feature ID, whose expected type ToExpectedType looks up, and an input value.
  struct Case {
    const char* name;
    std::string_view id;
    AnyValue in;
    // Checks the converted value; null when the conversion must fail.
    std::function<bool(const AnyValue&)> check;
  };
  // Get matches the exact descriptor, so is(int64_t{8}) also fails when the result is an int32
  // holding 8.
  auto is = [](auto want) {
    return std::function<bool(const AnyValue&)>([want](const AnyValue& v) {
      const auto* got = v.Get<decltype(want)>();
      return got && *got == want;
    });
  };
  // Worked edges: 2^63+1 as uint64 wraps to -2^63+1, and 2^32+1 as int64 wraps to int32 1.
  // 2147483647.5 truncates to 2147483647, which is below the int32 bound 2^31. Both 2147483648.0
  // and 9223372036854775808.0 equal their type's max+1, so they give null.
  const Case cases[] = {
      {"same type unchanged", "RAMSize", int64_t{42}, is(int64_t{42})},
      {"int32 widens", "RAMSize", int32_t{8}, is(int64_t{8})},
      {"uint64 wraps into int64", "RAMSize", uint64_t{9223372036854775809ULL},
       is(int64_t{-9223372036854775807LL})},
      {"int64 wraps into int32", "LogicalCPUCount", int64_t{4294967297LL}, is(int32_t{1})},
      {"negative into uint32 wraps", "NUMANodeCount", int64_t{-1}, is(uint32_t{4294967295U})},
      {"float drops its fraction", "LogicalCPUCount", 3.9, is(int32_t{3})},
      {"negative float towards zero", "LogicalCPUCount", -3.9, is(int32_t{-3})},
      {"float at the int32 edge", "LogicalCPUCount", 2147483647.5, is(int32_t{2147483647})},
      {"float past int32", "LogicalCPUCount", 2147483648.0, nullptr},
      {"float past int64", "RAMSize", 9223372036854775808.0, nullptr},
      {"negative float into unsigned", "NUMANodeCount", -1.0, nullptr},
      {"NaN into an integer", "RAMSize", std::nan(""), nullptr},
      {"float32 to float64", "CPUUtilization", 2.5f, is(2.5)},
      {"integer to float", "CPUUtilization", 7, is(7.0)},
      {"text to a text enumeration", "Platform", std::string("VMware"), is(kPlatformVMware)},
      {"text enumeration to text", "MachineName", kPlatformAWS, is(std::string("AWS"))},
      {"one enumeration to another", "Platform", OSID("x"), is(PlatformType("x"))},
      {"plain list to named collection", "ProcessList", std::vector<ProcessInfo>{Process(9, "")},
       [](const AnyValue& v) {
         // A plain vector of ProcessInfo is rebuilt as the named collection with its element
         // intact.
         const auto* p = v.Get<ProcessesCollection>();
         return p && p->size() == 1 && (*p)[0].Pid == 9;
       }},
      {"plain list to a list", "JBossKeyStore", std::vector<std::string>{"/ks"},
       is(ListOf<std::string>{"/ks"})},
      {"plain empty list counts as absent", "JBossKeyStore", std::vector<std::string>{},
       [](const AnyValue& v) {
         // An empty std::vector converts to an absent ListOf, not an empty one.
         const auto* p = v.Get<ListOf<std::string>>();
         return p && p->IsNil();
       }},
      {"empty list stays present", "ProcessList", ListOf<ProcessInfo>::Empty(),
       [](const AnyValue& v) {
         // ListOf::Empty() carries its present-but-empty state through the named collection.
         const auto* p = v.Get<ProcessesCollection>();
         return p && p->empty() && !p->IsNil();
       }},
      {"absent named list stays absent", "AvailableRawDataTypes", FoundPathsCollection(),
       [](const AnyValue& v) {
         // A default, absent named collection stays absent after conversion.
         const auto* p = v.Get<ListOf<std::string>>();
         return p && p->IsNil();
       }},
      {"empty map stays present", "AzureTags", StringMap::Empty(),
       [](const AnyValue& v) {
         // An explicitly empty map keeps its present state.
         const auto* p = v.Get<StringMap>();
         return p && p->empty() && !p->IsNil();
       }},
      {"plain list of addresses", "IPAddresses", std::vector<net::IP>{net::ParseIP("::1")},
       [](const AnyValue& v) {
         // Vectors of net::IP share the collection's representation; a vector of strings does not,
         // as the next row shows.
         const auto* p = v.Get<IPAddressesCollection>();
         return p && p->Strings() == std::vector<std::string>{"::1"};
       }},
      {"list of text is not a list of addresses", "IPAddresses",
       std::vector<std::string>{"::1"}, nullptr},
      {"text to bytes", "PrimaryMACAddress", std::string("ab"),
       is(net::HardwareAddr({'a', 'b'}))},
      {"bytes to text", "MachineName", Bytes{'h', 'i'}, is(std::string("hi"))},
      {"named bytes to text", "MachineName", NFSExports(Bytes{'x'}), is(std::string("x"))},
      {"one byte list to another", "PrimaryMACAddress", net::IP({1, 2, 3, 4}),
       is(net::HardwareAddr({1, 2, 3, 4}))},
      {"integer is not text", "MachineName", int64_t{65}, nullptr},
      {"bool is not a number", "RAMSize", true, nullptr},
      {"text is not a number", "RAMSize", std::string("8"), nullptr},
      {"version reference unchanged", "VCVersion", VersionRef(semver::NewVersion("7.0").value()),
       [](const AnyValue& v) { return v.Get<VersionRef>() && (*v.Get<VersionRef>())->String() == "7.0.0"; }},
      {"a version is not a reference to one", "VCVersion", semver::NewVersion("7.0").value(),
       nullptr},
      {"plain map to a map", "AWSTags", std::map<std::string, std::string>{{"a", "b"}},
       is(StringMap{{"a", "b"}})},
      {"error never converts", "MachineName", AnyValue::OfError(NewError("x")), nullptr},
      {"record of another type", "GuestOS", ProcessInfo{}, nullptr},
  };
  // Evidence, confidence and creation time are set so that each successful row can check they are
  // carried over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feature f;
    f.Value = c.in;
    f.Evidence = "ev";
    f.Confidence = 4;
    f.CreatedAt = Time::FromUnix(5);
    auto got = ToExpectedType(c.id, f);
    // Failing rows must report the feature ID, the input's %T name and the expected type's name
    // from ValueType.
    if (!c.check) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(),
                Sprintf("incorrect type returned for feature %s: got: %s, expected: %s", c.id,
                        c.in.TypeName(), ValueType(c.id)->name));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(c.check((*got)->Value)) << (*got)->Value.TypeName() << " " << (*got)->Value.String();
    EXPECT_EQ((*got)->Evidence, "ev");
    EXPECT_EQ((*got)->Confidence, 4u);
    EXPECT_TRUE((*got)->CreatedAt && (*got)->CreatedAt->Equal(Time::FromUnix(5)));
    // ToExpectedType returns a new feature; the input keeps its original value type.
    EXPECT_EQ(f.Value.Type(), c.in.Type());  // the given feature is left alone
  }
  // A feature without a value and a feature ID without type info each get their own message.
  Feature empty;
  EXPECT_EQ(ToExpectedType("RAMSize", empty).error().Message(), "feature RAMSize has no value");
  empty.Value = 1;
  EXPECT_EQ(ToExpectedType("Unknown", empty).error().Message(),
            "missing type info for feature Unknown");
}

// Checks %T and %v for empty, scalar, collection, enumeration, pointer and time values.
TEST(AnyValueTest, NamesAndTexts) {
  struct Case {
    AnyValue v;
    const char* type;
    const char* text;
  };
  // The empty AnyValue prints "<nil>" for both texts. A null VersionRef prints "<nil>" but keeps
  // its pointer type name. Int64Map given b before a prints "map[a:1 b:2]", because map entries
  // are ordered.
  const Case cases[] = {
      {AnyValue(), "<nil>", "<nil>"},
      {int32_t{3}, "int32", "3"},
      {std::string("x"), "string", "x"},
      {std::vector<std::string>{"a", "b"}, "[]string", "[a b]"},
      {StringMap{{"k", "v"}}, "map[string]string", "map[k:v]"},
      {ListOf<std::string>{"a", "b"}, "[]string", "[a b]"},
      {ListOf<std::string>(), "[]string", "[]"},
      {StringMap::Empty(), "map[string]string", "map[]"},
      {Int64Map{{"b", 2}, {"a", 1}}, "map[string]int64", "map[a:1 b:2]"},
      {kPlatformAzure, "features.PlatformType", "Azure"},
      {net::ParseIP("10.0.0.1"), "net.IP", "10.0.0.1"},
      {VersionRef(), "*version.Version", "<nil>"},
      {VersionRef(semver::NewVersion("1.2").value()), "*version.Version", "1.2.0"},
      {IPAddressesCollection{net::ParseIP("::1")}, "features.IPAddressesCollection", "[::1]"},
      {ProcessesCollection{Process(1, "root")},
       "features.ProcessesCollection", "[{1 root 0   0 0}]"},
      {Time::FromUnix(0), "time.Time", "1970-01-01 00:00:00 +0000 UTC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.TypeName(), c.type);
    EXPECT_EQ(c.v.String(), c.text);
  }
}

// The field appears in the message only when given. IsErr matches only when the feature and the
// field both agree, and it also matches through %w wrapping.
TEST(FeatureTest, MissingDataErrors) {
  Error with_field = NewErrorFeatureDataMissing("CPUName", "HostInfo.CpuModel");
  Error without = NewErrorFeatureDataMissing("CPUName");
  EXPECT_EQ(with_field.Message(), "missing data in field HostInfo.CpuModel for feature CPUName");
  EXPECT_EQ(without.Message(), "missing data for feature CPUName");
  EXPECT_FALSE(IsErr(with_field, without));
  EXPECT_FALSE(IsErr(without, with_field));
  EXPECT_TRUE(IsErr(with_field, NewErrorFeatureDataMissing("CPUName", "HostInfo.CpuModel")));
  EXPECT_TRUE(IsErr(Errorf("wrapped: %w", without), NewErrorFeatureDataMissing("CPUName")));
  EXPECT_FALSE(IsErr(without, NewErrorFeatureDataMissing("CPUNames")));
  EXPECT_TRUE(Is<ErrorFeatureDataMissing>(Errorf("x: %w", with_field)));
  EXPECT_EQ(As<ErrorFeatureDataMissing>(with_field)->Field, "HostInfo.CpuModel");
}

// FormatMultierror joins with ", " and gives "" for none. A multi-error's default text is the
// counted bullet list.
TEST(FeatureTest, MultiErrorTexts) {
  const Error a = NewError("a"), b = NewError("b");
  EXPECT_EQ(FormatMultierror({a, b}), "a, b");
  EXPECT_EQ(FormatMultierror({a}), "a");
  EXPECT_EQ(FormatMultierror({}), "");

  // The nil Error inside the appended list is dropped, so the message counts 2 errors.
  Error multi = multierror::Append(multierror::Append(Error(), {a, Error()}), {b});
  EXPECT_EQ(multi.Message(), "2 errors occurred:\n\t* a\n\t* b\n\n");
  // SetMultierrorFormat switches the message to the comma form. A plain error is returned
  // unchanged and a nil error stays nil.
  Error formatted = SetMultierrorFormat(multi);
  EXPECT_EQ(formatted.Message(), "a, b");
  // Appending a multi-error adds its members, so multi-errors never nest.
  Error nested = multierror::Append(formatted, {multierror::Append(Error(), {a, b})});
  EXPECT_EQ(nested.Message(), "a, b, a, b");
  EXPECT_TRUE(IsErr(nested, b));
  EXPECT_EQ(SetMultierrorFormat(a), a);
  EXPECT_TRUE(SetMultierrorFormat(Error()).IsNil());
}

// "22.04" is normalised to "22.4.0" in JSON. createdAt is omitted while unset.
TEST(FeatureTest, VersionEvidenceAndJSON) {
  VersionRef v = semver::NewVersion("22.04").value();
  EXPECT_EQ(VersionEvidence("VC Version", v), "VC Version = 22.04");
  EXPECT_EQ(VersionEvidence("VC Version", std::nullopt), "");

  Feature f;
  f.Value = v;
  f.Evidence = "ESX.Summary.Hardware.CpuModel";
  f.Confidence = 3;
  EXPECT_EQ(MarshalFeatureJSON(f).value(),
            R"({"value":"22.4.0","evidence":"ESX.Summary.Hardware.CpuModel","confidence":3})");
  // 600 nanoseconds appear as ".0000006", and the 3600-second offset appears as "+01:00".
  f.CreatedAt = Time::FromDate(2024, 1, 2, 3, 4, 5, 600, 3600, "");
  f.Value = AnyValue();
  f.Evidence = "";
  EXPECT_EQ(MarshalFeatureJSON(f).value(),
            R"({"value":null,"evidence":"","confidence":3,"createdAt":"2024-01-02T03:04:05.0000006+01:00"})");
  // NaN has no JSON form, so marshalling fails. An int16 list is rejected by name.
  f.Value = std::nan("");
  EXPECT_FALSE(MarshalFeatureJSON(f).has_value());
  f.Value = std::vector<int16_t>{1};
  EXPECT_EQ(MarshalFeatureJSON(f).error().Message(), "json: unsupported type: []int16");
}

}  // namespace
}  // namespace kavet::features
