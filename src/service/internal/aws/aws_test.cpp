/*
 * Checks that the AWS and vCenter outcome records agree on AuthenticationError(): true only for
 * the error type "AuthenticationError", false for an empty or any other type.
 */
#include "service/internal/aws/aws.h"

#include <gtest/gtest.h>

#include "service/internal/vcenter/vcenter.h"

namespace kavet::aws {
namespace {

TEST(OutTest, AuthenticationError) {
  struct Case {
    const char* type;
    bool want;
  };
  const Case cases[] = {{"AuthenticationError", true}, {"", false}, {"Timeout", false}};
  for (const Case& c : cases) {
    Out a;
    a.ErrorType = c.type;
    a.CollectionError = NewError("boom");
    vcenter::Out v;
    v.ErrorType = c.type;
    EXPECT_EQ(a.AuthenticationError(), c.want) << c.type;
    EXPECT_EQ(v.AuthenticationError(), c.want) << c.type;
  }
}

}  // namespace
}  // namespace kavet::aws
