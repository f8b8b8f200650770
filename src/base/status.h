// Canonical status codes on errors: the form in which the API's operations report a failure
// (a code from 0 to 16 and a message), which the route layer turns into an HTTP status.
// A StatusError is an ordinary error kind, so it can be wrapped; CodeOf finds it in a chain.
// Thread safety: as Error.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/format.h"

namespace kavet {

enum class StatusCode : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "OK", "CANCELLED", ..., "UNAUTHENTICATED"; "CODE(17)" for a number outside 0-16.
std::string StatusCodeName(StatusCode code);

// An error with a canonical code; its text is the message alone.
class StatusError : public MessageError {
 public:
  StatusError(StatusCode code, std::string message)
      : MessageError(std::move(message)), code_(code) {}
  StatusCode code() const { return code_; }

 private:
  StatusCode code_;
};

Error NewStatusError(StatusCode code, std::string message);

// A status error whose message is built from a Go-verb format.
template <class... Args>
Error Statusf(StatusCode code, std::string_view format, const Args&... args) {
  return NewStatusError(code, Sprintf(format, args...));
}

// The code of an error: kOk for nil, the code of the first status error in the chain, and
// kUnknown for an error that carries none.
StatusCode CodeOf(const Error& err);

}  // namespace kavet
