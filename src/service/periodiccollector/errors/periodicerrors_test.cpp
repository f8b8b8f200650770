/*
 * Pins the exact message of each error and what it unwraps to.
 */
#include "service/periodiccollector/errors/periodicerrors.h"

#include <gtest/gtest.h>

namespace kavet::periodicerrors {
namespace {

TEST(PeriodicErrors, TextsAndUnwrapping) {
  Error cause = NewError("no such row");
  Error creds = MakeError<CredentialsNotFoundError>(cause, "c\"1");
  // %q escapes the quote inside the ID, so c"1 appears as "c\"1".
  EXPECT_EQ(creds.Message(), "get credentials id \"c\\\"1\": no such row");
  ASSERT_EQ(creds.Unwrap().size(), 1u);
  // IsErr reaches the cause through the single entry in Unwrap.
  EXPECT_TRUE(IsErr(creds, cause));

  EXPECT_EQ(MakeError<VCenterNotFoundError>(Error(), "v1").Message(),
            "get vcenter id \"v1\": <nil>");
  // Even with a real cause, VCenterNotFoundError exposes nothing to unwrap.
  EXPECT_TRUE(MakeError<VCenterNotFoundError>(cause, "v1").Unwrap().empty());

  Error os = MakeError<UnsupportedAssetOS>("Solaris");
  EXPECT_EQ(os.Message(), "unsupported asset OS: \"Solaris\"");
  ASSERT_EQ(os.Unwrap().size(), 1u);
  // The cause repeats the outer message word for word.
  EXPECT_EQ(os.Unwrap()[0].Message(), os.Message());

  Error m = MakeError<UnsupportedGuestCollectionMethod>("Unspecified");
  EXPECT_EQ(m.Message(), "unsupported guest collection method: \"Unspecified\"");
  EXPECT_EQ(m.Unwrap()[0].Message(), m.Message());

  // The third argument, the OS, never appears in the message.
  EXPECT_EQ(MakeError<UnsupportedCredentialType>("certificate", "Windows", "Windows").Message(),
            "unsupported authentication method: \"certificate\" for \"Windows\"");
  // An empty type ends with an empty quoted text.
  EXPECT_EQ(MakeError<UnsupportedCredentialType>("certificate", "", "Linux").Message(),
            "unsupported authentication method: \"certificate\" for \"\"");
}

}  // namespace
}  // namespace kavet::periodicerrors
