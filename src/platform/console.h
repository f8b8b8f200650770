// Linux stand-ins for the console calls: the Windows build number (0 here, so the set-up that
// turns on escape-sequence processing for newer Windows builds never runs), the console mode of
// a stream, and a console progress bar. The bar draws on the given stream from a task of its
// own until Finish; its counts may be changed from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace kavet::platform {

// The Windows build number; 0 on Linux.
uint32_t WindowsBuildNumber();
// Reading and setting the console mode; Linux has none, so both fail.
Result<uint32_t> GetConsoleMode(std::FILE* stream);
Status SetConsoleMode(std::FILE* stream, uint32_t mode);
// Whether the standard stream (0 input, 1 output, 2 error) is a terminal; false when closed.
bool IsConsoleStream(int fd);

class ProgressBar {
 public:
  ProgressBar(int64_t total, bool show_counts, std::FILE* out = stderr);
  ~ProgressBar();  // Finish()
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Start();
  void Add(int64_t n) { current_.fetch_add(n, std::memory_order_relaxed); }
  void SetCurrent(int64_t n) { current_.store(n, std::memory_order_relaxed); }
  void SetTotal(int64_t n) { total_.store(n, std::memory_order_relaxed); }
  int64_t Current() const { return current_.load(std::memory_order_relaxed); }
  int64_t Total() const { return total_.load(std::memory_order_relaxed); }
  // Draws the last state, ends the line and stops the drawing task; later calls do nothing.
  void Finish();

  // The bar's text for the current counts (without the leading carriage return).
  std::string Render() const;

 private:
  std::atomic<int64_t> current_{0};
  std::atomic<int64_t> total_;
  const bool show_counts_;
  std::FILE* const out_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool finished_ = false;
  std::thread drawer_;
};

}  // namespace kavet::platform
