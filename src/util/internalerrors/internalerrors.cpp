/*
 * Builds the two shared error kinds. An AuthenticationError lists its wrapped error as its only
 * cause, unless that error is empty. A TimeoutExceededError matches any node of its own type.
 */
#include "util/internalerrors/internalerrors.h"

#include <utility>

namespace kavet::internalerrors {

AuthenticationError::AuthenticationError(Error err) : Err(std::move(err)) {
  if (Err) causes_.push_back(Err);
}

bool TimeoutExceededError::Matches(const ErrorNode& target) const {
  return dynamic_cast<const TimeoutExceededError*>(&target) != nullptr;
}

Error NewAuthenticationError(Error err) { return MakeError<AuthenticationError>(std::move(err)); }

Error NewTimeoutExceededError() { return MakeError<TimeoutExceededError>(); }

}  // namespace kavet::internalerrors
