/*
 * Checks that the action ID is found in the context that set it and in its descendants, is
 * replaced by a nearer one, and is not confused with another key's string.
 */
#include "util/uuidctx/uuidctx.h"

#include <gtest/gtest.h>

namespace kavet::uuidctx {
namespace {

// Same value type as the action ID's key, so only the key type tells the two strings apart.
struct OtherStringKey {
  using Type = std::string;
};

TEST(UuidCtxTest, ActionIDIsInheritedAndReplacedPerChild) {
  const Context withA = NewContext(Background(), "3f1c2a9e-0000-4000-8000-00000000000a");
  auto [child, cancel] = WithCancel(withA);
  const Context withB = NewContext(child, "b");
  struct Case {
    const char* name;
    Context ctx;
    std::string want;
  };
  const Case cases[] = {
      {"background", Background(), ""},
      {"another key's text", WithValue<OtherStringKey>(Background(), "x"), ""},
      {"own", withA, "3f1c2a9e-0000-4000-8000-00000000000a"},
      {"derived", child, "3f1c2a9e-0000-4000-8000-00000000000a"},
      {"replaced in grandchild", withB, "b"},
      {"derived from replaced", WithValue<OtherStringKey>(withB, "y"), "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromContextOrEmpty(c.ctx), c.want) << c.name;
  }
  cancel();
}

}  // namespace
}  // namespace kavet::uuidctx
