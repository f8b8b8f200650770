/*
 * Gives each canonical status code its printable name, builds status errors, and reads the code
 * back out of an error, looking through wrapped errors for a StatusError.
 */
#include "base/status.h"

#include <array>

namespace kavet {

std::string StatusCodeName(StatusCode code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",           "CANCELLED",         "UNKNOWN",           "INVALID_ARGUMENT",
      "DEADLINE_EXCEEDED", "NOT_FOUND",    "ALREADY_EXISTS",    "PERMISSION_DENIED",
      "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",   "OUT_OF_RANGE",
      "UNIMPLEMENTED", "INTERNAL",         "UNAVAILABLE",       "DATA_LOSS",
      "UNAUTHENTICATED"};
  const int n = static_cast<int>(code);
  // The table is indexed by the code's number, so 5 gives NOT_FOUND; anything below 0 or above 16
  // falls through to the CODE(n) form.
  if (n >= 0 && n < static_cast<int>(kNames.size())) return std::string(kNames[n]);
  return "CODE(" + std::to_string(n) + ")";
}

Error NewStatusError(StatusCode code, std::string message) {
  return MakeError<StatusError>(code, std::move(message));
}

StatusCode CodeOf(const Error& err) {
  if (!err) return StatusCode::kOk;
  if (const auto* st = As<StatusError>(err)) return st->code();
  return StatusCode::kUnknown;
}

}  // namespace kavet
