// An error that holds an ordered list of errors, for operations that carry on after failures
// and report them together. Appending flattens: a multi-error appended to another adds its
// members one by one, and nil errors add nothing. Its text comes from a settable format
// function (default: a counted, bulleted list). Every member stays reachable through Is/As.
// Values are immutable; safe to share between threads.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kavet::multierror {

using FormatFunc = std::string (*)(const std::vector<Error>& errors);

// "1 error occurred:\n\t* a\n\n", "2 errors occurred:\n\t* a\n\t* b\n\n".
std::string ListFormat(const std::vector<Error>& errors);

class MultiError : public ErrorNode {
 public:
  explicit MultiError(std::vector<Error> errors, FormatFunc format = nullptr)
      : errors_(std::move(errors)), format_(format ? format : &ListFormat) {}

  std::string Message() const override { return format_(errors_); }
  const std::vector<Error>& Unwrap() const override { return errors_; }
  const std::vector<Error>& Errors() const { return errors_; }
  FormatFunc Format() const { return format_; }

 private:
  std::vector<Error> errors_;
  FormatFunc format_;
};

// The multi-error made of err's members (or err itself when it is not a multi-error) followed
// by those of each appended error, flattened, nil errors skipped. The format of err is kept
// when it is a multi-error. The result is a MultiError even when it holds no member.
Error Append(const Error& err, const std::vector<Error>& errs);

// The members of a multi-error, or {err} for another error, or {} for nil.
std::vector<Error> Members(const Error& err);

// A copy of the multi-error err with a new format; any other error is returned unchanged.
Error WithFormat(const Error& err, FormatFunc format);

}  // namespace kavet::multierror
