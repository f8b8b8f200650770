// Step counting for long tasks, shown to a person on the console: a progress bar on standard
// error when there is something to count, a tracker that does nothing otherwise. The counts may
// be changed from any number of tasks at once; Close finishes the bar.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"

namespace kavet::platform {
class ProgressBar;
}

namespace kavet::progresstracker {

class ProgressTracker {
 public:
  virtual ~ProgressTracker() = default;
  virtual void Close() = 0;
  virtual void Increment() = 0;
  virtual void SetCurrent(int64_t n) = 0;
  virtual void SetTotal(int64_t n) = 0;
};

class Discard final : public ProgressTracker {
 public:
  void Close() override {}
  void Increment() override {}
  void SetCurrent(int64_t) override {}
  void SetTotal(int64_t) override {}
};

// A Discard for a total of 0; otherwise reports msg through Info of the context's reporter and
// starts a console bar for the total on standard error (the counts shown when show_counts).
std::shared_ptr<ProgressTracker> NewCLIProgressBar(const Context& ctx, std::string_view msg,
                                                   int64_t total, bool show_counts);

}  // namespace kavet::progresstracker
