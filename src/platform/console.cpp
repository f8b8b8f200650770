/*
 * Linux versions of the console calls: no Windows build number, console modes that always fail, a
 * terminal check through isatty, and a progress bar. The bar's counts are atomics that Render
 * reads without the lock. Start launches one drawing thread that redraws the line about every 200
 * ms under mu_. Finish sets finished_, wakes and joins that thread, then draws the last line with
 * a newline. The destructor calls Finish, so the thread is joined before the bar goes away.
 */
#include "platform/console.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/format.h"

namespace kavet::platform {

uint32_t WindowsBuildNumber() { return 0; }

Result<uint32_t> GetConsoleMode(std::FILE*) {
  return NewError("console modes are not available on this platform");
}

Status SetConsoleMode(std::FILE*, uint32_t) {
  return NewError("console modes are not available on this platform");
}

bool IsConsoleStream(int fd) { return isatty(fd) == 1; }

ProgressBar::ProgressBar(int64_t total, bool show_counts, std::FILE* out)
    : total_(total), show_counts_(show_counts), out_(out) {}

ProgressBar::~ProgressBar() { Finish(); }

std::string ProgressBar::Render() const {
  constexpr int kWidth = 40;
  const int64_t cur = Current();
  const int64_t total = Total();
  // A zero or negative total draws an empty bar, and the ratio is clamped, so a count above the
  // total shows 100%. For example, 2 of 4 gives 0.5, which is 20 '=' and " 50%".
  double frac = total > 0 ? std::clamp(static_cast<double>(cur) / total, 0.0, 1.0) : 0.0;
  int filled = static_cast<int>(frac * kWidth);
  std::string bar = '[' + std::string(filled, '=') + std::string(kWidth - filled, ' ') + "]";
  std::string text = Sprintf("%s %3d%%", bar, static_cast<int>(frac * 100));
  if (show_counts_) text += Sprintf(" %d/%d", cur, total);
  return text;
}

void ProgressBar::Start() {
  std::lock_guard lock(mu_);
  // Starting twice, or after Finish, does nothing, so there is at most one drawing thread.
  if (started_ || finished_) return;
  started_ = true;
  drawer_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!finished_) {
      std::string line = '\r' + Render();
      std::fputs(line.c_str(), out_);
      std::fflush(out_);
      // Waiting with the predicate under the lock lets Finish wake the loop at once instead of
      // after the pause.
      cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return finished_; });
    }
  });
}

void ProgressBar::Finish() {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
  }
  cv_.notify_all();
  if (drawer_.joinable()) drawer_.join();
  // A bar that never started has drawn nothing, so it prints no final line.
  if (started_) {
    std::string line = '\r' + Render() + "\n";
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
  }
}

}  // namespace kavet::platform
