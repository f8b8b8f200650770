// Processes: ending this process from any thread without running static destructors under
// live threads, and running other programs (posix_spawn) with pipes for their standard
// streams. A started program runs in a process group of its own, and the whole group is killed
// when the caller's context ends, so a script's children die with it. A Subprocess is used by
// one task; RunProcess is reentrant.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kavet::platform {

// Standard output and error are flushed, then the process exits at once with the given code.
[[noreturn]] void ExitProcess(int code);

struct SpawnOptions {
  // The whole environment ("NAME=value" entries); none: this process's environment.
  std::optional<std::vector<std::string>> Env;
  // Entries added to (or replacing those of) the environment above.
  std::vector<std::string> ExtraEnv;
  // The working folder; empty: this process's.
  std::string Dir;
  // argv[0] is looked up on PATH unless it holds a "/".
  bool SearchPath = true;
};

// How a program ended: its exit code, or the signal that ended it (ExitCode is then -1).
struct ExitStatus {
  int ExitCode = -1;
  int Signal = 0;
  bool Success() const { return ExitCode == 0; }
};

// One started program with the parent ends of its three pipes. The destructor kills the
// process group unless the program was waited for, then reaps it.
class Subprocess {
 public:
  // Fails with "starting %s: %s" (program, system error) when the program cannot be started,
  // and with the context's error when it has ended already.
  static Result<std::unique_ptr<Subprocess>> Start(const Context& ctx,
                                                   const std::vector<std::string>& argv,
                                                   const SpawnOptions& opts = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t Pid() const { return pid_; }
  // The parent ends (-1 once closed); CloseStdin ends the program's input.
  int StdinFd() const { return stdin_; }
  int StdoutFd() const { return stdout_; }
  int StderrFd() const { return stderr_; }
  void CloseStdin();
  void CloseStdout();
  void CloseStderr();

  // Kills the process group (SIGKILL); nothing once the program was reaped.
  void Kill();
  // Waits until the program ends and reaps it. When the context given to Start ended first,
  // the program was killed and the result is that context's error.
  Result<ExitStatus> Wait();

 private:
  Subprocess(Context ctx, pid_t pid, int in, int out, int err);

  Context ctx_;
  pid_t pid_;
  int stdin_, stdout_, stderr_;
  AfterFuncHandle onDone_;
  std::mutex mu_;  // guards reaped_ against the context's kill
  bool reaped_ = false;
  bool killed_ = false;
};

struct ProcessResult {
  ExitStatus Status;
  std::string Stdout;
  std::string Stderr;
  bool StdoutTruncated = false;  // more than the limit came; the rest was read and dropped
  bool StderrTruncated = false;
};

struct RunOptions {
  SpawnOptions Spawn;
  std::string Stdin;  // written to the program, then its input is closed
  // Bytes kept of each output stream (0: all); a program's output may be unbounded.
  size_t MaxOutputBytes = 0;
};

// Runs the program to its end, feeding Stdin and collecting both outputs. A non-zero exit is
// not an error (the caller reads Status); a context that ends kills the program and gives the
// context's error.
Result<ProcessResult> RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                                 const RunOptions& opts = {});

}  // namespace kavet::platform
