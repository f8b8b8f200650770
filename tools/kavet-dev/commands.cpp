// The subcommand table and the error kinds the result line names. One row per subcommand.
#include <mutex>

#include "base/context.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {

const Command kCommands[] = {
    // {name, run, value flags, boolean flags}
    {"", nullptr, {}, {}},  // placeholder, never matched
};

std::span<const Command> Commands() {
  return std::span<const Command>(kCommands).subspan(1);
}

namespace {
bool IsCanceled(const Error& e) { return IsErr(e, ErrCanceled()); }
bool IsDeadlineExceeded(const Error& e) { return IsErr(e, ErrDeadlineExceeded()); }
}  // namespace

// In the order the result line lists them.
const ErrorKind kErrorKinds[] = {
    {"Canceled", IsCanceled},
    {"DeadlineExceeded", IsDeadlineExceeded},
};

std::span<const ErrorKind> ErrorKindTable() { return kErrorKinds; }

void EnsureRegistered() {
  static std::once_flag once;
  std::call_once(once, [] {});
}

}  // namespace kavet::dev
