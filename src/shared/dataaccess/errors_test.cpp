/*
 * Checks the texts and wrapping of the store's typed errors. The three wrapping kinds must read
 * exactly as their cause and unwrap to it alone, even when wrapped again. Every other kind must
 * produce its fixed text and unwrap to nothing.
 */
#include "shared/dataaccess/errors.h"

#include <gtest/gtest.h>

#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/sqlite/errors.h"
#include "shared/dataaccess/sqlite/errors/errors.h"

namespace kavet {
namespace {

TEST(StoreErrorsTest, WrappingKindsReadAsTheirCauseAndUnwrapToIt) {
  Error cause = NewError("DB.GetServer: record not found");
  std::vector<Error> errs = {MakeError<domainerrors::NotFound>(cause),
                             MakeError<domainerrors::InvalidListQuery>(cause),
                             MakeError<domainerrors::DuplicateKeyError>(cause)};
  for (const Error& e : errs) {
    EXPECT_EQ(e.Message(), cause.Message());
    ASSERT_EQ(e.Unwrap().size(), 1u);
    EXPECT_EQ(e.Unwrap()[0], cause);
    EXPECT_TRUE(IsErr(e, cause));
  }
  // Errorf adds only its prefix to the message. Is<NotFound> finds the kind through that outer
  // layer, while Is<DuplicateKeyError> stays false although errs[2] shares the same cause, so the
  // match goes by kind and not by cause.
  Error wrapped = Errorf("failed getting server %q: %w", "s1", errs[0]);
  EXPECT_TRUE(Is<domainerrors::NotFound>(wrapped));
  EXPECT_FALSE(Is<domainerrors::DuplicateKeyError>(wrapped));
  EXPECT_EQ(wrapped.Message(), "failed getting server \"s1\": DB.GetServer: record not found");
}

TEST(StoreErrorsTest, Texts) {
  struct Case {
    Error err;
    std::string text;
  };
  std::vector<Case> cases = {
      {MakeError<domainerrors::AlreadyExistError>("abc"),
       "a matching entity already exists with id=abc"},
      {MakeError<domainerrors::WindowsCredsCertificateErr>(),
       "Windows Asset don't support certificate Credentials"},
      {MakeError<domainerrors::NotSupportedOp>("to \"Done\""),
       "Not supported operation: \"to \\\"Done\\\"\""},
      {MakeError<domainerrors::NoIPRangesToBeUpdated>(),
       "None of the selected IP ranges has state valid for transition"},
      {MakeError<dataaccess::MetadataKeyNotFoundError>("k\n1"), "metadata key \"k\\n1\" not found"},
      {MakeError<dataaccess::LaterCollectionExistsError>("SSH", "fp"),
       "a collection with a later timestamp exists with type \"SSH\" and fingerprint \"fp\", "
       "which this collection would override"},
      {MakeError<sqlite::SchemaNewerThanLastKnownErr>("6.3.9", "6.3.8"),
       "trying to access database encountered an unsupported schema version. current db schema "
       "version: 6.3.9, last schema version supported by running version: 6.3.8"},
      {MakeError<errors::FailedDecryptError>("password", NewError("unable to decrypt data: x")),
       "failed to decrypt password column: unable to decrypt data: x"},
      {sqlite::ErrVersionNotFound(), "current DB is in invalid state (has no version)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    // An empty Unwrap means Is and IsErr can never see past these errors to anything beneath them.
    EXPECT_TRUE(c.err.Unwrap().empty()) << c.text;  // these wrap nothing
  }
}

}  // namespace
}  // namespace kavet
