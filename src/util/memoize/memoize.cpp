/*
 * Holds the process-wide warning hook behind a mutex, and the shared error given to waiters
 * interrupted by Clear. Warn copies the hook under the lock and calls it after releasing the lock,
 * so the handler runs without g_warn_mu held.
 */
#include "util/memoize/memoize.h"

#include <cstdio>

namespace kavet::memoize {
namespace {

void WriteToStderr(const std::string& message) {
  std::string line = message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::mutex g_warn_mu;
WarningHandler& Handler() {
  static WarningHandler* handler = new WarningHandler(WriteToStderr);
  return *handler;
}

}  // namespace

Error ErrClearInterrupt() {
  static const Error* err = new Error(NewError("interrupted by Clear"));
  return *err;
}

WarningHandler SetWarningHandler(WarningHandler handler) {
  std::lock_guard lock(g_warn_mu);
  WarningHandler old = std::move(Handler());
  Handler() = handler ? std::move(handler) : WarningHandler(WriteToStderr);
  return old;
}

void Warn(const std::string& message) {
  WarningHandler handler;
  {
    std::lock_guard lock(g_warn_mu);
    handler = Handler();
  }
  handler(message);
}

}  // namespace kavet::memoize
