/*
 * Checks the code-to-name table at both ends and just past them, and that a code survives wrapping
 * only when the wrap keeps the error itself.
 */
#include "base/status.h"

#include <gtest/gtest.h>

namespace kavet {
namespace {

TEST(Status, CodeNames) {
  const struct {
    int code;
    const char* name;
  } cases[] = {{0, "OK"},        {1, "CANCELLED"},     {2, "UNKNOWN"},
               {3, "INVALID_ARGUMENT"}, {5, "NOT_FOUND"}, {9, "FAILED_PRECONDITION"},
               {12, "UNIMPLEMENTED"}, {13, "INTERNAL"}, {16, "UNAUTHENTICATED"},
               {17, "CODE(17)"},   {-1, "CODE(-1)"}};
  for (const auto& c : cases) {
    // Streaming the number makes a failing case report which code it was.
    EXPECT_EQ(StatusCodeName(static_cast<StatusCode>(c.code)), c.name) << c.code;
  }
}

TEST(Status, CodeFoundThroughWrapsPlainErrorsAreUnknown) {
  Error st = Statusf(StatusCode::kUnimplemented, "method %q not implemented", "ListAssets");
  EXPECT_EQ(st.Message(), "method \"ListAssets\" not implemented");
  EXPECT_EQ(CodeOf(st), StatusCode::kUnimplemented);
  // %w wraps st, so CodeOf still reaches the StatusError inside.
  EXPECT_EQ(CodeOf(Errorf("handler: %w", st)), StatusCode::kUnimplemented);
  // %v keeps the text only, and with it no code.
  EXPECT_EQ(CodeOf(Errorf("handler: %v", st)), StatusCode::kUnknown);
  EXPECT_EQ(CodeOf(NewError("plain")), StatusCode::kUnknown);
  // A default Error is nil and so counts as success.
  EXPECT_EQ(CodeOf(Error()), StatusCode::kOk);
}

}  // namespace
}  // namespace kavet
