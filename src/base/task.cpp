/*
 * Runs task bodies on their own threads, catches whatever escapes them and hands a PanicInfo to
 * one process-wide handler. The C++ runtime's throw entry point is interposed so that each throw
 * first stores its backtrace and thrown-object address in a per-thread record. CurrentPanic
 * compares the exception being handled with that record: on a match it uses the throw's stack,
 * otherwise the stack at the catch site. The handler lives in a heap object behind g_handler_mu;
 * ReportPanic copies it under the lock and calls it outside. Go and GoThread wrap every body in
 * RunTask, which names the thread and catches.
 */
#include "base/task.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "base/waitgroup.h"

namespace {

// Frames kept per stack; backtrace keeps the innermost 64 when the stack is deeper.
constexpr int kMaxFrames = 64;

// The stack of the latest throw on this thread, taken before unwinding starts, so the report
// shows where the exception came from rather than where it was caught.
struct ThrowRecord {
  // Address of the thrown object, compared with the exception being handled later; a newer throw
  // on the same thread overwrites the record, and the mismatch then sends CurrentPanic to its
  // fallback.
  void* object = nullptr;
  int depth = 0;
  void* frames[kMaxFrames];
};
// Per thread, so a throw on one thread never overwrites the record another thread's catch is about
// to read.
thread_local ThrowRecord t_last_throw;

}  // namespace

namespace __cxxabiv1 {
// Interposes the runtime's throw entry point to record the stack of each throw.
extern "C" void __cxa_throw(void* object, std::type_info* tinfo, void (*dest)(void*)) {
  using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));
  // Resolved on the first throw only (function-local static); RTLD_NEXT finds the next definition
  // in lookup order, the runtime's own.
  static const ThrowFn real = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (real == nullptr) {
    std::fputs("kavet: cannot find the C++ runtime's __cxa_throw\n", stderr);
    std::abort();
  }
  // Recorded before the real call because that call never returns here: unwinding starts inside
  // it.
  ThrowRecord& rec = t_last_throw;
  rec.object = object;
  rec.depth = backtrace(rec.frames, kMaxFrames);
  real(object, tinfo, dest);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1

