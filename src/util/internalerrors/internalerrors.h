// Error kinds shared across subsystems so a failure can be recognised anywhere in a chain of
// wrapped errors: a failed login to a guest or vCenter (`AuthenticationError`, which also keeps
// the underlying failure reachable) and a job ended by its timeout (`TimeoutExceededError`).
// Test with Is<K>/As<K>; values are immutable and safe to share between threads.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kavet::internalerrors {

// A login failure; its text is that of `Err`, and unwrapping gives `Err` itself.
class AuthenticationError : public ErrorNode {
 public:
  explicit AuthenticationError(Error err);
  std::string Message() const override { return Err.Message(); }
  const std::vector<Error>& Unwrap() const override { return causes_; }

  const Error Err;

 private:
  std::vector<Error> causes_;
};

// The cause of a job context ended by its timeout. All values are equal, so IsErr with any
// TimeoutExceededError finds one in a chain.
class TimeoutExceededError : public ErrorNode {
 public:
  std::string Message() const override { return "Timeout exceeded"; }
  bool Matches(const ErrorNode& target) const override;
};

Error NewAuthenticationError(Error err);
Error NewTimeoutExceededError();

}  // namespace kavet::internalerrors
