/*
 * Builds a root with a "report" command holding enum, value, bool and defaulted flags, then runs
 * command lines through GetProvidedFlags and GetFlagAndValuesString. Good lines must give the
 * expected sorted text, and bad ones the exact error message. Afterwards the tree's own flags must
 * all be unchanged, and an empty list must give an empty text.
 */
#include "migration_shared/cmdintrospection/cmdintrospection.h"

#include <gtest/gtest.h>

namespace kavet::cmdintrospection {
namespace {

TEST(cmdintrospection, ProvidedFlagsAndTheirText) {
  cmdutils::Command root("kavet-dev");
  cmdutils::Command& report = root.AddCommand("report");
  report.Flags().AddEnum("format", {"json", "csv"}, "csv");
  report.Flags().AddValue("output");
  report.Flags().AddBool("verbose");
  report.Flags().AddValue("limit", "10");
  root.AddCommand("other");

  // For a case with fails set, want is the expected error message rather than the flag text.
  struct Case {
    std::vector<std::string> args;
    std::string want;  // or the error text
    bool fails = false;
  } cases[] = {
      {{"kavet-dev", "report"}, ""},
      {{"kavet-dev", "report", "--verbose", "--output", "/tmp/x", "--format=json"},
       "format=json,output,verbose"},
      {{"kavet-dev", "report", "--limit", "5", "--limit=6"}, "limit"},  // given twice: once
      {{"kavet-dev", "report", "--help"}, "help"},
      {{"kavet-dev", "report", "--", "--verbose"}, ""},
      {{"kavet-dev", "report", "--nope"}, "unknown flag: --nope", true},
      {{"kavet-dev", "report", "--format", "xml"}, "invalid argument \"xml\" for \"--format\" flag",
       true},
      {{"kavet-dev", "report", "--output"}, "flag needs an argument: --output", true},
      {{"kavet-dev", "missing"}, "unknown command \"missing\" for \"kavet-dev\"", true},
  };
  // The cases cover several things: a flag given twice is listed once, help is reported, arguments
  // after "--" are not flags, and unknown flags, bad enum values, missing values and unknown
  // commands fail.
  for (const Case& c : cases) {
    auto flags = GetProvidedFlags(root, c.args);
    if (c.fails) {
      ASSERT_FALSE(flags) << c.want;
      EXPECT_EQ(flags.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(flags) << flags.error().Message();
    EXPECT_EQ(GetFlagAndValuesString(*flags), c.want);
  }
  // The tree is not changed by parsing.
  for (const auto& f : report.Flags().Flags()) EXPECT_FALSE(f.Changed) << f.Name;
  // With no flags the joined text is empty.
  EXPECT_EQ(GetFlagAndValuesString({}), "");
}

}  // namespace
}  // namespace kavet::cmdintrospection
