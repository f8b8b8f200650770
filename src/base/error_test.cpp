#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace kavet {
namespace {

class LoginFailed : public WrappingError {
 public:
  explicit LoginFailed(Error cause) : WrappingError(cause.Message(), {cause}) {}
};

class Missing : public MessageError {
 public:
  explicit Missing(std::string what) : MessageError("missing " + what), what_(std::move(what)) {}
  bool Matches(const ErrorNode& t) const override {
    auto* o = dynamic_cast<const Missing*>(&t);
    return o && o->what_ == what_;
  }

 private:
  std::string what_;
};

TEST(Error, KindFoundThroughWrapsAndJoins) {
  Error login = MakeError<LoginFailed>(NewError("bad password"));
  Error wrapped = Errorf("collect: %w", Errorf("connect %q: %w", "h1", login));
  EXPECT_EQ(wrapped.Message(), "collect: connect \"h1\": bad password");
  ASSERT_TRUE(Is<LoginFailed>(wrapped));
  EXPECT_EQ(As<LoginFailed>(wrapped)->Message(), "bad password");

  Error joined = Join({NewError("a"), Error(), wrapped});
  EXPECT_EQ(joined.Message(), "a\ncollect: connect \"h1\": bad password");
  EXPECT_TRUE(Is<LoginFailed>(joined));
  EXPECT_TRUE(Join({Error(), Error()}).IsNil());

  // %v keeps only the text.
  EXPECT_FALSE(Is<LoginFailed>(Errorf("collect: %v", login)));
}

TEST(Error, SentinelsMatchByIdentityOrCustomEquality) {
  static const Error sentinel = NewError("interrupted");
  EXPECT_TRUE(IsErr(Errorf("x: %w", sentinel), sentinel));
  EXPECT_FALSE(IsErr(NewError("interrupted"), sentinel));
  Error m = MakeError<Missing>("cpu");
  EXPECT_TRUE(IsErr(Errorf("w: %w", m), MakeError<Missing>("cpu")));
  EXPECT_FALSE(IsErr(m, MakeError<Missing>("ram")));
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("odd value %d", v);
  return v / 2;
}

Status Check(bool ok) {
  Error nil;
  if (ok) return nil;  // a nil error is success
  return NewError("failed");
}

TEST(Error, ResultConvertsFromErrors) {
  EXPECT_EQ(*Half(4), 2);
  EXPECT_EQ(Half(3).error().Message(), "odd value 3");
  EXPECT_TRUE(Check(true).has_value());
  EXPECT_EQ(Check(false).err().Message(), "failed");
  EXPECT_TRUE(Check(true).err().IsNil());
}

}  // namespace
}  // namespace kavet