namespace kavet {
namespace {

// __cxa_demangle returns a malloc'd buffer, freed by the unique_ptr; any failure (status not 0,
// e.g. a name that is not mangled) returns the input unchanged.
std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// backtrace_symbols gives "module(mangled+0x1f) [0x...]": demangle the function part.
std::string Symbolize(void* const* frames, int depth) {
  std::string out;
  // One malloc'd block holds the array and its strings, so a single free releases all; when it
  // fails (null), every frame prints as "?".
  std::unique_ptr<char*, void (*)(void*)> syms(backtrace_symbols(frames, depth), std::free);
  for (int i = 0; i < depth; ++i) {
    std::string line = syms ? syms.get()[i] : "?";
    size_t open = line.find('(');
    // The '+' is searched only after the '('. For "m(_ZN5kavet3FooEv+0x1f) [0x..]" the text
    // between them is demangled in place; plus > open + 1 skips "(+0x1f)", which has no name.
    size_t plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      line = line.substr(0, open + 1) + Demangle(mangled.c_str()) + line.substr(plus);
    }
    out += "  ";
    out += line;
    out += '\n';
  }
  return out;
}

// The whole report is built first and written with one call, then flushed, so it reaches stderr
// before a later abort.
void DefaultPanicHandler(const PanicInfo& info) {
  std::string text = "panic in task \"" + info.task + "\": " + info.message + "\n" + info.stack;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::mutex g_handler_mu;
PanicHandler& Handler() {
  // Allocated once and never deleted, so no destructor runs on it at exit while detached tasks may
  // still report.
  static PanicHandler* handler = new PanicHandler(DefaultPanicHandler);
  return *handler;
}

void SetThreadName(const std::string& name) {
  // Linux thread names hold 15 characters plus the terminator; snprintf cuts longer names to fit.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s", name.c_str());
  pthread_setname_np(pthread_self(), buf);
}

// fn is taken by reference so its captured state stays in the caller's lambda.
void RunTask(const std::string& name, std::move_only_function<void()>& fn) {
  SetThreadName(name);
  try {
    fn();
  } catch (...) {
    // Called inside the catch block, where std::current_exception still holds the exception.
    ReportPanic(name);
  }
}

}  // namespace

PanicHandler SetPanicHandler(PanicHandler handler) {
  std::lock_guard lock(g_handler_mu);
  // The old handler is moved out before the new one goes in; a null argument installs the default,
  // so Handler() is never empty.
  PanicHandler old = std::move(Handler());
  Handler() = handler ? std::move(handler) : PanicHandler(DefaultPanicHandler);
  return old;
}

PanicInfo CurrentPanic(std::string_view task) {
  PanicInfo info;
  info.task = std::string(task);
  std::exception_ptr ep = std::current_exception();
  void* object = nullptr;
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  // The static_assert guards the assumption that exception_ptr is exactly one pointer.
  std::memcpy(&object, &ep, sizeof object);  // libstdc++: the thrown object
  const ThrowRecord& rec = t_last_throw;
  // The record is used only if it belongs to this very exception; a rethrow of an older exception
  // after a newer throw falls back.
  if (ep && object != nullptr && rec.object == object && rec.depth > 0) {
    // Frame 0 is the interposed __cxa_throw itself.
    info.stack = Symbolize(rec.frames + 1, rec.depth - 1);
  } else {
    void* frames[kMaxFrames];
    int depth = backtrace(frames, kMaxFrames);
    // This label marks the fallback stack; the task tests check that it is absent when the throw's
    // stack was found.
    info.stack = "  (stack where the exception was caught)\n" + Symbolize(frames, depth);
  }
  if (ep) {
    try {
      // Rethrown only to learn what it is: std::exception gives what(), anything else its
      // demangled type, so "throw 42" reports "exception of type int".
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      info.message = e.what();
    } catch (...) {
      const std::type_info* t = abi::__cxa_current_exception_type();
      info.message = "exception of type " + (t ? Demangle(t->name()) : std::string("unknown"));
    }
  } else {
    // No exception is being handled, as when called outside a catch block.
    info.message = "unknown exception";
  }
  return info;
}

std::string ReportPanic(std::string_view task) {
  PanicInfo info = CurrentPanic(task);
  // Copied under the lock and called after it is released, so a handler may call SetPanicHandler
  // or block without stalling other reports.
  PanicHandler handler;
  {
    std::lock_guard lock(g_handler_mu);
    handler = Handler();
  }
  try {
    handler(info);
  } catch (...) {
    DefaultPanicHandler(info);
  }
  return info.message;
}

namespace {

// A task that cannot get a thread cannot do its work: as a Go program would, end the process.
template <class F>
void StartDetached(F&& body) {
  try {
    // std::thread throws std::system_error when no thread can be created; that ends the process
    // here.
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavet: cannot start a task: %s\n", e.what());
    std::abort();
  }
}

}  // namespace

void Go(std::string name, std::move_only_function<void()> fn) {
  StartDetached([name = std::move(name), fn = std::move(fn)]() mutable { RunTask(name, fn); });
}

void Go(std::string name, std::move_only_function<void()> fn, WaitGroup& wg) {
  // Added before the thread exists, so a concurrent Wait cannot return before this task is
  // counted.
  wg.Add(1);
  StartDetached([name = std::move(name), fn = std::move(fn), &wg]() mutable {
    RunTask(name, fn);
    // RunTask catches every exception, so Done is reached even when fn throws.
    wg.Done();
  });
}

std::jthread GoThread(std::string name, std::move_only_function<void(std::stop_token)> fn) {
  return std::jthread(
      [name = std::move(name), fn = std::move(fn)](std::stop_token st) mutable {
        // Adapts the stop-token function to the no-argument form RunTask expects; fn is captured
        // by reference and lives in the enclosing lambda for the whole call.
        std::move_only_function<void()> run = [&fn, st] { fn(st); };
        RunTask(name, run);
      });
}

}  // namespace kavet
