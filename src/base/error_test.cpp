/*
 * Tests the error chain. Kinds are found through %w wraps and through joins. Sentinels match by
 * identity or by an overridden Matches. An Error converts into Result and Status, including the
 * non-const overload that keeps a Result<bool> from turning an error into the value true.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace kavet {
namespace {

class LoginFailed : public WrappingError {
 public:
  // Takes the cause's text as its own message, so the wrapped chain shows that text once.
  explicit LoginFailed(Error cause) : WrappingError(cause.Message(), {cause}) {}
};

class Missing : public MessageError {
 public:
  explicit Missing(std::string what) : MessageError("missing " + what), what_(std::move(what)) {}
  // Two Missing nodes match when their what_ strings are equal, even though they are different
  // objects.
  bool Matches(const ErrorNode& t) const override {
    auto* o = dynamic_cast<const Missing*>(&t);
    return o && o->what_ == what_;
  }

 private:
  std::string what_;
};

TEST(Error, KindFoundThroughWrapsAndJoins) {
  Error login = MakeError<LoginFailed>(NewError("bad password"));
  // %w records the argument as a cause, so LoginFailed stays reachable two wrapping levels down.
  Error wrapped = Errorf("collect: %w", Errorf("connect %q: %w", "h1", login));
  EXPECT_EQ(wrapped.Message(), "collect: connect \"h1\": bad password");
  ASSERT_TRUE(Is<LoginFailed>(wrapped));
  EXPECT_EQ(As<LoginFailed>(wrapped)->Message(), "bad password");

  // The nil middle entry is dropped, so the joined text has exactly one newline.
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
  // Same text but a different node: IsErr compares nodes, not messages.
  EXPECT_FALSE(IsErr(NewError("interrupted"), sentinel));
  Error m = MakeError<Missing>("cpu");
  // The target is a fresh Missing object, so this passes only through Missing::Matches.
  EXPECT_TRUE(IsErr(Errorf("w: %w", m), MakeError<Missing>("cpu")));
  EXPECT_FALSE(IsErr(m, MakeError<Missing>("ram")));
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("odd value %d", v);
  return v / 2;
}

Status Check(bool ok) {
  Error nil;
  // A Status built from a nil Error is a success, not an error that holds nil.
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

// `return st.error();` from a non-const local must stay an error, also where the value type is
// one an Error can be turned into explicitly (bool).
TEST(Error, NonConstErrorStaysAnErrorForBoolResults) {
  auto forward = [](bool fail) -> Result<bool> {
    Status st = fail ? Status(NewError("boom")) : Ok();
    // st.error() here is a non-const Error&, so the Result(Error&) overload keeps it an error
    // instead of a bool value.
    if (!st) return st.error();
    return false;
  };
  Result<bool> r = forward(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "boom");
  EXPECT_FALSE(*forward(false));

  auto forward_void = [](bool fail) -> Status {
    Result<int> v = fail ? Result<int>(NewError("bad")) : Result<int>(1);
    // The same holds in the other direction: a non-const Error from Result<int> gives a failed
    // Status.
    if (!v) return v.error();
    return Ok();
  };
  EXPECT_EQ(forward_void(true).err().Message(), "bad");
  EXPECT_TRUE(forward_void(false).has_value());
}

}  // namespace
}  // namespace kavet
