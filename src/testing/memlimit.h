// Runs a piece of work in a forked child whose address space may grow by at most a given number
// of bytes past what it had at the fork, so a test sees the peak memory of a parser bounded
// without timing anything. The child sends back the text the work returns; running out of memory
// comes back as "out of memory". Sanitizer builds reserve far more address space than they use:
// there the work runs without the limit (the text is still checked).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <new>
#include <string>

namespace kavet::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(KAVET_TSAN)
inline constexpr bool kAddressSpaceLimited = false;
#else
inline constexpr bool kAddressSpaceLimited = true;
#endif

struct LimitedRun {
  bool ok = false;     // the child ended normally
  std::string output;  // what the work returned, or why the child did not end normally
};

inline LimitedRun RunUnderMemoryLimit(uint64_t growth_bytes, const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {false, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid < 0) return {false, "fork failed"};
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    try {
      if (kAddressSpaceLimited) {
        uint64_t vm = 0;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
          if (line.rfind("VmSize:", 0) == 0) vm = std::stoull(line.substr(7)) * 1024;
        }
        const rlimit lim{vm + growth_bytes, vm + growth_bytes};
        ::setrlimit(RLIMIT_AS, &lim);
      }
      out = work();
    } catch (const std::bad_alloc&) {
      out = "out of memory";
    }
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  LimitedRun run;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) run.output.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!run.ok) {
    run.output += WIFSIGNALED(status) ? " (killed by signal " + std::to_string(WTERMSIG(status)) + ")"
                                      : " (exit " + std::to_string(WEXITSTATUS(status)) + ")";
  }
  return run;
}

}  // namespace kavet::testing
