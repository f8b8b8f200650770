/*
 * Tests command selection against a small fixed tree: kavet, collect with vcenter and guest, and
 * serve. It checks the path an argument list picks, the errors for empty or unknown input, and the
 * leftover arguments that Find returns.
 */
#include "cli/cmdutils/cmdutils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavet::cmdutils {
namespace {

// kavet
//   collect
//     vcenter
//     guest
//   serve
Command& Tree() {
  // Built once on first use and never freed, so every test reads the same root and its parent
  // pointers stay valid.
  static Command* root = [] {
    auto* r = new Command("kavet");
    Command& collect = r->AddCommand("collect");
    collect.AddCommand("vcenter");
    collect.AddCommand("guest");
    r->AddCommand("serve");
    return r;
  }();
  return *root;
}

TEST(CommandPathTest, SelectsCommandsFromArguments) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"kavet"}, {"kavet"}},
      {{"kavet", "serve"}, {"kavet", "serve"}},
      {{"kavet", "collect", "vcenter"}, {"kavet", "collect", "vcenter"}},
      {{"kavet", "--verbose", "collect", "-x", "guest", "host1"}, {"kavet", "collect", "guest"}},
      {{"kavet", "serve", "extra"}, {"kavet", "serve"}},  // positional argument of a leaf
      {{"kavet", "--", "serve"}, {"kavet"}},              // "--" ends the search
      {{"/usr/bin/kavet", "serve"}, {"kavet", "serve"}},  // program name is not looked at
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto got = CommandPath(Tree(), c.args);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CommandPathTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, "no args"},
      {{"kavet", "bogus"}, "unknown command \"bogus\" for \"kavet\""},
      {{"kavet", "collect", "aws"}, "unknown command \"aws\" for \"kavet collect\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto got = CommandPath(Tree(), c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(CommandTest, FindGivesRemainingArguments) {
  const std::vector<std::string> args = {"collect", "--fast", "guest", "host1"};
  auto found = Tree().Find(args);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first->Name(), "guest");
  EXPECT_EQ(found->first->Path(), "kavet collect guest");
  // "--fast" survives because only the matched command names are erased.
  EXPECT_EQ(found->second, (std::vector<std::string>{"--fast", "host1"}));
}

}  // namespace
}  // namespace kavet::cmdutils
