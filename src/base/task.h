// Background tasks in the manner of goroutines. Go() starts a detached thread; its owner tracks
// it with an optional WaitGroup (Add before the start, Done after the end). GoThread() returns a
// std::jthread that the caller owns (joined on destruction, stop requested first). Every
// exception that leaves a task's function is caught and reported, with the stack of its throw,
// to the process-wide panic handler (stderr until SetPanicHandler installs another one).
// Thread safety: all functions may be called from any thread.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace kavet {

class WaitGroup;

struct PanicInfo {
  std::string task;     // the name given to Go()
  std::string message;  // what() of the exception, or its type
  std::string stack;    // one frame per line
};

using PanicHandler = std::function<void(const PanicInfo&)>;

// Installs the handler (nullptr restores the stderr default) and returns the previous one.
// The handler may be called from any thread, also concurrently.
PanicHandler SetPanicHandler(PanicHandler handler);

// To be called inside a catch block: reports the exception being handled as a panic of `task`
// and returns its message.
std::string ReportPanic(std::string_view task);

// To be called inside a catch block: the exception being handled (its message and the stack of
// its throw) as a PanicInfo of `task`, without reporting it.
PanicInfo CurrentPanic(std::string_view task);

// Starts fn on a new detached thread named `name`.
void Go(std::string name, std::move_only_function<void()> fn);
// The same, with wg.Add(1) before the start and wg.Done() after fn ends (also by exception).
void Go(std::string name, std::move_only_function<void()> fn, WaitGroup& wg);

// Starts fn on a thread the caller owns; fn gets the jthread's stop token.
std::jthread GoThread(std::string name, std::move_only_function<void(std::stop_token)> fn);

}  // namespace kavet
