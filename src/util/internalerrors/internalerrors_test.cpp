/*
 * Checks that both error kinds are found through layers of %w wrapping and that their text shows
 * in the chain's message.
 */
#include "util/internalerrors/internalerrors.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace kavet::internalerrors {
namespace {

TEST(AuthenticationErrorTest, FoundThroughWrapsWithCauseReachable) {
  const Error login = NewError("ssh: handshake failed: permission denied");
  const Error err = Errorf("collecting host %q: %w",
                           "10.0.0.5", Errorf("connect: %w", NewAuthenticationError(login)));

  const AuthenticationError* auth = As<AuthenticationError>(err);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->Message(), "ssh: handshake failed: permission denied");
  EXPECT_EQ(auth->Err, login);
  EXPECT_TRUE(IsErr(err, login));  // the cause is seen past the marker
  EXPECT_EQ(err.Message(),
            "collecting host \"10.0.0.5\": connect: ssh: handshake failed: permission denied");

  // %v keeps only the text, so the marker is no longer found in the chain.
  EXPECT_FALSE(Is<AuthenticationError>(Errorf("connect: %v", NewAuthenticationError(login))));
}

TEST(TimeoutExceededErrorTest, TextAndMatching) {
  const Error err = Errorf("job failed: %w", NewTimeoutExceededError());
  EXPECT_EQ(err.Message(), "job failed: Timeout exceeded");
  EXPECT_TRUE(Is<TimeoutExceededError>(err));
  EXPECT_TRUE(IsErr(err, NewTimeoutExceededError()));  // any value is equal to any other
  // A plain error with the same text is no match: matching goes by type, not by message.
  EXPECT_FALSE(IsErr(NewError("Timeout exceeded"), NewTimeoutExceededError()));
}

}  // namespace
}  // namespace kavet::internalerrors
